/*
 * Reads the desktop's calendar store and converts what it holds into the app's own event type. A
 * query checks access first, then fetches, sorts by start and converts event by event, where each
 * event gets its id before its meeting link, because the link search logs under that id. Only full
 * access counts as permission. Nothing is cached, so a change in the store or in its access shows
 * on the next call.
 */
#include "EventKitProvider.h"

#include "MeetingLinkDetector.h"
#include "calendar-store/CalendarStore.h"
#include "core/Logger.h"

#include <QCryptographicHash>
#include <QStringList>
#include <algorithm>

namespace {

const platform::Logger& log()
{
    // Built on the first call; C++ makes that initialization thread-safe, which matters because
    // providers may be called from several threads at once.
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("EventKitProvider"));
    return logger;
}

const QString kUntitled = QStringLiteral("(untitled)");

// Event ids often carry a domain or an address ("…@google.com"): the log gets a short digest.
QString logRef(const QString& id)
{
    if (id.isEmpty())
        return QStringLiteral("?");
    // Twelve hex digits are 48 bits of the digest. The same id gives the same reference each time,
    // so log lines about one event can still be matched.
    return QString::fromLatin1(
        QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
}

} // namespace

EventKitProvider::EventKitProvider(platform::Clock& clock) : CalendarProvider(clock) {}

// Two-way on purpose of the log text: each access value other than full reads as denied.
QString EventKitProvider::statusString(platform::CalendarStoreAccess access)
{
    return access == platform::CalendarStoreAccess::full ? QStringLiteral("authorized (legacy)")
                                                         : QStringLiteral("denied");
}

bool EventKitProvider::hasPermission() const
{
    return platform::CalendarStore::accessStatus() == platform::CalendarStoreAccess::full;
}

// Asks the store only when access is not there yet, so a call with full access returns early. The
// status logged as "after" is the value requestAccess() returned, not a second query.
bool EventKitProvider::requestPermission()
{
    QString reason;
    const platform::CalendarStoreAccess before = platform::CalendarStore::accessStatus(&reason);
    log().notice(QStringLiteral("requestPermission: status before = %1").arg(statusString(before)));
    if (before == platform::CalendarStoreAccess::full)
        return true;
    const platform::CalendarStoreAccess after = platform::CalendarStore::requestAccess(&reason);
    const bool granted = after == platform::CalendarStoreAccess::full;
    log().notice(QStringLiteral("requestFullAccessToEvents → %1; status after = %2")
                     .arg(granted ? 1 : 0)
                     .arg(statusString(after)));
    if (!granted)
        log().notice(reason);
    return granted;
}

// Access is checked on each query, so a permission withdrawn between two polls is reported as
// permissionDenied with the store's reason rather than as a failed fetch.
CalendarEventsResult EventKitProvider::events(const QDateTime& from, const QDateTime& to)
{
    QString reason;
    if (platform::CalendarStore::accessStatus(&reason) != platform::CalendarStoreAccess::full)
        return CalendarEventsResult::failure(CalendarProviderError::permissionDenied(reason));
    QList<platform::CalendarStoreEvent> stored;
    QString error;
    QString loggedError;
    // The store fills two texts on failure: one to show and one fit for the log. Both travel in
    // the error, so loggedDescription() can use the second.
    if (!platform::CalendarStore::events(from, to, &stored, &error, &loggedError))
        return CalendarEventsResult::failure(CalendarProviderError::unavailable(error, loggedError));
    // The base class promises earliest start first. The stable sort also keeps meetings with equal
    // starts in the order the store gave them.
    std::stable_sort(stored.begin(), stored.end(),
                     [](const platform::CalendarStoreEvent& a, const platform::CalendarStoreEvent& b) {
                         return a.start < b.start;
                     });
    CalendarEventsResult result;
    for (const platform::CalendarStoreEvent& event : stored)
        result.events << toCalendarEvent(event);
    return result;
}

// Builds the id from the UID, or a digest when there is none, plus the occurrence start for a
// repeating event. UID abc with an occurrence at 09:00 UTC gives an id that begins with abc# and
// ends in T090000Z.
QString EventKitProvider::stableID(const platform::CalendarStoreEvent& event)
{
    QString base = event.uid;
    if (base.isEmpty()) {
        // No UID: the calendar, the start and the title name the event as well as anything can.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // The start is hashed in UTC, so a change of the local time zone leaves the id alone. An
        // event without a UID does get a new id when it is moved or retitled.
        hash.addData(event.calendarUID.toUtf8() + '\n' + event.start.toUTC().toString(Qt::ISODate).toUtf8() +
                     '\n' + event.summary.value_or(QString()).toUtf8());
        base = QStringLiteral("local-") + QString::fromLatin1(hash.result().toHex().left(32));
    }
    // Occurrences of a series share one UID, so without this suffix they would all have the same
    // id.
    if (event.occurrenceStart)
        base += QLatin1Char('#') +
                event.occurrenceStart->toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    return base;
}

CalendarEvent EventKitProvider::toCalendarEvent(const platform::CalendarStoreEvent& event)
{
    CalendarEvent result;
    result.id = stableID(event);
    // Replaces only a missing summary; one that is present but empty is passed on as it is.
    result.title = event.summary.value_or(kUntitled);
    result.startsAt = event.start;
    result.endsAt = event.end;
    for (const platform::CalendarStoreParticipant& p : event.attendees)
        result.attendees << toAttendee(p);
    result.notes = event.description;
    result.location = event.location;
    if (event.organizer)
        result.organizer = toAttendee(*event.organizer);
    result.meetingLink = detectMeetingLink(event, result.id);
    result.isAllDay = event.allDay;
    result.isCancelled = event.cancelled;
    return result;
}

// Tries the URL field, then the location, then the notes, and returns the first meeting link. A
// URL field holding some other page does not end the search.
std::optional<QUrl> EventKitProvider::detectMeetingLink(const platform::CalendarStoreEvent& event,
                                                        const QString& eventID)
{
    const QString name = logRef(eventID);
    // Join links carry meeting ids and passcodes: only their hosts reach the log.
    if (event.url && !event.url->isEmpty()) {
        const QUrl url(*event.url);
        if (url.isValid() && MeetingLinkDetector::isMeetingURL(url)) {
            log().notice(QStringLiteral("meeting link detected via ek.url for event %1 — url=%2")
                             .arg(name, redactedMeetingLink(url)));
            return url;
        }
    }
    if (event.location) {
        if (auto url = MeetingLinkDetector::firstMeetingURL(*event.location)) {
            log().notice(QStringLiteral("meeting link detected via ek.location for event %1 — url=%2")
                             .arg(name, redactedMeetingLink(*url)));
            return url;
        }
    }
    if (event.description) {
        if (auto url = MeetingLinkDetector::firstMeetingURL(*event.description)) {
            log().notice(QStringLiteral("meeting link detected via ek.notes for event %1 — url=%2")
                             .arg(name, redactedMeetingLink(*url)));
            return url;
        }
    }
    // The spaces keep the end of one field from running into a URL at the start of the next. They
    // are also why emptiness is tested after trimming.
    const QString joined = event.url.value_or(QString()) + QLatin1Char(' ') +
                           event.location.value_or(QString()) + QLatin1Char(' ') +
                           event.description.value_or(QString());
    if (joined.trimmed().isEmpty())
        return std::nullopt;
    // No link was recognised, so up to three other URLs are logged, redacted, to show what the
    // detector passed over.
    QStringList candidates;
    for (const QUrl& url : MeetingLinkDetector::allCandidateURLs(joined).mid(0, 3))
        candidates << redactedMeetingLink(url);
    if (!candidates.isEmpty())
        log().notice(QStringLiteral("no meeting link for event %1 — candidates: %2")
                         .arg(name, candidates.join(QStringLiteral(", "))));
    return std::nullopt;
}

Attendee EventKitProvider::toAttendee(const platform::CalendarStoreParticipant& participant)
{
    Attendee attendee;
    // An empty name counts as no name and leaves the attendee's name unset.
    if (participant.name && !participant.name->isEmpty())
        attendee.name = participant.name;
    const QString& address = participant.address;
    // Seven is the length of "mailto:", and the match ignores case, so "MAILTO:" is cut off as
    // well. An address without the prefix is taken whole, and an empty one leaves the email unset.
    if (address.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
        attendee.email = address.mid(7);
    else if (!address.isEmpty())
        attendee.email = address;
    return attendee;
}
