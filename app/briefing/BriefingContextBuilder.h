#pragma once

#include "CalendarEvent.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <optional>
#include <utility>

// What the calendar alone says about a meeting before it starts. Plain value.
struct BriefingContext
{
    CalendarEvent event;
    QString userEmail;
    QList<CalendarEvent> pastMeetingsWithSameAttendees; // newest first
    std::optional<CalendarEvent> nextEvent;
    QList<Attendee> internalAttendees;
    QList<Attendee> externalAttendees;
    QList<QUrl> documentURLs;
};

// Builds a BriefingContext from an event, the user's address and nearby calendar events. Pure;
// any thread.
namespace BriefingContextBuilder {

BriefingContext build(const CalendarEvent& event, const QString& userEmail,
                      const QList<CalendarEvent>& recentHistory, const QDateTime& now);
BriefingContext build(const CalendarEvent& event, const QString& userEmail,
                      const QList<CalendarEvent>& recentHistory);

QString normalizedEmail(const std::optional<QString>& email);
QString emailDomain(const QString& email);
bool hasOverlappingAttendee(const CalendarEvent& event, const QSet<QString>& addresses);
std::pair<QList<Attendee>, QList<Attendee>>
classifyAttendees(const QList<Attendee>& attendees, const QString& userDomain, const QString& userEmail);
// At most 5 distinct http(s) links of the text, in text order, the excluded one left out.
QList<QUrl> extractDocumentURLs(const std::optional<QString>& text, const std::optional<QUrl>& excluding);
QString relativeTimeAgo(const QDateTime& date, const QDateTime& now);

} // namespace BriefingContextBuilder
