#pragma once

#include "BriefingComposer.h"
#include "CalendarEvent.h"

#include <QDateTime>
#include <QFile>
#include <vector>

// The recurring meeting the briefing tests share, and its earlier sessions.
namespace briefingfixtures {

inline QDateTime utc(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC();
}

inline Attendee person(const char* name, const char* email)
{
    Attendee a;
    if (name)
        a.name = QString::fromUtf8(name);
    if (email)
        a.email = QString::fromUtf8(email);
    return a;
}

inline CalendarEvent renewalSync()
{
    CalendarEvent e;
    e.id = QStringLiteral("evt-renewal-12");
    e.title = QStringLiteral("Acme renewal sync");
    e.startsAt = utc("2025-03-10T16:00:00Z");
    e.endsAt = utc("2025-03-10T16:30:00Z");
    e.location = QStringLiteral("  Room 4B / Zoom  ");
    e.organizer = person("Dana Lee", "dana@kestrel.example");
    e.attendees = {person("Dana Lee", "dana@kestrel.example"), person(nullptr, "me@kestrel.example"),
                   person("Priya Raman", "priya@acme.example"), person(nullptr, nullptr)};
    e.notes = QStringLiteral(
        "\n  Agenda:\n- Renewal pricing\n- SSO rollout\nDeck: https://docs.example.com/deck?id=7 \n");
    e.meetingLink = QUrl(QStringLiteral("https://acme.zoom.us/j/123456789?pwd=abc"));
    return e;
}

// 690 s before the start: "~12 minutes".
inline QDateTime renewalNow()
{
    return utc("2025-03-10T15:48:30Z");
}

inline std::vector<PriorSessionRecap> renewalRecaps()
{
    return {
        {utc("2025-03-03T16:00:00Z"),
         QStringLiteral("  Discussed pricing tiers.\n"),
         {QStringLiteral("Send revised quote"), QStringLiteral("  "), QStringLiteral("Confirm SSO date")}},
        {utc("2025-02-24T16:00:00Z"), QStringLiteral(" "), {QStringLiteral(" ")}},
        {utc("2025-02-17T16:00:00Z"), QStringLiteral("Kick-off."), {}},
    };
}

inline QString golden(const QString& name)
{
    QFile file(QStringLiteral(GOLDEN_DIR) + u'/' + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace briefingfixtures
