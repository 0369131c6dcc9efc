/*
 * Text forms of attendees and join links, and the equality test for calendar events.
 */
#include "CalendarEvent.h"

QString Attendee::displayString() const
{
    if (name && email)
        return *name + QStringLiteral(" <") + *email + QLatin1Char('>');
    if (name)
        return *name;
    if (email)
        return *email;
    return QStringLiteral("(unknown)");
}

// Validity is compared beside the milliseconds because an invalid QDateTime has no meaningful
// instant, so its number alone could match a real one.
bool operator==(const CalendarEvent& a, const CalendarEvent& b)
{
    // Instants compare exactly, whatever zone each carries.
    return a.id == b.id && a.title == b.title &&
           a.startsAt.toMSecsSinceEpoch() == b.startsAt.toMSecsSinceEpoch() &&
           a.endsAt.toMSecsSinceEpoch() == b.endsAt.toMSecsSinceEpoch() &&
           a.startsAt.isValid() == b.startsAt.isValid() && a.endsAt.isValid() == b.endsAt.isValid() &&
           a.attendees == b.attendees && a.notes == b.notes && a.location == b.location &&
           a.organizer == b.organizer && a.meetingLink == b.meetingLink && a.isAllDay == b.isAllDay &&
           a.isCancelled == b.isCancelled;
}

QString redactedMeetingLink(const QUrl& url)
{
    // A link without a host, such as a mailto one, keeps just its scheme: "mailto:…". The cuts at
    // 32 and 253 characters bound the log line.
    if (url.host().isEmpty())
        return url.scheme().left(32) + QStringLiteral(":…");
    return url.scheme().left(32) + QStringLiteral("://") + url.host().left(253) + QStringLiteral("/…");
}
