#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace platform {

struct CalendarStoreParticipant
{
    std::optional<QString> name; // the CN parameter, when given
    QString address;             // as stored, usually "mailto:..."
};

// One occurrence of an event of the system calendar store. Times are UTC.
struct CalendarStoreEvent
{
    QString calendarUID;                      // the calendar source it belongs to
    QString uid;                              // the event's UID; empty when it has none
    std::optional<QDateTime> occurrenceStart; // set for occurrences of recurring events
    std::optional<QString> summary;
    QDateTime start;
    QDateTime end;
    bool allDay = false;
    bool cancelled = false;
    std::optional<QString> url;
    std::optional<QString> location;
    std::optional<QString> description;
    QList<CalendarStoreParticipant> attendees;
    std::optional<CalendarStoreParticipant> organizer;
};

enum class CalendarStoreAccess { full, denied };

// The user's calendar store: Evolution Data Server on the session bus (the store GNOME
// Calendar, Evolution and GNOME Online Accounts share). Blocking calls for any thread but the
// main thread.
namespace CalendarStore {

// Full when the store's source registry answers on the session bus; otherwise denied, with
// a reason that says what is missing.
CalendarStoreAccess accessStatus(QString* reason = nullptr);
// Tries once to have the bus start the store; the status afterwards.
CalendarStoreAccess requestAccess(QString* reason = nullptr);

// Every occurrence in every enabled calendar that overlaps [from, to], recurring events
// expanded by the store, in the store's order. False with error when the store cannot be read:
// error names the calendar as the user knows it (often an e-mail address), loggedError by its id.
bool events(const QDateTime& from, const QDateTime& to, QList<CalendarStoreEvent>* out,
            QString* error = nullptr, QString* loggedError = nullptr);

inline constexpr char missingStoreHint[] =
    "The system calendar needs Evolution Data Server: install the package evolution-data-server.";

} // namespace CalendarStore

} // namespace platform
