#pragma once

#include "AgentControl.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"

#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace platform {
class Process;
}

struct AgentSupervisorOptions
{
    // The agent executable; none means bundledAgentURL().
    std::optional<QString> agentPath;
    // The environment the agent inherits before BACKEND_URL is set.
    QProcessEnvironment baseEnvironment = QProcessEnvironment::systemEnvironment();
    // SIGTERM, then SIGKILL to the agent's process group, when stopping synchronously.
    std::chrono::milliseconds stopGrace{2000};
};

// Owns the one agent process: starts it with the backend URL, restarts it whenever it exits
// (never sooner than 3 s after the previous launch attempt) and stops it when the application
// quits. Every field lives on the serial queue "com.kestrelon.app.AgentSupervisor".
class AgentSupervisor final : public AgentControl
{
public:
    using BackendURLProvider = std::function<QString()>;
    using Options = AgentSupervisorOptions;

    explicit AgentSupervisor(BackendURLProvider backendURL,
                             platform::Clock& clock = platform::Clock::system(), Options options = Options());
    // Stops a running agent and waits for it, so it never outlives the supervisor.
    ~AgentSupervisor() override;

    AgentSupervisor(const AgentSupervisor&) = delete;
    AgentSupervisor& operator=(const AgentSupervisor&) = delete;

    // Each command returns at once and runs on the queue in call order. stop() also withdraws
    // starts still waiting out the back-off; a later start() launches again.
    void start();
    void stop();
    void restart() override;

    // For shut-down: marks the supervisor as shutting down, withdraws pending back-off starts,
    // asks the agent to terminate and waits until it is gone (escalating to SIGKILL of its
    // process group after the grace time). Must not be called from the queue.
    void stopAndWait();

    // Synchronous reads; never from the queue itself.
    bool isRunning() const;
    // A restart() is under way: the old agent is ending or the new one waits out the back-off.
    // Ends when the new agent starts or cannot be started, or at stop().
    bool isRestarting() const;
    // The running agent's process id, or 0 when none runs. The agent socket serves only this peer.
    qint64 agentPID() const;

    // <application executable folder>/kestrelon-agent when it is an executable file.
    static std::optional<QString> bundledAgentURL();

    static constexpr std::chrono::milliseconds restartBackoff{3000};

private:
    void startOnQueue();
    void terminateOnQueue();
    void withdrawBackoffStarts();
    void handleExit(platform::Process* exited, int status);

    BackendURLProvider m_backendURL;
    platform::Clock& m_clock;
    Options m_options;

    // Queue-only state.
    std::unique_ptr<platform::Process> m_process;
    bool m_shuttingDown = false;
    bool m_restarting = false;
    std::optional<std::chrono::milliseconds> m_lastStartAt;   // monotonic
    std::map<quint64, platform::TimerHandle> m_backoffStarts; // scheduled, not yet due
    quint64 m_nextBackoffID = 1;

    // Declared last so it is destroyed first: blocks still queued run while the fields exist.
    mutable platform::SerialQueue m_queue;
};
