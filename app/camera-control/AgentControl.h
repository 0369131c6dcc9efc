#pragma once

// What the shell asks of the owner of the agent process.
class AgentControl
{
public:
    virtual ~AgentControl() = default;
    // Stops the running agent, if any, and starts it again so it reads the new token.
    virtual void restart() = 0;
};
