/*
 * Fetches a time window of the user's Outlook calendar and turns Graph's JSON into CalendarEvent
 * values. events() asks the client for the first page, checks the shape of its entries, converts
 * them, and follows the next-page address until a page has none. A failed request, a misshapen
 * entry or too many pages discards what was gathered, so the caller gets either the window or an
 * error. The exception is an event whose times don't parse: it is logged and left out. Sign-in and
 * token renewal stay in the client, whose error kinds decide which failure is reported here.
 */
#include "MSGraphCalendarProvider.h"

#include "MSGraphClient.h"
#include "MSGraphTokenStore.h"
#include "MeetingLinkDetector.h"
#include "core/Logger.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("MSGraphCalendarProvider"));
    return logger;
}

const QString kDecodeFailure = QStringLiteral("couldn't decode /me/calendarView response");

// A missing key, a null and a value of another type all give nullopt, but an empty string counts
// as a value.
std::optional<QString> optionalString(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

Attendee attendeeOf(const QJsonObject& recipient)
{
    const QJsonObject address = recipient.value(QStringLiteral("emailAddress")).toObject();
    return {optionalString(address, "name"), optionalString(address, "address")};
}

// The shape every event must have; one event without it makes the reply unreadable.
bool wellFormed(const QJsonValue& value)
{
    if (!value.isObject())
        return false;
    const QJsonObject e = value.toObject();
    if (!e.value(QStringLiteral("id")).isString())
        return false;
    // toObject() gives an empty object when "start" or "end" is missing or has another type, so
    // the isString() checks below reject those cases too.
    for (const char* key : {"start", "end"}) {
        const QJsonObject t = e.value(QLatin1String(key)).toObject();
        if (!t.value(QStringLiteral("dateTime")).isString() ||
            !t.value(QStringLiteral("timeZone")).isString())
            return false;
    }
    // These may be absent or null; a number or an object in one of them rejects the event, and
    // with it the whole reply.
    for (const char* key : {"subject", "bodyPreview", "onlineMeetingUrl"}) {
        const QJsonValue v = e.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isNull() && !v.isString())
            return false;
    }
    // Only the container is checked. An element that isn't an object passes and becomes an
    // Attendee with neither name nor address.
    const QJsonValue attendees = e.value(QStringLiteral("attendees"));
    return attendees.isUndefined() || attendees.isNull() || attendees.isArray();
}

// The first 12 hex digits of the id's SHA-256: enough to match log lines about the same event
// without writing the id itself.
QString logRef(const QString& id)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
}

} // namespace

MSGraphCalendarProvider::MSGraphCalendarProvider(std::shared_ptr<MSGraphClient> client,
                                                 platform::Clock& clock)
    : CalendarProvider(clock), m_client(std::move(client))
{
}

// Looks at the stored sign-in, whereas events() depends on the copy held by the client;
// MSGraphClient::setBundle() changes that copy alone.
bool MSGraphCalendarProvider::hasPermission() const
{
    return MSGraphTokenStore::load().has_value();
}

// Opens no sign-in: it only reports whether one is stored already. The browser flow is started
// through MSGraphAuth::connect().
bool MSGraphCalendarProvider::requestPermission()
{
    return hasPermission();
}

std::optional<QDateTime> MSGraphCalendarProvider::parseDate(const QString& text)
{
    // The fraction is either absent or exactly seven digits, and a zone suffix doesn't match:
    // "2024-05-01T09:30:00.0000000" is read, "2024-05-01T09:30:00Z" is not.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{7}))?$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Keeps the first three of the seven digits, so the value is cut and not rounded: ".1239999"
    // gives 123 ms.
    const int msec = m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), msec);
    // The pattern checks digits, not ranges; a month 13 or an hour 25 gets this far and is refused
    // here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // The text names no zone. Reading it as UTC relies on the Prefer header that MSGraphClient
    // sends with its requests; change one and the other must follow.
    return QDateTime(date, time, Qt::UTC);
}

std::optional<CalendarEvent> MSGraphCalendarProvider::toCalendarEvent(const QJsonObject& e)
{
    const QString id = e.value(QStringLiteral("id")).toString();
    const auto start =
        parseDate(e.value(QStringLiteral("start")).toObject().value(QStringLiteral("dateTime")).toString());
    const auto end =
        parseDate(e.value(QStringLiteral("end")).toObject().value(QStringLiteral("dateTime")).toString());
    if (!start || !end) {
        log().notice(QStringLiteral("Skipping event %1 — couldn't parse dates").arg(logRef(id)));
        return std::nullopt;
    }
    CalendarEvent event;
    event.id = id;
    // The placeholder stands in for an absent or null subject; an empty one stays empty.
    event.title = optionalString(e, "subject").value_or(QStringLiteral("(no title)"));
    event.startsAt = *start;
    event.endsAt = *end;
    for (const QJsonValue& a : e.value(QStringLiteral("attendees")).toArray())
        event.attendees << attendeeOf(a.toObject());
    event.notes = optionalString(e, "bodyPreview");
    const QJsonValue location = e.value(QStringLiteral("location"));
    if (location.isObject())
        event.location = optionalString(location.toObject(), "displayName");
    const QJsonValue organizer = e.value(QStringLiteral("organizer"));
    if (organizer.isObject())
        event.organizer = attendeeOf(organizer.toObject());
    // The organiser writes this field: only a real meeting link may become the join button.
    if (const auto online = optionalString(e, "onlineMeetingUrl"); online && !online->isEmpty()) {
        // StrictMode makes a malformed address invalid, where the default mode would try to repair
        // it.
        const QUrl url(*online, QUrl::StrictMode);
        if (url.isValid() && MeetingLinkDetector::isMeetingURL(url))
            event.meetingLink = url;
    }
    // The fallback also runs when onlineMeetingUrl was present but refused above.
    if (!event.meetingLink && event.notes)
        event.meetingLink = MeetingLinkDetector::firstMeetingURL(*event.notes);
    event.isAllDay = e.value(QStringLiteral("isAllDay")).toBool(false);
    event.isCancelled = e.value(QStringLiteral("isCancelled")).toBool(false);
    return event;
}

CalendarEventsResult MSGraphCalendarProvider::events(const QDateTime& from, const QDateTime& to)
{
    // The "Z" is literal text in the format, so the time must be converted to UTC first: 14:30 at
    // +02:00 becomes 12:30:00Z.
    const auto format = [](const QDateTime& t) {
        return t.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    };
    MSGraphResult<QByteArray> page = m_client->getRaw(
        QStringLiteral("/me/calendarView"), {{QStringLiteral("startDateTime"), format(from)},
                                             {QStringLiteral("endDateTime"), format(to)},
                                             {QStringLiteral("$orderby"), QStringLiteral("start/dateTime")},
                                             {QStringLiteral("$top"), QStringLiteral("999")}});
    CalendarEventsResult result;
    for (int pages = 1;; ++pages) {
        if (!page.ok()) {
            const MSGraphError& error = *page.error;
            // These two kinds mean there is no usable sign-in, so they count as missing
            // permission. Other failures, a network error for instance, leave the sign-in in place
            // and are reported as unavailable.
            if (error.kind == MSGraphError::Kind::refreshFailed ||
                error.kind == MSGraphError::Kind::notConnected)
                return CalendarEventsResult::failure(CalendarProviderError::permissionDenied());
            return CalendarEventsResult::failure(CalendarProviderError::unavailable(error.description()));
        }
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(*page.value, &parseError);
        const QJsonValue value = document.object().value(QStringLiteral("value"));
        if (parseError.error != QJsonParseError::NoError || !value.isArray())
            return CalendarEventsResult::failure(CalendarProviderError::unavailable(kDecodeFailure));
        const QJsonArray events = value.toArray();
        // The page is checked as a whole before any of it is converted, which lets
        // toCalendarEvent() read the fields without repeating these checks.
        for (const QJsonValue& v : events)
            if (!wellFormed(v))
                return CalendarEventsResult::failure(CalendarProviderError::unavailable(kDecodeFailure));
        for (const QJsonValue& v : events)
            if (auto event = toCalendarEvent(v.toObject()))
                result.events << *event;

        // A long window (a briefing's) spans pages; stopping early would silently lose meetings.
        const QJsonValue next = document.object().value(QStringLiteral("@odata.nextLink"));
        if (!next.isString())
            break;
        // pages counts the pages already read. With a limit of 50, a calendar that ends on page 50
        // succeeds, and a next address on page 50 is an error.
        if (pages >= maxPages)
            return CalendarEventsResult::failure(CalendarProviderError::unavailable(
                QStringLiteral("the calendar has more than %1 pages").arg(maxPages)));
        // The next address already carries its query, so it goes to getURL() as it is. One that is
        // invalid or lies outside the Graph base comes back as an error, which the top of the loop
        // reports.
        page = m_client->getURL(QUrl(next.toString(), QUrl::StrictMode));
    }
    return result;
}
