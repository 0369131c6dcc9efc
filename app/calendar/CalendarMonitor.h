#pragma once

#include "CalendarEvent.h"

#include <QList>
#include <functional>
#include <memory>
#include <optional>

class CalendarProvider;

namespace platform {
class Clock;
}

inline constexpr char kestrelonUpcomingMeetingChanged[] = "kestrelonUpcomingMeetingChanged";

// Polls a calendar provider every 30 s for the coming lead time and announces, on the main
// queue, whenever the next meeting, the running meeting or the list of later meetings changes
// identity. All state changes run on the queue "com.kestrelon.app.CalendarMonitor"; each query
// runs in its own background task.
class CalendarMonitor
{
public:
    struct Snapshot
    {
        std::optional<CalendarEvent> nextFuture;
        std::optional<CalendarEvent> inProgress;
        QList<CalendarEvent> nextFutures;
    };

    // leadMinutes: read afresh on every poll; the stored preference when none is given.
    explicit CalendarMonitor(std::shared_ptr<CalendarProvider> provider, platform::Clock& clock,
                             std::function<qint64()> leadMinutes = {});
    // The owner stops the monitor first; a query still running is then dropped silently.
    ~CalendarMonitor();

    CalendarMonitor(const CalendarMonitor&) = delete;
    CalendarMonitor& operator=(const CalendarMonitor&) = delete;

    void start(); // any thread; returns at once
    void stop();  // any thread; returns at once

    // Length of the running meeting, else of the next one, else 0; from the last publication.
    double snapshotUpcomingDurationSeconds() const;
    Snapshot snapshot() const; // copy of the last publication

    // Runs queued work up to now; tests use it to wait for start() and stop().
    void waitForQueue() const;
    // Polls whose answer has been handled (published, unchanged, failed or dropped).
    int completedPolls() const;

    static constexpr qint64 maxLeadMinutes = 24 * 60;
    static qint64 storedLeadMinutes(); // "kestrelonPreMeetingLeadMinutes": > 0, else 5; at most a day

    // The three results of one answer, at now (public for tests).
    static Snapshot derive(const QList<CalendarEvent>& events, const QDateTime& now);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

Q_DECLARE_METATYPE(QList<CalendarEvent>)
