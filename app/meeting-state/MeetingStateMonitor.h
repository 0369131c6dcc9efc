#pragma once

#include "CalendarEvent.h"
#include "MeetingPhase.h"
#include "MeetingSignalProbes.h"

#include <QList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace platform {
class Clock;
}

inline const QString kestrelonMeetingStateChanged = QStringLiteral("kestrelonMeetingStateChanged");
inline const QString kestrelonAdHocCallEnded = QStringLiteral("kestrelonAdHocCallEnded");

// The single owner of the meeting phase: once a second (and when the frontmost application or the
// calendar changes) it samples the signals, asks the state machine for a transition, applies it
// and announces the new phase on the main queue. Every entry point may be called from any thread
// and returns at once; the work runs in call order on "com.kestrelon.app.MeetingStateMonitor".
class MeetingStateMonitor
{
public:
    using Breadcrumb =
        std::function<void(const QString& category, const QString& message, const QVariantMap& data)>;

    struct Dependencies
    {
        // The system's signals when none (created on the monitor's queue at start).
        std::shared_ptr<MeetingSignalSource> signalSource;
        platform::Clock* clock = nullptr; // the system clock when none
        // The pre-meeting lead in minutes; the stored preference when none.
        std::function<qint64()> leadMinutes;
        // The crash reporter's breadcrumb; the reporter's own when none.
        Breadcrumb breadcrumb;
    };

    MeetingStateMonitor();
    explicit MeetingStateMonitor(Dependencies dependencies);
    ~MeetingStateMonitor();
    MeetingStateMonitor(const MeetingStateMonitor&) = delete;
    MeetingStateMonitor& operator=(const MeetingStateMonitor&) = delete;

    void start(); // once
    void setCalendarSnapshot(std::optional<CalendarEvent> next, std::optional<CalendarEvent> inProgress);
    void setPendingPreMeetingEvents(QList<CalendarEvent> events, bool userPicked);
    void endMeetingManually();
    void incrementSelfStreamConsumer();
    void decrementSelfStreamConsumer();

    // Copies consistent with the monitor's queue; never wait for it.
    std::optional<CalendarEvent> lastActiveMeeting() const;
    MeetingPhase phase() const;

    // Runs what was submitted so far (tests).
    void waitForQueue() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
