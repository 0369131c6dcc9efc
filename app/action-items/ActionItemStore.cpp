/*
 * Reads and rewrites one JSON list of action items on disk, with a single mutex held around each
 * read, write and read-change-write. loadLocked() judges the stored file and sets m_unreadable,
 * and saveLocked() refuses to write while that flag is set, so content that could be neither read
 * nor kept aside is not overwritten. Both expect the caller to hold m_lock. save() and mutate()
 * post the change notification after releasing it, and visible() filters a list without touching
 * the file.
 */
#include "ActionItemStore.h"

#include "MeetingPreference.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {
// 67,108,864 bytes. The limit also decides what loadLocked() does with a file it cannot read: a
// regular file up to this size stays in place, a larger one is moved aside.
constexpr qint64 maxFileBytes = 64 * 1024 * 1024;
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("ActionItemStore"));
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
    platform::removeStaleTemporaryFiles(QFileInfo(m_filePath).absolutePath());
}

std::vector<ActionItem> ActionItemStore::load()
{
    std::lock_guard lock(m_lock);
    return loadLocked();
}

std::vector<ActionItem> ActionItemStore::loadLocked()
{
    // Set before anything else because the backfill below calls saveLocked(), which would call
    // back into loadLocked() if this were still false.
    m_checked = true;
    const QByteArray name = QFile::encodeName(m_filePath);
    struct stat st = {};
    // lstat does not follow a link, so the S_ISREG test below sees the link itself and not its
    // target. When the call fails, the list counts as empty and saves are allowed.
    if (::lstat(name.constData(), &st) != 0) {
        m_unreadable = false;
        return {};
    }
    QString error;
    const std::optional<QByteArray> data = platform::readFileLimited(m_filePath, maxFileBytes, &error);
    if (!data) {
        // Never saved over: a file that can never be read (too large, a link, not a file) goes
        // aside whole and a new list starts; one that failed to read for now blocks the saves.
        m_unreadable = true;
        if (S_ISREG(st.st_mode) && st.st_size <= maxFileBytes) {
            logger.error(QStringLiteral("cannot read %1, not saving over it: %2").arg(m_filePath, error));
            return {};
        }
        QString moveError;
        const std::optional<QString> aside = platform::moveAside(m_filePath, unreadableFileName, &moveError);
        if (!aside) {
            logger.error(QStringLiteral("cannot read %1 (%2) nor keep it aside (%3): not saving over it")
                             .arg(m_filePath, error, moveError));
            return {};
        }
        logger.error(QStringLiteral("cannot read %1 (%2): kept it as %3, starting a new list")
                         .arg(m_filePath, error, *aside));
        // The path is free again after the move, so the next save has nothing to overwrite.
        m_unreadable = false;
        return {};
    }
    m_unreadable = false;
    ActionItemCodec::Decoded decoded = ActionItemCodec::decode(*data);
    // One unreadable element must not cost the rest of the list: the readable items are used
    // and the file as it was is kept aside before a save replaces it.
    if ((decoded.documentUnreadable || decoded.unreadable > 0) && !keepUnreadable(*data)) {
        // The readable items are still returned, but without a copy a save would lose the damaged
        // rest, so saves stay blocked until a later load clears the flag.
        m_unreadable = true;
        return std::move(decoded.items);
    }

    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (defaults.boolForKey(backfillKey))
        return std::move(decoded.items);
    const QDateTime now = m_clock.now();
    bool changed = false;
    // visible() keeps a done item that has no completion time, so such items get the current time
    // here and their archive window starts now. The returns above for a missing or unread file
    // leave the key unset, so the backfill waits for a list it can work on.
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
    // A save before any load still looks at what it would replace.
    if (!m_checked)
        loadLocked();
    if (m_unreadable)
        return false;
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!platform::paths::ensurePrivateDirectory(folder))
        return false;
    return platform::writeFileAtomically(m_filePath, ActionItemCodec::encode(items));
}

bool ActionItemStore::keepUnreadable(const QByteArray& data)
{
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    // Each load of a still damaged file comes through here; the remembered digest spares the
    // folder scan and a second copy.
    if (digest == m_keptDigest)
        return true;
    // Kept once per damaged content, each time under a new name: a later damage never replaces
    // the copy of an earlier one.
    const QFileInfo info(m_filePath);
    const QDir folder = info.absoluteDir();
    const QString stem = QFileInfo(unreadableFileName).completeBaseName();
    for (const QFileInfo& kept : folder.entryInfoList({stem + QStringLiteral("*.json")}, QDir::Files)) {
        // The scan finds a copy kept by an earlier run, when m_keptDigest is still empty.
        // Comparing sizes first avoids reading files that cannot match.
        if (kept.size() != data.size())
            continue;
        const std::optional<QByteArray> copy = platform::readFileLimited(kept.absoluteFilePath(), maxFileBytes);
        if (copy && *copy == data) {
            m_keptDigest = digest;
            return true;
        }
    }
    QString error;
    const std::optional<QString> aside = platform::keepCopyAside(m_filePath, unreadableFileName, data, &error);
    if (!aside) {
        logger.error(QStringLiteral("%1 holds unreadable items and no copy could be kept (%2)")
                         .arg(m_filePath, error));
        return false;
    }
    m_keptDigest = digest;
    logger.error(QStringLiteral("%1 holds unreadable items: kept it as %2 before the next save")
                     .arg(m_filePath, *aside));
    return true;
}

bool ActionItemStore::save(const std::vector<ActionItem>& items)
{
    bool saved = false;
    {
        std::lock_guard lock(m_lock);
        saved = saveLocked(items);
    }
    // m_lock is not recursive: an observer that calls load() from inside this post would deadlock
    // if the lock were still held.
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
        // The flag is tested first, so change does not run when its result could not be saved. A
        // change that returns false skips both the write and the notification.
        if (!m_unreadable && change(items))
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
        // With a window of 604800 seconds, an item done exactly seven days before now is dropped
        // and one done a second later is kept. A window of zero or less hides nothing, and a
        // completion time in the future gives a negative age, which also keeps the item.
        if (item.done && item.doneAt && archiveWindowSeconds > 0) {
            const double age = double(item.doneAt->msecsTo(now)) / 1000.0;
            if (age >= archiveWindowSeconds)
                continue;
        }
        result.push_back(item);
    }
    return result;
}
