#pragma once

// Writes a local calendar and its events into the session's Evolution Data Server through
// libecal, the way a calendar application would.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QThread>

// GLib names a struct member "signals", which Qt's keyword macro would rewrite.
#pragma push_macro("signals")
#undef signals
#include <libecal/libecal.h>
#pragma pop_macro("signals")

namespace EDSTestCalendar {

inline QString takeError(GError* error)
{
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown");
    g_clear_error(&error);
    return text;
}

inline ECalClient* connect(const QString& uid, QString* error);

// The source registry announces a new calendar before the calendar factory (a process of its
// own) has heard of it: until then an open fails with "No such source". Waits until it opens.
inline bool waitUntilOpenable(const QString& uid, QString* error)
{
    QDeadlineTimer deadline(60'000);
    for (;;) {
        QString failure;
        if (ECalClient* client = connect(uid, &failure)) {
            g_object_unref(client);
            return true;
        }
        if (deadline.hasExpired()) {
            *error = QStringLiteral("the calendar factory never opened the new calendar: ") + failure;
            return false;
        }
        QThread::msleep(50);
    }
}

// A new enabled local calendar the calendar factory can open; its source uid, or empty with error.
inline QString create(const QString& name, QString* error)
{
    GError* e = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &e);
    if (!registry) {
        *error = takeError(e);
        return {};
    }
    ESource* scratch = e_source_new(nullptr, nullptr, &e);
    e_source_set_display_name(scratch, name.toUtf8().constData());
    e_source_set_parent(scratch, "local-stub");
    auto* backend = E_SOURCE_BACKEND(e_source_get_extension(scratch, E_SOURCE_EXTENSION_CALENDAR));
    e_source_backend_set_backend_name(backend, "local");
    QString uid;
    if (e_source_registry_commit_source_sync(registry, scratch, nullptr, &e))
        uid = QString::fromUtf8(e_source_get_uid(scratch));
    else
        *error = takeError(e);
    g_object_unref(scratch);
    g_object_unref(registry);
    if (!uid.isEmpty() && !waitUntilOpenable(uid, error))
        return {};
    return uid;
}

inline ECalClient* connect(const QString& uid, QString* error)
{
    GError* e = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &e);
    if (!registry) {
        *error = takeError(e);
        return nullptr;
    }
    ESource* source = e_source_registry_ref_source(registry, uid.toUtf8().constData());
    g_object_unref(registry);
    if (!source) {
        *error = QStringLiteral("no source %1").arg(uid);
        return nullptr;
    }
    // A local calendar is read and written at once; the store need not ever call it "connected".
    EClient* client =
        e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, guint32(-1), nullptr, &e);
    g_object_unref(source);
    if (!client)
        *error = takeError(e);
    return client ? E_CAL_CLIENT(client) : nullptr;
}

// Adds (modify = false) or replaces one VEVENT given as iCalendar text.
// A VEVENT with a RECURRENCE-ID, put with E_CAL_OBJ_MOD_THIS, reschedules one occurrence.
inline bool put(const QString& uid, const QByteArray& vevent, bool modify, QString* error,
                ECalObjModType mod = E_CAL_OBJ_MOD_ALL)
{
    ECalClient* client = connect(uid, error);
    if (!client)
        return false;
    ICalComponent* comp = i_cal_component_new_from_string(vevent.constData());
    bool ok = false;
    GError* e = nullptr;
    if (!comp) {
        *error = QStringLiteral("not iCalendar");
    } else if (modify) {
        ok = e_cal_client_modify_object_sync(client, comp, mod, E_CAL_OPERATION_FLAG_NONE, nullptr, &e);
    } else {
        gchar* newUID = nullptr;
        ok = e_cal_client_create_object_sync(client, comp, E_CAL_OPERATION_FLAG_NONE, &newUID, nullptr, &e);
        g_free(newUID);
    }
    if (!ok && comp)
        *error = takeError(e);
    if (comp)
        g_object_unref(comp);
    g_object_unref(client);
    return ok;
}

// Adds many VEVENTs in one request, as an import does.
inline bool putMany(const QString& uid, const QList<QByteArray>& vevents, QString* error)
{
    ECalClient* client = connect(uid, error);
    if (!client)
        return false;
    GSList* comps = nullptr;
    for (const QByteArray& vevent : vevents)
        if (ICalComponent* comp = i_cal_component_new_from_string(vevent.constData()))
            comps = g_slist_prepend(comps, comp);
    comps = g_slist_reverse(comps);
    GSList* uids = nullptr;
    GError* e = nullptr;
    const bool ok =
        e_cal_client_create_objects_sync(client, comps, E_CAL_OPERATION_FLAG_NONE, &uids, nullptr, &e);
    if (!ok)
        *error = takeError(e);
    g_slist_free_full(uids, g_free);
    g_slist_free_full(comps, g_object_unref);
    g_object_unref(client);
    return ok;
}

inline bool remove(const QString& uid)
{
    GError* e = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &e);
    if (!registry) {
        g_clear_error(&e);
        return false;
    }
    bool ok = false;
    if (ESource* source = e_source_registry_ref_source(registry, uid.toUtf8().constData())) {
        ok = e_source_remove_sync(source, nullptr, &e);
        g_clear_error(&e);
        g_object_unref(source);
    }
    g_object_unref(registry);
    return ok;
}

} // namespace EDSTestCalendar
