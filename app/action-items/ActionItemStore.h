#pragma once

#include "ActionItem.h"
#include "core/Clock.h"

#include <QString>
#include <functional>
#include <mutex>
#include <vector>

inline const QString kestrelonActionItemsChanged = QStringLiteral("kestrelonActionItemsChanged");

// The one kept list of action items: a JSON array in "action-items.json" under Application
// Support (0600 in a 0700 folder), replaced atomically on every save. The list view (main thread)
// and the extractor (its own queue) both write it: a writer changes the list through mutate(),
// which holds the lock from the read to the write, so neither loses the other's change.
// kestrelonActionItemsChanged is posted after each successful save, once the lock is released.
class ActionItemStore
{
public:
    static ActionItemStore& shared();
    explicit ActionItemStore(QString filePath, platform::Clock& clock = platform::Clock::system());

    static inline const QString fileName = QStringLiteral("action-items.json");
    // Where a stored list that could not be read whole is kept before the next save replaces it.
    static inline const QString unreadableFileName = QStringLiteral("action-items.unreadable.json");
    static inline const QString backfillKey = QStringLiteral("kestrelon.actionItems.doneAtBackfilled_v1");
    static constexpr double defaultArchiveWindowSeconds = 604800;

    // The full stored list (after the one-time completion-date backfill); never fails.
    std::vector<ActionItem> load();
    // Replaces the stored list; false (and nothing posted) when it could not be written.
    bool save(const std::vector<ActionItem>& items);
    // Loads, lets change edit the full list, and saves it when change returns true, all under the
    // lock. Returns the list as it stands afterwards.
    std::vector<ActionItem> mutate(const std::function<bool(std::vector<ActionItem>&)>& change);
    // The stored list without done items completed at least the archive window ago.
    std::vector<ActionItem> visibleItems();
    static std::vector<ActionItem> visible(const std::vector<ActionItem>& items, const QDateTime& now,
                                           double archiveWindowSeconds);

    QString filePath() const { return m_filePath; }

private:
    std::vector<ActionItem> loadLocked();
    bool saveLocked(const std::vector<ActionItem>& items);
    bool keepUnreadable(const QByteArray& data);

    QString m_filePath;
    platform::Clock& m_clock;
    std::mutex m_lock;
    bool m_unreadable = false; // the stored file exists but could not be read: saves are refused
    bool m_checked = false;    // the stored file was looked at since the store opened
    QByteArray m_keptDigest;   // the damaged content last kept aside
};
