#include "CalendarStore.h"

#include "core/Logger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimeZone>
#include <mutex>

#include <libecal/libecal.h>

namespace platform {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CalendarStore"));
    return logger;
}

const char kRegistryName[] = "org.gnome.evolution.dataserver.Sources5";
constexpr int kBusTimeoutMs = 5000;
// Cached data is read at once; waiting for remote accounts to come online would stall every poll.
constexpr guint32 kConnectSeconds = 1;
// A series that repeats every few seconds would otherwise expand into tens of thousands of
// occurrences per query. An hourly meeting still fits a day's query; the earliest are kept.
constexpr int kMaxInstancesPerSeries = 250;
constexpr int kMaxInstancesPerQuery = 2000;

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

std::optional<QString> text(const char* value)
{
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

QTimeZone localZone()
{
    return QTimeZone::systemTimeZone();
}

// Floating and all-day times are wall-clock times of the user's own zone.
QDateTime toUTC(ICalTime* time)
{
    if (!time)
        return {};
    if (i_cal_time_is_date(time)) {
        const QDate date(i_cal_time_get_year(time), i_cal_time_get_month(time), i_cal_time_get_day(time));
        return QDateTime(date, QTime(0, 0), localZone()).toUTC();
    }
    if (i_cal_time_is_utc(time) || i_cal_time_get_tzid(time)) {
        ICalTime* utc = i_cal_time_clone(time);
        i_cal_time_convert_to_zone_inplace(utc, i_cal_timezone_get_utc_timezone());
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        i_cal_time_get_date(utc, &y, &mo, &d);
        i_cal_time_get_time(utc, &h, &mi, &s);
        g_object_unref(utc);
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    i_cal_time_get_date(time, &y, &mo, &d);
    i_cal_time_get_time(time, &h, &mi, &s);
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), localZone()).toUTC();
}

std::optional<CalendarStoreParticipant> participant(ICalProperty* property, const char* value)
{
    if (!property)
        return std::nullopt;
    CalendarStoreParticipant p;
    p.address = QString::fromUtf8(value ? value : "");
    if (ICalParameter* cn = i_cal_property_get_first_parameter(property, I_CAL_CN_PARAMETER)) {
        p.name = text(i_cal_parameter_get_cn(cn));
        g_object_unref(cn);
    }
    return p;
}

std::optional<QString> propertyText(ICalComponent* comp, ICalPropertyKind kind)
{
    ICalProperty* property = i_cal_component_get_first_property(comp, kind);
    if (!property)
        return std::nullopt;
    std::optional<QString> value;
    switch (kind) {
    case I_CAL_SUMMARY_PROPERTY:
        value = text(i_cal_property_get_summary(property));
        break;
    case I_CAL_LOCATION_PROPERTY:
        value = text(i_cal_property_get_location(property));
        break;
    case I_CAL_DESCRIPTION_PROPERTY:
        value = text(i_cal_property_get_description(property));
        break;
    case I_CAL_URL_PROPERTY:
        value = text(i_cal_property_get_url(property));
        break;
    default:
        break;
    }
    g_object_unref(property);
    return value.value_or(QString());
}

struct Collect
{
    QString calendarUID;
    QList<CalendarStoreEvent>* out;
    int seriesCount = 0; // occurrences of the series being expanded
    int queryLeft = kMaxInstancesPerQuery;
};

gboolean collectInstance(ICalComponent* comp, ICalTime* instanceStart, ICalTime* instanceEnd, gpointer data,
                         GCancellable*, GError**)
{
    auto* collect = static_cast<Collect*>(data);
    CalendarStoreEvent event;
    event.calendarUID = collect->calendarUID;
    event.uid = QString::fromUtf8(i_cal_component_get_uid(comp) ? i_cal_component_get_uid(comp) : "");
    event.summary = propertyText(comp, I_CAL_SUMMARY_PROPERTY);
    event.start = toUTC(instanceStart);
    event.end = toUTC(instanceEnd);
    event.allDay = instanceStart && i_cal_time_is_date(instanceStart);
    if (!event.end.isValid() || event.end < event.start)
        event.end = event.start;
    event.cancelled = i_cal_component_get_status(comp) == I_CAL_STATUS_CANCELLED;
    event.url = propertyText(comp, I_CAL_URL_PROPERTY);
    event.location = propertyText(comp, I_CAL_LOCATION_PROPERTY);
    event.description = propertyText(comp, I_CAL_DESCRIPTION_PROPERTY);
    if (e_cal_util_component_has_recurrences(comp) || e_cal_util_component_is_instance(comp)) {
        // The occurrence is named by its original start (RECURRENCE-ID), which a rescheduled
        // occurrence keeps while its start moves.
        ICalTime* recurrenceID = i_cal_component_get_recurrenceid(comp);
        if (recurrenceID && !i_cal_time_is_null_time(recurrenceID) && i_cal_time_is_valid_time(recurrenceID))
            event.occurrenceStart = toUTC(recurrenceID);
        else
            event.occurrenceStart = event.start;
        if (recurrenceID)
            g_object_unref(recurrenceID);
    }

    for (ICalProperty* p = i_cal_component_get_first_property(comp, I_CAL_ATTENDEE_PROPERTY); p;) {
        if (auto a = participant(p, i_cal_property_get_attendee(p)))
            event.attendees << *a;
        g_object_unref(p);
        p = i_cal_component_get_next_property(comp, I_CAL_ATTENDEE_PROPERTY);
    }
    if (ICalProperty* p = i_cal_component_get_first_property(comp, I_CAL_ORGANIZER_PROPERTY)) {
        event.organizer = participant(p, i_cal_property_get_organizer(p));
        g_object_unref(p);
    }
    if (event.start.isValid()) {
        collect->out->append(std::move(event));
        ++collect->seriesCount;
        --collect->queryLeft;
    }
    return collect->seriesCount < kMaxInstancesPerSeries && collect->queryLeft > 0;
}

QByteArray sexpTime(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

// Reads one calendar's occurrences in [from, to]: single events and moved occurrences through
// the store's own time-range query, recurring series expanded here one by one so each is bounded.
bool readCalendar(ECalClient* client, const QDateTime& from, const QDateTime& to, Collect& collect,
                  QString* error)
{
    const QByteArray range =
        "(occur-in-time-range? (make-time \"" + sexpTime(from) + "\") (make-time \"" + sexpTime(to) + "\"))";
    GError* gerror = nullptr;
    GSList* singles = nullptr;
    // "and" stops at the first false: the store never expands a series for this query.
    if (!e_cal_client_get_object_list_as_comps_sync(
            client, ("(and (not (has-recurrences?)) " + range + ")").constData(), &singles, nullptr,
            &gerror)) {
        *error = takeError(gerror);
        return false;
    }
    GSList* series = nullptr;
    if (!e_cal_client_get_object_list_as_comps_sync(client, "(has-recurrences?)", &series, nullptr,
                                                    &gerror)) {
        e_util_free_nullable_object_slist(singles);
        *error = takeError(gerror);
        return false;
    }
    const time_t start = time_t(from.toSecsSinceEpoch()), end = time_t(to.toSecsSinceEpoch());
    for (GSList* item = singles; item && collect.queryLeft > 0; item = item->next) {
        ICalComponent* comp = e_cal_component_get_icalcomponent(E_CAL_COMPONENT(item->data));
        // A moved occurrence comes with its series below.
        if (e_cal_util_component_is_instance(comp))
            continue;
        collect.seriesCount = 0;
        // A single event needs nothing more from the store: expanded here, without a round trip.
        ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
        ICalTime* intervalStart = i_cal_time_new_from_timet_with_zone(start, FALSE, utc);
        ICalTime* intervalEnd = i_cal_time_new_from_timet_with_zone(end, FALSE, utc);
        e_cal_recur_generate_instances_sync(comp, intervalStart, intervalEnd, collectInstance, &collect,
                                            e_cal_client_tzlookup_cb, client,
                                            e_cal_client_get_default_timezone(client), nullptr, nullptr);
        g_object_unref(intervalStart);
        g_object_unref(intervalEnd);
    }
    for (GSList* item = series; item && collect.queryLeft > 0; item = item->next) {
        ICalComponent* comp = e_cal_component_get_icalcomponent(E_CAL_COMPONENT(item->data));
        if (e_cal_util_component_is_instance(comp))
            continue;
        collect.seriesCount = 0;
        e_cal_client_generate_instances_for_object_sync(client, comp, start, end, nullptr, collectInstance,
                                                        &collect);
        if (collect.seriesCount >= kMaxInstancesPerSeries) {
            const char* uid = i_cal_component_get_uid(comp);
            log().notice(QStringLiteral("calendar %1: series %2 has more than %3 occurrences in the window; "
                                        "only the first %3 are read")
                             .arg(collect.calendarUID, QString::fromUtf8(uid ? uid : "?"))
                             .arg(kMaxInstancesPerSeries));
        }
    }
    e_util_free_nullable_object_slist(singles);
    e_util_free_nullable_object_slist(series);
    if (collect.queryLeft <= 0)
        log().notice(QStringLiteral("calendar query stopped at %1 occurrences").arg(kMaxInstancesPerQuery));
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
                           QString* error)
{
    out->clear();
    QString reason;
    if (accessStatus(&reason) != CalendarStoreAccess::full) {
        if (error)
            *error = reason;
        return false;
    }
    ESourceRegistry* registry = sharedRegistry(error);
    if (!registry)
        return false;
    GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
    int opened = 0;
    int failed = 0;
    int queryLeft = kMaxInstancesPerQuery;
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
        const QByteArray zoneID = localZone().id();
        if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(zoneID.constData()))
            e_cal_client_set_default_timezone(E_CAL_CLIENT(client.get()), zone);
        Collect collect{uid, out, 0, queryLeft};
        QString readError;
        if (!readCalendar(E_CAL_CLIENT(client.get()), from, to, collect, &readError)) {
            // Answering without this calendar would look like a free schedule: say it instead.
            log().error(QStringLiteral("calendar %1 could not be read: %2").arg(uid, readError));
            g_list_free_full(sources, g_object_unref);
            out->clear();
            if (error)
                *error = QStringLiteral("The calendar \"%1\" could not be read: %2")
                             .arg(QString::fromUtf8(e_source_get_display_name(source)), readError);
            return false;
        }
        queryLeft = collect.queryLeft;
        if (queryLeft <= 0)
            break;
    }
    g_list_free_full(sources, g_object_unref);
    if (opened == 0 && failed > 0) {
        if (error)
            *error = lastFailure;
        return false;
    }
    return true;
}

} // namespace platform
