#pragma once

#include "ExtensionState.h"
#include "core/Clock.h"

#include <QJsonObject>
#include <QObject>
#include <chrono>
#include <functional>
#include <optional>

// Sends a small health document to the backend at launch and every 300 s: build, system,
// camera-extension state, whether the agent runs, and the usage counters since the last one.
class HostHealthReporter
{
public:
    static constexpr std::chrono::seconds interval{300};

    static HostHealthReporter& shared();
    explicit HostHealthReporter(platform::Clock& clock = platform::Clock::system());
    ~HostHealthReporter();

    // The extension's state (read on the main thread) and the agent supervisor's answer; none
    // when there is no supervisor (any more). The shell sets both before start().
    std::function<ExtensionState()> extensionState;
    std::function<std::optional<bool>()> agentRunning;

    // Main thread: one heartbeat now, then one per interval. A second call does nothing.
    void start();
    bool isStarted() const { return m_timer.isValid(); }

    // The document of one heartbeat; drains the counter stores.
    QJsonObject currentSnapshot();

private:
    void send();

    platform::Clock& m_clock;
    QObject m_context; // the main thread's: timer firings and snapshots run there
    platform::TimerHandle m_timer;
};
