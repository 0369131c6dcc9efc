#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <optional>

// One person taking part in a meeting.
struct Attendee
{
    std::optional<QString> name;
    std::optional<QString> email;

    // "name <email>", "name", "email" or "(unknown)"; an empty but set field counts as set.
    QString displayString() const;

    friend bool operator==(const Attendee&, const Attendee&) = default;
};

// One meeting as every calendar source reports it. Plain value; instants are UTC.
struct CalendarEvent
{
    QString id;
    QString title;
    QDateTime startsAt;
    QDateTime endsAt;
    QList<Attendee> attendees;
    std::optional<QString> notes;
    std::optional<QString> location;
    std::optional<Attendee> organizer;
    std::optional<QUrl> meetingLink;
    // Not meetings one joins: the monitor never makes them the next or running meeting.
    bool isAllDay = false;
    bool isCancelled = false;

    friend bool operator==(const CalendarEvent& a, const CalendarEvent& b);
};

// What a log line may show of a join link: scheme and host only (paths carry meeting ids and
// query strings carry passcodes).
QString redactedMeetingLink(const QUrl& url);

Q_DECLARE_METATYPE(CalendarEvent)
