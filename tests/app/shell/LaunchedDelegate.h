#pragma once

#include "AgentControl.h"
#include "AppDelegate.h"

#include <QDir>
#include <memory>

// Stands in for the agent: the tests drive the delegate without one.
class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

// A delegate without an agent, launched, with its single-instance files under home.
inline std::unique_ptr<AppDelegate> launchDelegate(const QString& home, platform::Clock* clock = nullptr,
                                                   std::shared_ptr<MeetingSignalSource> meetingSignals = {})
{
    AppDelegateConfiguration configuration;
    configuration.agentControl = std::make_shared<NoAgent>();
    configuration.meetingSignals = std::move(meetingSignals);
    configuration.clock = clock;
    auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
    delegate->setInstanceDirectory(QDir(home).filePath(QStringLiteral("instance")));
    delegate->applicationDidFinishLaunching();
    return delegate;
}
