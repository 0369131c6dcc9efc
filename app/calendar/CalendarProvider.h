#pragma once

#include "CalendarEvent.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace platform {
class Clock;
}

// Why a calendar source gave no answer. Shown through description(), logged through
// loggedDescription().
struct CalendarProviderError
{
    enum class Kind { unavailable, permissionDenied };

    Kind kind = Kind::unavailable;
    QString reason; // unavailable: the reason; permissionDenied: what the user can do, or empty
    // The reason as the log may carry it, when `reason` names a calendar or a person.
    std::optional<QString> loggedReason;

    static CalendarProviderError unavailable(const QString& reason,
                                             std::optional<QString> loggedReason = std::nullopt)
    {
        return {Kind::unavailable, reason, std::move(loggedReason)};
    }
    static CalendarProviderError permissionDenied(const QString& reason = {})
    {
        return {Kind::permissionDenied, reason, std::nullopt};
    }

    QString description() const;
    QString loggedDescription() const;
};

// The answer of a query: the events, or the error.
struct CalendarEventsResult
{
    QList<CalendarEvent> events;
    std::optional<CalendarProviderError> error;

    bool ok() const { return !error.has_value(); }
    static CalendarEventsResult failure(CalendarProviderError e) { return {{}, std::move(e)}; }
};

// A calendar source. The calls block while they reach the source (a D-Bus service, a web
// service), so callers run them off the main thread. Safe to call from several threads at once.
class CalendarProvider
{
public:
    explicit CalendarProvider(platform::Clock& clock);
    virtual ~CalendarProvider() = default;

    // Whether events can be read right now; asks nothing of the user.
    virtual bool hasPermission() const = 0;
    // Asks for access where the source allows it; whether access is there afterwards.
    virtual bool requestPermission() = 0;
    // Every meeting that overlaps [from, to], earliest start first; ids stable across calls.
    virtual CalendarEventsResult events(const QDateTime& from, const QDateTime& to) = 0;
    // events() for now .. now + within seconds, now taken once at the call.
    CalendarEventsResult upcomingEvents(double within);

    platform::Clock& clock() const { return m_clock; }

private:
    platform::Clock& m_clock;
};
