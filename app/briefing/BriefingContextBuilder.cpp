#include "BriefingContextBuilder.h"

#include "core/Clock.h"

#include <QRegularExpression>
#include <algorithm>

namespace BriefingContextBuilder {

namespace {

constexpr int kMaxDocumentURLs = 5;

// Links as people write them in invitations: with a scheme, or starting with "www.".
const QRegularExpression& linkPattern()
{
    static const QRegularExpression pattern(QStringLiteral("(?:https?://|www\\.)[^\\s<>\"]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Sentence punctuation after a link, and a closing bracket the link did not open.
QString trimLinkTail(QString text)
{
    static const QString punctuation = QStringLiteral(".,;:!?'");
    while (!text.isEmpty()) {
        const QChar last = text.back();
        if (punctuation.contains(last)) {
            text.chop(1);
            continue;
        }
        const auto unbalanced = [&](QChar open, QChar close) {
            return last == close && text.count(close) > text.count(open);
        };
        if (unbalanced(u'(', u')') || unbalanced(u'[', u']')) {
            text.chop(1);
            continue;
        }
        break;
    }
    return text;
}

} // namespace

QString normalizedEmail(const std::optional<QString>& email)
{
    return email ? email->trimmed().toLower() : QString();
}

QString emailDomain(const QString& email)
{
    const QString normalized = normalizedEmail(email);
    const qsizetype at = normalized.lastIndexOf(u'@');
    if (at < 0)
        return {};
    return normalized.mid(at + 1);
}

bool hasOverlappingAttendee(const CalendarEvent& event, const QSet<QString>& addresses)
{
    for (const Attendee& attendee : event.attendees) {
        const QString address = normalizedEmail(attendee.email);
        if (!address.isEmpty() && addresses.contains(address))
            return true;
    }
    return false;
}

std::pair<QList<Attendee>, QList<Attendee>>
classifyAttendees(const QList<Attendee>& attendees, const QString& userDomain, const QString& userEmail)
{
    QList<Attendee> internal;
    QList<Attendee> external;
    const QString me = normalizedEmail(userEmail);
    for (const Attendee& attendee : attendees) {
        const QString address = normalizedEmail(attendee.email);
        if (!me.isEmpty() && address == me)
            continue;
        if (!userDomain.isEmpty() && !address.isEmpty() && emailDomain(address) == userDomain)
            internal << attendee;
        else
            external << attendee;
    }
    return {internal, external};
}

QList<QUrl> extractDocumentURLs(const std::optional<QString>& text, const std::optional<QUrl>& excluding)
{
    QList<QUrl> urls;
    if (!text || text->isEmpty())
        return urls;
    const QString excludedKey = excluding ? excluding->toString().toLower() : QString();
    QSet<QString> taken;
    auto it = linkPattern().globalMatch(*text);
    while (it.hasNext() && urls.size() < kMaxDocumentURLs) {
        QString written = trimLinkTail(it.next().captured(0));
        if (written.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
            written.prepend(QStringLiteral("http://"));
        const QUrl url(written, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty())
            continue;
        const QString key = url.toString().toLower();
        if ((!excludedKey.isEmpty() && key == excludedKey) || taken.contains(key))
            continue;
        taken.insert(key);
        urls << url;
    }
    return urls;
}

QString relativeTimeAgo(const QDateTime& date, const QDateTime& now)
{
    const double elapsed = double(date.msecsTo(now)) / 1000.0;
    if (elapsed <= 0)
        return QStringLiteral("just now");
    const auto phrase = [](qint64 count, const char* one, const char* unit) {
        if (count == 1)
            return QString::fromUtf8(one);
        return QString::number(count) + QLatin1Char(' ') + QString::fromUtf8(unit) + QStringLiteral(" ago");
    };
    if (elapsed < 86400) {
        const auto hours = qint64(elapsed / 3600);
        if (hours == 0)
            return QStringLiteral("less than an hour ago");
        return phrase(hours, "an hour ago", "hours");
    }
    if (elapsed < 604800)
        return phrase(qint64(elapsed / 86400), "yesterday", "days");
    if (elapsed < 2592000)
        return phrase(qint64(elapsed / 604800), "a week ago", "weeks");
    if (elapsed < 31536000)
        return phrase(qint64(elapsed / 2592000), "a month ago", "months");
    return phrase(qint64(elapsed / 31536000), "a year ago", "years");
}

BriefingContext build(const CalendarEvent& event, const QString& userEmail,
                      const QList<CalendarEvent>& recentHistory, const QDateTime& now)
{
    BriefingContext context;
    context.event = event;
    context.userEmail = userEmail;
    const QString userDomain = emailDomain(userEmail);

    QSet<QString> attendeeSet;
    for (const Attendee& attendee : event.attendees) {
        const QString address = normalizedEmail(attendee.email);
        if (!address.isEmpty())
            attendeeSet.insert(address);
    }

    QList<CalendarEvent> past;
    QList<CalendarEvent> later;
    for (const CalendarEvent& other : recentHistory) {
        if (other.id == event.id)
            continue;
        if (other.startsAt < now && hasOverlappingAttendee(other, attendeeSet))
            past << other;
        if (other.startsAt >= event.endsAt)
            later << other;
    }
    std::stable_sort(past.begin(), past.end(),
                     [](const CalendarEvent& a, const CalendarEvent& b) { return a.startsAt > b.startsAt; });
    std::stable_sort(later.begin(), later.end(),
                     [](const CalendarEvent& a, const CalendarEvent& b) { return a.startsAt < b.startsAt; });
    context.pastMeetingsWithSameAttendees = past;
    if (!later.isEmpty())
        context.nextEvent = later.first();

    auto [internal, external] = classifyAttendees(event.attendees, userDomain, userEmail);
    context.internalAttendees = internal;
    context.externalAttendees = external;
    context.documentURLs = extractDocumentURLs(event.notes, event.meetingLink);
    return context;
}

BriefingContext build(const CalendarEvent& event, const QString& userEmail,
                      const QList<CalendarEvent>& recentHistory)
{
    return build(event, userEmail, recentHistory, platform::Clock::system().now());
}

} // namespace BriefingContextBuilder
