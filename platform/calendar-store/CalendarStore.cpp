#include "CalendarStore.h"

#include "core/Logger.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTimeZone>
#include <algorithm>
#include <map>
#include <mutex>

#include <libecal/libecal.h>
#include <libical/ical.h>

namespace platform {

namespace {

// GLib registers a type the first time a thread asks for it, and two threads registering the D-Bus
// types at once (the calendar's bus on a worker, the keychain's on its queue) can wait on each
// other for good. Registered here, before main() starts any thread.
const bool dbusTypesRegistered = [] {
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
    g_type_ensure(G_TYPE_DBUS_PROXY);
    return true;
}();

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CalendarStore"));
    return logger;
}

const char kRegistryName[] = "org.gnome.evolution.dataserver.Sources5";
constexpr int kBusTimeoutMs = 5000;
// Cached data is read at once; waiting for remote accounts to come online would stall every poll.
// The store's "do not wait" value: any wait is spent in full by each calendar the store does not
// call connected, and it need not call even its own local calendars so.
constexpr guint32 kConnectSeconds = guint32(-1);
// A series that repeats every few seconds would otherwise expand into tens of thousands of
// occurrences per query. An hourly meeting still fits a day's query; the earliest are kept.
constexpr int kMaxInstancesPerSeries = 250;
// Each calendar has its own budget, so one busy calendar never crowds out the others.
constexpr int kMaxInstancesPerCalendar = 2000;
// Recurrence rules are expanded here, not by the store, whose expansion walks a series from its
// first occurrence without any bound. A step takes libical a few microseconds: these bound a
// day's query of a calendar to well under a few seconds.
constexpr int kMaxStepsPerSeries = 100000;
constexpr int kMaxStepsPerCalendar = 400000;

template <typename T> struct GObjectRef
{
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* o) : p(o) {}
    ~GObjectRef()
    {
        if (p)
            g_object_unref(p);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

QString takeError(GError* error)
{
    if (!error)
        return QStringLiteral("unknown error");
    QString text = QString::fromUtf8(error->message);
    g_error_free(error);
    return text;
}

// GLib would otherwise try to autolaunch a bus through X11 when none is configured.
bool sessionBusConfigured()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFile::exists(runtime + QStringLiteral("/bus"));
}

GDBusConnection* sessionBus(QString* reason)
{
    if (!sessionBusConfigured()) {
        if (reason)
            *reason =
                QStringLiteral("No D-Bus session bus. ") + QLatin1String(CalendarStore::missingStoreHint);
        return nullptr;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus && reason)
        *reason = QStringLiteral("The D-Bus session bus is unreachable (%1). ").arg(takeError(error)) +
                  QLatin1String(CalendarStore::missingStoreHint);
    else if (error)
        g_error_free(error);
    return bus;
}

bool registryRunning(GDBusConnection* bus)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kRegistryName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

QTimeZone localZone()
{
    return QTimeZone::systemTimeZone();
}

// Series and event ids may carry an address ("…@google.com"): logs get a short digest.
QString logRef(const char* uid)
{
    if (!uid || !*uid)
        return QStringLiteral("?");
    return QString::fromLatin1(QCryptographicHash::hash(uid, QCryptographicHash::Sha256).toHex().left(12));
}

icalcomponent* native(ECalComponent* component)
{
    return static_cast<icalcomponent*>(
        i_cal_object_get_native(I_CAL_OBJECT(e_cal_component_get_icalcomponent(component))));
}

// The zones of one calendar's times, looked up once per query: the calendar's own VTIMEZONE
// definitions first, then libical's built-in ones.
class Zones
{
public:
    explicit Zones(ECalClient* client) : m_client(client) {}

    // Null for floating times and dates, which are wall-clock times of the user's own zone.
    icaltimezone* of(icalproperty* property, const icaltimetype& time)
    {
        if (icaltime_is_utc(time))
            return icaltimezone_get_utc_timezone();
        if (time.is_date || !property)
            return nullptr;
        icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
        const char* tzid = parameter ? icalparameter_get_tzid(parameter) : nullptr;
        if (!tzid || !*tzid)
            return nullptr;
        const QByteArray key(tzid);
        auto found = m_cache.constFind(key);
        if (found != m_cache.constEnd())
            return *found;
        icaltimezone* zone = nullptr;
        ICalTimezone* stored = nullptr;
        GError* error = nullptr;
        if (e_cal_client_get_timezone_sync(m_client, tzid, &stored, nullptr, &error) && stored)
            zone = static_cast<icaltimezone*>(i_cal_object_get_native(I_CAL_OBJECT(stored)));
        g_clear_error(&error);
        if (!zone)
            zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
        if (!zone)
            zone = icaltimezone_get_builtin_timezone(tzid);
        m_cache.insert(key, zone);
        return zone;
    }

private:
    ECalClient* m_client;
    QHash<QByteArray, icaltimezone*> m_cache;
};

// A wall-clock time (given as if it were UTC) as an instant of a zone, offsetAt giving the zone's
// offset at an instant. A time that happens twice at the autumn change is its first occurrence; one
// that a spring-forward gap skips is read with the offset in force before the gap, so 02:30 in a gap
// of one hour is 03:30 after it. A day before and after the wall time lie outside the change.
constexpr qint64 kAroundTheChange = 86400;

template <typename OffsetAt> qint64 placeWallTime(qint64 asUTC, OffsetAt offsetAt)
{
    const qint64 before = offsetAt(asUTC - kAroundTheChange);
    const qint64 after = offsetAt(asUTC + kAroundTheChange);
    // The larger offset gives the earlier instant: tried first.
    for (const qint64 offset : {std::max(before, after), std::min(before, after)})
        if (offsetAt(asUTC - offset) == offset)
            return asUTC - offset;
    return asUTC - before;
}

QDateTime wallClock(const icaltimetype& t, const QTimeZone& zone)
{
    const QDate date(t.year, t.month, t.day);
    const QTime time = t.is_date ? QTime(0, 0) : QTime(t.hour, t.minute, t.second);
    const qint64 asUTC = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    return QDateTime::fromSecsSinceEpoch(
        placeWallTime(asUTC,
                      [&zone](qint64 instant) {
                          return qint64(zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(instant, Qt::UTC)));
                      }),
        Qt::UTC);
}

// A time of a calendar as an instant: in its zone, or for dates and floating times in the user's.
QDateTime instantOf(const icaltimetype& t, icaltimezone* zone)
{
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t))
        return {};
    if (!t.is_date && zone) {
        icaltimetype bare = t;
        bare.zone = nullptr;
        const qint64 asUTC = qint64(icaltime_as_timet(bare));
        return QDateTime::fromSecsSinceEpoch(
            placeWallTime(asUTC,
                          [zone](qint64 instant) {
                              icaltimetype at = icaltime_from_timet_with_zone(
                                  time_t(instant), 0, icaltimezone_get_utc_timezone());
                              int daylight = 0;
                              return qint64(icaltimezone_get_utc_offset_of_utc_time(zone, &at, &daylight));
                          }),
            Qt::UTC);
    }
    return wallClock(t, localZone());
}

// An instant as a wall-clock time of a zone (null: the user's), as a date when asked.
icaltimetype wallTimeOf(const QDateTime& instant, icaltimezone* zone, bool asDate)
{
    icaltimetype t;
    if (zone) {
        t = icaltime_from_timet_with_zone(time_t(instant.toSecsSinceEpoch()), 0,
                                          icaltimezone_get_utc_timezone());
        t = icaltime_convert_to_zone(t, zone);
    } else {
        const QDateTime local = instant.toTimeZone(localZone());
        t = icaltime_null_time();
        t.year = local.date().year();
        t.month = local.date().month();
        t.day = local.date().day();
        t.hour = local.time().hour();
        t.minute = local.time().minute();
        t.second = local.time().second();
    }
    if (asDate) {
        t.is_date = 1;
        t.hour = t.minute = t.second = 0;
    }
    return t;
}

// When an occurrence starts and how long it lasts: an explicit end is an exact length in
// seconds, whole days of a DURATION or of an all-day event are counted on the calendar.
struct Span
{
    icaltimetype start = icaltime_null_time();
    icaltimezone* zone = nullptr; // of start; null: floating or a date
    int days = 0;
    qint64 seconds = 0;

    bool allDay() const { return start.is_date; }
    QDateTime endOf(const icaltimetype& occurrence, const QDateTime& startsAt) const
    {
        QDateTime base = startsAt;
        if (days) {
            icaltimetype end = occurrence;
            icaltime_adjust(&end, days, 0, 0, 0);
            base = instantOf(end, zone);
        }
        return base.addSecs(seconds);
    }
    // Long enough that an occurrence starting this much before a window cannot overlap it.
    qint64 reachSeconds() const { return qint64(days + 1) * 86400 + seconds; }
};

bool spanOf(icalcomponent* comp, Zones& zones, Span* span)
{
    icalproperty* dtstart = icalcomponent_get_first_property(comp, ICAL_DTSTART_PROPERTY);
    if (!dtstart)
        return false;
    span->start = icalproperty_get_dtstart(dtstart);
    if (icaltime_is_null_time(span->start) || !icaltime_is_valid_time(span->start))
        return false;
    span->zone = zones.of(dtstart, span->start);
    if (icalproperty* dtend = icalcomponent_get_first_property(comp, ICAL_DTEND_PROPERTY)) {
        const icaltimetype end = icalproperty_get_dtend(dtend);
        if (span->allDay() && end.is_date) {
            const QDate first(span->start.year, span->start.month, span->start.day);
            // An end on the start day itself, as older clients wrote them, still means that day.
            span->days = std::max<qint64>(1, first.daysTo(QDate(end.year, end.month, end.day)));
        } else {
            const QDateTime from = instantOf(span->start, span->zone);
            const QDateTime to = instantOf(end, zones.of(dtend, end));
            span->seconds = from.isValid() && to.isValid() ? std::max<qint64>(0, from.secsTo(to)) : 0;
        }
    } else if (icalproperty* duration = icalcomponent_get_first_property(comp, ICAL_DURATION_PROPERTY)) {
        const icaldurationtype d = icalproperty_get_duration(duration);
        if (!d.is_neg) {
            span->days = int(std::min<qint64>(qint64(d.weeks) * 7 + d.days, 36600));
            span->seconds = qint64(d.hours) * 3600 + qint64(d.minutes) * 60 + d.seconds;
        }
    } else if (span->allDay()) {
        span->days = 1;
    }
    return true;
}

std::optional<QString> propertyText(icalcomponent* comp, icalproperty_kind kind)
{
    icalproperty* property = icalcomponent_get_first_property(comp, kind);
    if (!property)
        return std::nullopt;
    const char* value = nullptr;
    switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
        value = icalproperty_get_summary(property);
        break;
    case ICAL_LOCATION_PROPERTY:
        value = icalproperty_get_location(property);
        break;
    case ICAL_DESCRIPTION_PROPERTY:
        value = icalproperty_get_description(property);
        break;
    case ICAL_URL_PROPERTY:
        value = icalproperty_get_url(property);
        break;
    default:
        break;
    }
    return QString::fromUtf8(value ? value : "");
}

CalendarStoreParticipant participant(icalproperty* property, const char* address)
{
    CalendarStoreParticipant p;
    p.address = QString::fromUtf8(address ? address : "");
    if (icalparameter* cn = icalproperty_get_first_parameter(property, ICAL_CN_PARAMETER)) {
        if (const char* name = icalparameter_get_cn(cn))
            p.name = QString::fromUtf8(name);
    }
    return p;
}

// Everything of an event but its times.
CalendarStoreEvent describe(icalcomponent* comp, const QString& calendarUID)
{
    CalendarStoreEvent event;
    event.calendarUID = calendarUID;
    const char* uid = icalcomponent_get_uid(comp);
    event.uid = QString::fromUtf8(uid ? uid : "");
    event.summary = propertyText(comp, ICAL_SUMMARY_PROPERTY);
    event.cancelled = icalcomponent_get_status(comp) == ICAL_STATUS_CANCELLED;
    event.url = propertyText(comp, ICAL_URL_PROPERTY);
    event.location = propertyText(comp, ICAL_LOCATION_PROPERTY);
    event.description = propertyText(comp, ICAL_DESCRIPTION_PROPERTY);
    for (icalproperty* p = icalcomponent_get_first_property(comp, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_ATTENDEE_PROPERTY))
        event.attendees << participant(p, icalproperty_get_attendee(p));
    if (icalproperty* p = icalcomponent_get_first_property(comp, ICAL_ORGANIZER_PROPERTY))
        event.organizer = participant(p, icalproperty_get_organizer(p));
    return event;
}

bool overlaps(const QDateTime& start, const QDateTime& end, const QDateTime& from, const QDateTime& to)
{
    if (start >= to)
        return false;
    return end > from || (start == end && start >= from);
}

std::optional<QDateTime> recurrenceIDOf(icalcomponent* comp, Zones& zones)
{
    icalproperty* property = icalcomponent_get_first_property(comp, ICAL_RECURRENCEID_PROPERTY);
    if (!property)
        return std::nullopt;
    const icaltimetype rid = icalproperty_get_recurrenceid(property);
    const QDateTime instant = instantOf(rid, zones.of(property, rid));
    return instant.isValid() ? std::optional<QDateTime>(instant) : std::nullopt;
}

bool plainRule(const icalrecurrencetype& rule)
{
    const short* parts[] = {rule.by_second,  rule.by_minute,    rule.by_hour,
                            rule.by_day,     rule.by_month_day, rule.by_year_day,
                            rule.by_week_no, rule.by_month,     rule.by_set_pos};
    for (const short* part : parts)
        if (part[0] != ICAL_RECURRENCE_ARRAY_MAX)
            return false;
    return true;
}

enum class Walk { done, budgetSpent };

// Visits the starts of one rule that lie in [notBefore, notAfter], in order, until visit
// returns false. The walk does not start at the series' first occurrence when it can be
// placed nearer the window.
template <typename Visit>
Walk walkRule(icalrecurrencetype rule, icaltimetype dtstart, icaltimezone* zone, const QDateTime& notBefore,
              const QDateTime& notAfter, int& budget, Visit visit)
{
    const bool subDaily = rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                          rule.freq == ICAL_HOURLY_RECURRENCE;
    // Days and longer step on the wall clock without a zone: given one, libical carries a start
    // moved out of a spring-forward gap into every later occurrence. Each wall time is placed in
    // the zone on its own.
    icaltimezone* const stepZone = subDaily ? zone : nullptr;
    std::optional<QDateTime> lastStart; // UNTIL, compared as an instant
    if (!icaltime_is_null_time(rule.until)) {
        if (rule.until.is_date && !dtstart.is_date) {
            icaltime_adjust(&rule.until, 1, 0, 0, 0);
            rule.until.is_date = 0;
            rule.until.hour = rule.until.minute = rule.until.second = 0;
            rule.until.zone = zone;
        } else if (!icaltime_is_utc(rule.until)) {
            rule.until.zone = zone;
        }
        const QDateTime until = instantOf(rule.until, const_cast<icaltimezone*>(rule.until.zone));
        if (until < notBefore)
            return Walk::done;
        // Not as a wall time of the series: one in the hour the autumn change repeats would cut
        // off a start of that hour's first pass, which lies before it.
        if (!dtstart.is_date && until.isValid()) {
            lastStart = until;
            rule.until = icaltime_null_time();
        }
    }
    dtstart.zone = stepZone;
    const QDateTime first = instantOf(dtstart, zone);
    bool placeStart = false;
    if (rule.interval < 1)
        rule.interval = 1;
    if (first < notBefore && subDaily && plainRule(rule) && !dtstart.is_date) {
        // Every step the same length: start from the last step before the window. In a zone the
        // steps are exact lengths of time; floating times step on the wall clock.
        const qint64 unit = rule.freq == ICAL_SECONDLY_RECURRENCE   ? 1
                            : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                                                                    : 3600;
        const qint64 step = unit * rule.interval;
        const qint64 gap =
            zone ? first.secsTo(notBefore)
                 : QDateTime(wallClock(dtstart, QTimeZone::utc()))
                       .secsTo(wallClock(wallTimeOf(notBefore, nullptr, false), QTimeZone::utc()));
        const qint64 steps = gap / step - 1;
        if (steps > 0) {
            if (rule.count > 0) {
                if (steps >= rule.count)
                    return Walk::done;
                rule.count -= int(steps);
            }
            if (zone) {
                dtstart = wallTimeOf(first.addSecs(steps * step), zone, false);
            } else {
                icaltime_adjust(&dtstart, int(steps * step / 86400), 0, 0, int(steps * step % 86400));
            }
            dtstart.zone = zone;
        }
    } else if (first < notBefore && rule.count == 0 && !subDaily) {
        placeStart = true;
    }
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, dtstart);
    if (!iterator)
        return Walk::done;
    if (placeStart) {
        icaltimetype from = wallTimeOf(notBefore, zone, dtstart.is_date);
        from.zone = stepZone;
        icalrecur_iterator_set_start(iterator, from);
    }
    Walk result = Walk::done;
    icaltimetype previous = icaltime_null_time();
    for (icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator)) {
        if (--budget < 0) {
            result = Walk::budgetSpent;
            break;
        }
        // libical repeats its last value when a rule cannot go on.
        if (!icaltime_is_null_time(previous) && icaltime_compare(next, previous) == 0)
            break;
        previous = next;
        const QDateTime startsAt = instantOf(next, zone);
        if (!startsAt.isValid() || startsAt > notAfter || (lastStart && startsAt > *lastStart))
            break;
        if (startsAt < notBefore)
            continue;
        if (!visit(next, startsAt))
            break;
    }
    icalrecur_iterator_free(iterator);
    return result;
}

struct CalendarRead
{
    ECalClient* client;
    QString calendarUID;
    QDateTime from;
    QDateTime to;
    Zones zones;
    int stepsLeft = kMaxStepsPerCalendar;
    QList<CalendarStoreEvent> found;
    // Per series: the original starts of occurrences rescheduled or cancelled one by one.
    QHash<QByteArray, QSet<qint64>> detached = {};
};

void expandSeries(CalendarRead& read, icalcomponent* comp)
{
    Span span;
    if (!spanOf(comp, read.zones, &span))
        return;
    const char* uid = icalcomponent_get_uid(comp);
    const QDateTime notBefore = read.from.addSecs(-span.reachSeconds());
    const QDateTime first = instantOf(span.start, span.zone);

    QSet<qint64> excluded;
    QSet<QDate> excludedDates;
    for (icalproperty* p = icalcomponent_get_first_property(comp, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_EXDATE_PROPERTY)) {
        const icaltimetype t = icalproperty_get_exdate(p);
        if (t.is_date)
            excludedDates.insert(QDate(t.year, t.month, t.day));
        else if (const QDateTime at = instantOf(t, read.zones.of(p, t)); at.isValid())
            excluded.insert(at.toSecsSinceEpoch());
    }
    int budget = std::min(kMaxStepsPerSeries, read.stepsLeft);
    bool spent = false;
    for (icalproperty* p = icalcomponent_get_first_property(comp, ICAL_EXRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_EXRULE_PROPERTY)) {
        spent |= walkRule(icalproperty_get_exrule(p), span.start, span.zone, notBefore, read.to, budget,
                          [&](const icaltimetype&, const QDateTime& at) {
                              excluded.insert(at.toSecsSinceEpoch());
                              return true;
                          }) == Walk::budgetSpent;
    }

    // By start; the first occurrence is always the series' own start.
    std::map<qint64, std::pair<QDateTime, QDateTime>> occurrences;
    const auto add = [&](const icaltimetype& wall, const QDateTime& startsAt, const QDateTime& endsAt) {
        if (excluded.contains(startsAt.toSecsSinceEpoch()) ||
            excludedDates.contains(QDate(wall.year, wall.month, wall.day)))
            return true;
        if (overlaps(startsAt, endsAt, read.from, read.to))
            occurrences.emplace(startsAt.toSecsSinceEpoch(), std::make_pair(startsAt, endsAt));
        return int(occurrences.size()) < kMaxInstancesPerSeries;
    };
    if (first.isValid() && first >= notBefore && first <= read.to)
        add(span.start, first, span.endOf(span.start, first));
    for (icalproperty* p = icalcomponent_get_first_property(comp, ICAL_RRULE_PROPERTY); p && !spent;
         p = icalcomponent_get_next_property(comp, ICAL_RRULE_PROPERTY)) {
        spent |= walkRule(icalproperty_get_rrule(p), span.start, span.zone, notBefore, read.to, budget,
                          [&](const icaltimetype& wall, const QDateTime& startsAt) {
                              return add(wall, startsAt, span.endOf(wall, startsAt));
                          }) == Walk::budgetSpent;
    }
    for (icalproperty* p = icalcomponent_get_first_property(comp, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
        if (!icaltime_is_null_time(rdate.time)) {
            const QDateTime at = instantOf(rdate.time, read.zones.of(p, rdate.time));
            if (at.isValid())
                add(rdate.time, at, span.endOf(rdate.time, at));
        } else if (!icaltime_is_null_time(rdate.period.start)) {
            icaltimezone* zone = read.zones.of(p, rdate.period.start);
            const QDateTime at = instantOf(rdate.period.start, zone);
            QDateTime end = icaltime_is_null_time(rdate.period.end)
                                ? at.addSecs(icaldurationtype_as_int(rdate.period.duration))
                                : instantOf(rdate.period.end, zone);
            if (at.isValid())
                add(rdate.period.start, at, end.isValid() && end > at ? end : at);
        }
    }
    read.stepsLeft -= std::min(kMaxStepsPerSeries, read.stepsLeft) - std::max(budget, 0);
    if (spent)
        log().notice(QStringLiteral("calendar %1: series %2 repeats too often to be read in full; "
                                    "its later occurrences are left out")
                         .arg(read.calendarUID, logRef(uid)));
    if (occurrences.empty())
        return;
    if (int(occurrences.size()) >= kMaxInstancesPerSeries)
        log().notice(QStringLiteral("calendar %1: series %2 has more than %3 occurrences in the window; "
                                    "only the first %3 are read")
                         .arg(read.calendarUID, logRef(uid))
                         .arg(kMaxInstancesPerSeries));
    const QSet<qint64> detached = read.detached.value(QByteArray(uid ? uid : ""));
    const CalendarStoreEvent described = describe(comp, read.calendarUID);
    for (const auto& [key, times] : occurrences) {
        if (detached.contains(key))
            continue; // that occurrence comes as an event of its own
        CalendarStoreEvent event = described;
        event.start = times.first;
        event.end = times.second;
        event.allDay = span.allDay();
        event.occurrenceStart = times.first;
        read.found << event;
    }
}

void addSingle(CalendarRead& read, icalcomponent* comp)
{
    Span span;
    if (!spanOf(comp, read.zones, &span))
        return;
    const QDateTime startsAt = instantOf(span.start, span.zone);
    const QDateTime endsAt = span.endOf(span.start, startsAt);
    if (!startsAt.isValid() || !overlaps(startsAt, endsAt, read.from, read.to))
        return;
    CalendarStoreEvent event = describe(comp, read.calendarUID);
    event.start = startsAt;
    event.end = endsAt;
    event.allDay = span.allDay();
    // A rescheduled occurrence is named by its original start (RECURRENCE-ID), which it keeps
    // while its own start moves.
    event.occurrenceStart = recurrenceIDOf(comp, read.zones);
    read.found << event;
}

QByteArray sexpTime(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

// Reads one calendar's occurrences in [from, to] into read.found, earliest first.
bool readCalendar(CalendarRead& read, QString* error)
{
    // A day more on each side: the store's own idea of an event's end (floating times, a change
    // of daylight saving time) may differ from ours by hours; ours decides below.
    const QByteArray range = "(occur-in-time-range? (make-time \"" + sexpTime(read.from.addDays(-1)) +
                             "\") (make-time \"" + sexpTime(read.to.addDays(1)) + "\"))";
    GError* gerror = nullptr;
    GSList* singles = nullptr;
    // "and" stops at the first false: the store never expands a series for this query.
    if (!e_cal_client_get_object_list_as_comps_sync(
            read.client, ("(and (not (has-recurrences?)) " + range + ")").constData(), &singles, nullptr,
            &gerror)) {
        *error = takeError(gerror);
        return false;
    }
    GSList* series = nullptr;
    if (!e_cal_client_get_object_list_as_comps_sync(read.client, "(has-recurrences?)", &series, nullptr,
                                                    &gerror)) {
        e_util_free_nullable_object_slist(singles);
        *error = takeError(gerror);
        return false;
    }
    for (GSList* item = singles; item; item = item->next)
        addSingle(read, native(E_CAL_COMPONENT(item->data)));
    // The store counts a rescheduled occurrence as part of its series: it is read as an event
    // of its own, and its series leaves out the occurrence it replaces.
    for (GSList* item = series; item; item = item->next) {
        icalcomponent* comp = native(E_CAL_COMPONENT(item->data));
        if (auto rid = recurrenceIDOf(comp, read.zones)) {
            const char* uid = icalcomponent_get_uid(comp);
            read.detached[QByteArray(uid ? uid : "")].insert(rid->toSecsSinceEpoch());
            addSingle(read, comp);
        }
    }
    int skipped = 0;
    for (GSList* item = series; item; item = item->next) {
        icalcomponent* comp = native(E_CAL_COMPONENT(item->data));
        if (icalcomponent_get_first_property(comp, ICAL_RECURRENCEID_PROPERTY))
            continue;
        if (read.stepsLeft <= 0) {
            ++skipped;
            continue;
        }
        expandSeries(read, comp);
    }
    e_util_free_nullable_object_slist(singles);
    e_util_free_nullable_object_slist(series);
    if (skipped)
        log().notice(QStringLiteral("calendar %1: %2 series left unread, the calendar's recurrences "
                                    "took too long to expand")
                         .arg(read.calendarUID)
                         .arg(skipped));
    std::stable_sort(
        read.found.begin(), read.found.end(),
        [](const CalendarStoreEvent& a, const CalendarStoreEvent& b) { return a.start < b.start; });
    if (read.found.size() > kMaxInstancesPerCalendar) {
        log().notice(QStringLiteral("calendar %1: more than %2 occurrences in the window; the earliest %2 "
                                    "are read")
                         .arg(read.calendarUID)
                         .arg(kMaxInstancesPerCalendar));
        read.found.resize(kMaxInstancesPerCalendar);
    }
    return true;
}

// One registry for the process: it follows the store's sources itself (also across a restart
// of the store), and making one per poll costs a round of D-Bus set-up each time.
ESourceRegistry* sharedRegistry(QString* error)
{
    static std::mutex mutex;
    static ESourceRegistry* registry = nullptr;
    std::lock_guard lock(mutex);
    if (!registry) {
        GError* gerror = nullptr;
        registry = e_source_registry_new_sync(nullptr, &gerror);
        if (!registry && error)
            *error = takeError(gerror);
        else if (gerror)
            g_error_free(gerror);
    }
    return registry;
}

} // namespace

CalendarStoreAccess CalendarStore::accessStatus(QString* reason)
{
    GDBusConnection* bus = sessionBus(reason);
    if (!bus)
        return CalendarStoreAccess::denied;
    const bool running = registryRunning(bus);
    g_object_unref(bus);
    if (!running && reason)
        *reason = QStringLiteral("Evolution Data Server is not running on the session bus. ") +
                  QLatin1String(missingStoreHint);
    return running ? CalendarStoreAccess::full : CalendarStoreAccess::denied;
}

CalendarStoreAccess CalendarStore::requestAccess(QString* reason)
{
    if (accessStatus(reason) == CalendarStoreAccess::full)
        return CalendarStoreAccess::full;
    GDBusConnection* bus = sessionBus(reason);
    if (!bus)
        return CalendarStoreAccess::denied;
    GError* error = nullptr;
    // Activation can take a few seconds on a cold start; one try, bounded.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", kRegistryName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000,
        nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
    } else {
        log().notice(QStringLiteral("calendar store activation failed: %1").arg(takeError(error)));
    }
    g_object_unref(bus);
    return accessStatus(reason);
}

bool CalendarStore::events(const QDateTime& from, const QDateTime& to, QList<CalendarStoreEvent>* out,
                           QString* error, QString* loggedError)
{
    out->clear();
    const auto fail = [error, loggedError](const QString& shown, const QString& logged) {
        if (error)
            *error = shown;
        if (loggedError)
            *loggedError = logged;
        return false;
    };
    QString reason;
    if (accessStatus(&reason) != CalendarStoreAccess::full)
        return fail(reason, reason);
    QString registryError;
    ESourceRegistry* registry = sharedRegistry(&registryError);
    if (!registry)
        return fail(registryError, registryError);
    GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
    int opened = 0;
    int failed = 0;
    QString lastFailure;
    for (GList* item = sources; item; item = item->next) {
        auto* source = E_SOURCE(item->data);
        const QString uid = QString::fromUtf8(e_source_get_uid(source));
        GError* connectError = nullptr;
        QElapsedTimer timer;
        timer.start();
        GObjectRef<EClient> client(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                             kConnectSeconds, nullptr, &connectError));
        if (!client) {
            // One broken account (an offline CalDAV server) must not hide the other calendars.
            lastFailure = takeError(connectError);
            log().notice(QStringLiteral("calendar %1 could not be opened: %2").arg(uid, lastFailure));
            ++failed;
            continue;
        }
        ++opened;
        log().debug(QStringLiteral("calendar %1 opened in %2 ms").arg(uid).arg(timer.elapsed()));
        CalendarRead read{
            E_CAL_CLIENT(client.get()), uid, from.toUTC(), to.toUTC(), Zones(E_CAL_CLIENT(client.get())),
            kMaxStepsPerCalendar,       {}};
        QString readError;
        if (!readCalendar(read, &readError)) {
            // Answering without this calendar would look like a free schedule: say it instead.
            const QString logged = QStringLiteral("calendar %1 could not be read: %2").arg(uid, readError);
            log().error(logged);
            const QString shown = QStringLiteral("The calendar \"%1\" could not be read: %2")
                                      .arg(QString::fromUtf8(e_source_get_display_name(source)), readError);
            g_list_free_full(sources, g_object_unref);
            out->clear();
            return fail(shown, logged);
        }
        log().debug(QStringLiteral("calendar %1 read in %2 ms").arg(uid).arg(timer.elapsed()));
        *out << read.found;
    }
    g_list_free_full(sources, g_object_unref);
    if (opened == 0 && failed > 0)
        return fail(lastFailure, lastFailure);
    return true;
}

} // namespace platform
