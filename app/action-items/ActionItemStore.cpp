#include "ActionItemStore.h"

#include "MeetingPreference.h"
#include "core/AtomicFile.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr qint64 maxFileBytes = 64 * 1024 * 1024;
} // namespace

ActionItemStore& ActionItemStore::shared()
{
    static ActionItemStore store(platform::paths::applicationSupportDirectory() + QLatin1Char('/') +
                                 fileName);
    return store;
}

ActionItemStore::ActionItemStore(QString filePath, platform::Clock& clock)
    : m_filePath(std::move(filePath)), m_clock(clock)
{
}

std::vector<ActionItem> ActionItemStore::load()
{
    std::lock_guard lock(m_lock);
    return loadLocked();
}

std::vector<ActionItem> ActionItemStore::loadLocked()
{
    if (!QFileInfo::exists(m_filePath))
        return {};
    const std::optional<QByteArray> data = platform::readFileLimited(m_filePath, maxFileBytes);
    if (!data)
        return {};
    ActionItemCodec::Decoded decoded = ActionItemCodec::decode(*data);
    // One unreadable element must not cost the rest of the list: the readable items are used
    // and the file as it was is kept aside before a save replaces it.
    if (decoded.documentUnreadable || decoded.unreadable > 0)
        keepUnreadable(*data);

    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (defaults.boolForKey(backfillKey))
        return std::move(decoded.items);
    const QDateTime now = m_clock.now();
    bool changed = false;
    for (ActionItem& item : decoded.items) {
        if (item.done && !item.doneAt) {
            item.doneAt = now;
            changed = true;
        }
    }
    defaults.setValue(backfillKey, true);
    if (changed)
        saveLocked(decoded.items);
    return std::move(decoded.items);
}

bool ActionItemStore::saveLocked(const std::vector<ActionItem>& items)
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!platform::paths::ensurePrivateDirectory(folder))
        return false;
    return platform::writeFileAtomically(m_filePath, ActionItemCodec::encode(items));
}

void ActionItemStore::keepUnreadable(const QByteArray& data)
{
    const QString path = QFileInfo(m_filePath).absolutePath() + QLatin1Char('/') + unreadableFileName;
    const std::optional<QByteArray> kept = platform::readFileLimited(path, maxFileBytes);
    if (kept && *kept == data)
        return;
    platform::writeFileAtomically(path, data);
}

bool ActionItemStore::save(const std::vector<ActionItem>& items)
{
    bool saved = false;
    {
        std::lock_guard lock(m_lock);
        saved = saveLocked(items);
    }
    if (saved)
        platform::NotificationCenter::defaultCenter().post(kestrelonActionItemsChanged);
    return saved;
}

std::vector<ActionItem> ActionItemStore::mutate(const std::function<bool(std::vector<ActionItem>&)>& change)
{
    std::vector<ActionItem> items;
    bool saved = false;
    {
        std::lock_guard lock(m_lock);
        items = loadLocked();
        if (change(items))
            saved = saveLocked(items);
    }
    if (saved)
        platform::NotificationCenter::defaultCenter().post(kestrelonActionItemsChanged);
    return items;
}

std::vector<ActionItem> ActionItemStore::visibleItems()
{
    return visible(load(), m_clock.now(), MeetingPreference::actionItemArchiveWindowSeconds());
}

std::vector<ActionItem> ActionItemStore::visible(const std::vector<ActionItem>& items, const QDateTime& now,
                                                 double archiveWindowSeconds)
{
    std::vector<ActionItem> result;
    for (const ActionItem& item : items) {
        if (item.done && item.doneAt && archiveWindowSeconds > 0) {
            const double age = double(item.doneAt->msecsTo(now)) / 1000.0;
            if (age >= archiveWindowSeconds)
                continue;
        }
        result.push_back(item);
    }
    return result;
}
