#pragma once

#include "core/SerialQueue.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

inline const QString kestrelonMeetingAgendaChanged = QStringLiteral("kestrelonMeetingAgendaChanged");

struct MeetingAgendaItem
{
    QUuid id;
    QString text;
    bool done = false;
    QDateTime createdAt;
    bool operator==(const MeetingAgendaItem&) const = default;
};

// The agenda checklist of each meeting: one JSON file per calendar event id ("draft" while no
// meeting is bound) in Application Support/kestrelon/agenda, a cache that is read from disk at
// most once per id, and a new agenda seeded from bullet lines in the event's notes. Any thread;
// loads and saves wait for the store's queue.
class MeetingAgendaStore
{
public:
    static MeetingAgendaStore& shared();
    explicit MeetingAgendaStore(QString folder);

    std::vector<MeetingAgendaItem> load(const QString& eventID, const std::optional<QString>& seedFromNotes);
    // Stores and writes the list, then posts kestrelonMeetingAgendaChanged {"eventID"} on the main
    // queue (also when the write failed).
    void save(const QString& eventID, const std::vector<MeetingAgendaItem>& items);

    // The file an id maps to: every character outside A-Z a-z 0-9 . _ - percent-encoded (so no two
    // ids share a file and none leaves the folder), hashed when too long for a file name.
    static QString fileName(const QString& eventID);
    static QString stripHTML(const QString& text);
    static std::optional<std::vector<MeetingAgendaItem>> parseSeed(const QString& notes,
                                                                   const QDateTime& now);
    static QByteArray encode(const std::vector<MeetingAgendaItem>& items);
    static std::optional<std::vector<MeetingAgendaItem>> decode(const QByteArray& json,
                                                                QString* error = nullptr);

private:
    void saveInternal(const QString& eventID, const std::vector<MeetingAgendaItem>& items);

    QString m_folder;
    platform::SerialQueue m_queue{QStringLiteral("com.kestrelon.app.meetingAgendaStore")};
    QHash<QString, std::vector<MeetingAgendaItem>> m_cache; // only on m_queue
    QSet<QString> m_blocked; // ids whose file is there but unreadable for now; only on m_queue
};
