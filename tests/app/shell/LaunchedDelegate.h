#pragma once

#include "AgentControl.h"
#include "AppDelegate.h"
#include "DeskModeHUDButton.h"
#include "ExtensionStatusController.h"
#include "OnboardingWindowController.h"
#include "PrivateHome.h"
#include "core/BundleInfo.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QTest>
#include <chrono>
#include <memory>

// Stands in for the agent: the tests drive the delegate without one.
class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

// A delegate without an agent, launched, with its single-instance files under home, or in
// instanceDirectory (where a later launch of the executable finds them: SingleInstance's default).
inline std::unique_ptr<AppDelegate> launchDelegate(const QString& home, platform::Clock* clock = nullptr,
                                                   std::shared_ptr<MeetingSignalSource> meetingSignals = {},
                                                   const QString& instanceDirectory = {})
{
    AppDelegateConfiguration configuration;
    configuration.agentControl = std::make_shared<NoAgent>();
    configuration.meetingSignals = std::move(meetingSignals);
    configuration.clock = clock;
    auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
    delegate->setInstanceDirectory(
        instanceDirectory.isEmpty() ? QDir(home).filePath(QStringLiteral("instance")) : instanceDirectory);
    delegate->applicationDidFinishLaunching();
    return delegate;
}

// A delegate whose supervisor runs the stand-in agent with the configuration at configPath, on
// the test's clock, with its single-instance files under home. Not launched yet.
inline std::unique_ptr<AppDelegate> delegateWithStandInAgent(const QString& home, platform::Clock& clock,
                                                             const QString& configPath)
{
    AppDelegateConfiguration configuration;
    configuration.agent.baseEnvironment = QProcessEnvironment::systemEnvironment();
    configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_CONFIG"), configPath);
    configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"),
                                               QStringLiteral("600000"));
    configuration.agent.stopGrace = std::chrono::milliseconds(1000);
    configuration.clock = &clock;
    auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
    delegate->setInstanceDirectory(QDir(home).filePath(QStringLiteral("instance")));
    return delegate;
}

// The defaults of a user past set-up: Set-up done, the pre-flight's window and the pill's
// first-time explanation seen, so nothing opens by itself over the windows a test opens.
inline void setUpAlreadyDone()
{
    PrivateHome::clearDefaults();
    auto& defaults = platform::UserDefaults::standard();
    defaults.setValue(AppDelegate::onboardingCompletedKey, true);
    defaults.setValue(AppDelegate::preflightDismissedForBuildKey, platform::BundleInfo::main().buildNumber());
    defaults.setValue(DeskModeHUDButton::onboardingShownKey, true);
}

// Waits out what a launch in a fresh home does by itself: the camera service the delegate starts
// here comes up (Set-up shows while it is not there yet, as at any launch that finds no camera)
// and Set-up is closed, so nothing opens or takes the keys while the test clicks. Bounded for a
// busy machine.
[[nodiscard]] inline bool settlePastSetUp(AppDelegate& delegate)
{
    if (!QTest::qWaitFor(
            [&] { return delegate.extensionStatus().state().is(ExtensionState::Case::activated); }, 60000))
        return false;
    if (OnboardingWindowController* setUp = delegate.onboardingWindowController())
        setUp->window()->close();
    return true;
}

// The application as a user past set-up launches it: their defaults, and settled. Null when the
// camera service did not come up.
inline std::unique_ptr<AppDelegate> launchPastSetUp(const QString& home, platform::Clock* clock = nullptr,
                                                    std::shared_ptr<MeetingSignalSource> meetingSignals = {},
                                                    const QString& instanceDirectory = {})
{
    setUpAlreadyDone();
    auto delegate = launchDelegate(home, clock, std::move(meetingSignals), instanceDirectory);
    if (!settlePastSetUp(*delegate))
        return nullptr;
    return delegate;
}
