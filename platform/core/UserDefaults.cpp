#include "UserDefaults.h"

#include "AtomicFile.h"
#include "Logger.h"
#include "Paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Data and dates have no JSON form of their own; they travel as one-key objects.
const QString kDataKey = QStringLiteral("$data");
const QString kDateKey = QStringLiteral("$date");

QJsonValue toJson(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        return std::isfinite(d) ? QJsonValue(d) : QJsonValue();
    }
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QByteArray:
        return QJsonObject{{kDataKey, QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QDateTime:
        return QJsonObject{{kDateKey, value.toDateTime().toUTC().toString(Qt::ISODateWithMs)}};
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& item : value.toList())
            array.append(toJson(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    default:
        return QJsonValue();
    }
}

QVariant fromJson(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble();
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue& item : value.toArray())
            list.append(fromJson(item));
        return list;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        if (object.size() == 1 && object.contains(kDataKey) && object.value(kDataKey).isString())
            return QByteArray::fromBase64(object.value(kDataKey).toString().toLatin1());
        if (object.size() == 1 && object.contains(kDateKey) && object.value(kDateKey).isString())
            return QDateTime::fromString(object.value(kDateKey).toString(), Qt::ISODateWithMs);
        QVariantMap map;
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    default:
        return QVariant();
    }
}

std::optional<QVariantMap> parse(const QByteArray& data)
{
    QVariantMap map;
    if (data.trimmed().isEmpty())
        return map;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), fromJson(it.value()));
    return map;
}

QByteArray serialize(const QVariantMap& map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), toJson(it.value()));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool isNumber(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("UserDefaults"));
    return logger;
}

constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

// The file as it is now; none when it is there but cannot be read for now. What can never be read
// as preferences (a link, fifo, folder, garbage, too large) is kept aside first, whole.
std::optional<QVariantMap> readFile(const QString& path)
{
    const QFileInfo info(path);
    const StoreFileRead read =
        readStoreFile(path, kMaxFileBytes, info.completeBaseName() + QStringLiteral(".unreadable.") + info.suffix(),
                      log(), [](const QByteArray& data) { return parse(data).has_value(); });
    if (read.blocked)
        return std::nullopt;
    return read.data ? parse(*read.data).value_or(QVariantMap()) : QVariantMap();
}

// The advisory lock of one save, on "<file>.lock". flock() is dropped with the process, so a lock
// file a kill left behind holds nothing. Another process of ours holds it for the milliseconds of
// one save: the wait is bounded, and the caller decides what a lock still held after it means.
class SaveLock
{
public:
    enum class State { held, busy, unavailable };

    SaveLock(const QString& path, std::chrono::milliseconds wait)
    {
        const QFileInfo info(path);
        QString error;
        m_fd = openOwnFile(path, O_RDWR, 0600,
                           info.completeBaseName() + QStringLiteral(".unusable.") + info.suffix(), log(),
                           &error);
        if (m_fd < 0) {
            log().error(QStringLiteral("%1; saving the preferences without their lock").arg(error));
            return;
        }
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_state = State::held;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            if (waited.elapsed() >= wait.count()) {
                m_state = State::busy;
                break;
            }
            QThread::msleep(1);
        }
        ::close(m_fd);
        m_fd = -1;
    }
    ~SaveLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // drops the lock
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

    State state() const { return m_state; }

private:
    int m_fd = -1;
    State m_state = State::unavailable;
};

// The changes that make the file larger than its reader takes are left out, largest first, each
// named in the log (its value never is). Returns the content to write, or none when even the file
// without them is too large.
std::optional<QByteArray> boundedContent(QVariantMap& merged, const QVariantMap& onDisk,
                                         const QSet<QString>& changed)
{
    QByteArray data = serialize(merged);
    if (data.size() <= kMaxFileBytes)
        return data;
    std::vector<std::pair<qsizetype, QString>> grown;
    for (const QString& key : changed)
        if (merged.contains(key))
            grown.emplace_back(serialize(QVariantMap{{key, merged.value(key)}}).size(), key);
    std::sort(grown.begin(), grown.end(), std::greater<>());
    for (const auto& [size, key] : grown) {
        const auto before = onDisk.constFind(key);
        if (before != onDisk.constEnd())
            merged.insert(key, *before);
        else
            merged.remove(key);
        log().error(QStringLiteral("the preferences would exceed %1 bytes: %2 (%3 bytes) was not saved")
                        .arg(kMaxFileBytes)
                        .arg(key)
                        .arg(size));
        data = serialize(merged);
        if (data.size() <= kMaxFileBytes)
            return data;
    }
    log().error(QStringLiteral("the preferences exceed %1 bytes: not saved").arg(kMaxFileBytes));
    return std::nullopt;
}

} // namespace

UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(paths::configDirectory() + QStringLiteral("/com.kestrelon.app.conf"));
    return defaults;
}

UserDefaults::UserDefaults(const QString& filePath)
    : m_path(QFileInfo(filePath).absoluteFilePath()), m_saver(std::make_unique<QObject>())
{
    // Saved where the application's event loop runs, whichever thread first asked.
    if (QCoreApplication* app = QCoreApplication::instance())
        m_saver->moveToThread(app->thread());
    paths::ensurePrivateDirectory(QFileInfo(m_path).absolutePath());
    m_values = readFile(m_path).value_or(QVariantMap());
}

UserDefaults::~UserDefaults()
{
    bool pending = false;
    {
        std::lock_guard guard(m_mutex);
        pending = !m_changed.isEmpty();
    }
    if (pending)
        save(SaveWait::bounded);
}

QString UserDefaults::filePath() const
{
    return m_path;
}

bool UserDefaults::contains(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::object(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_values.constFind(key);
    if (found != m_values.constEnd())
        return *found;
    return m_registered.value(key);
}

bool UserDefaults::boolForKey(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (isNumber(value))
        return value.toDouble() != 0;
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        return text == u"true" || text == u"yes" || text.toLongLong() != 0;
    }
    return false;
}

qint64 UserDefaults::integerForKey(const QString& key) const
{
    const QVariant value = object(key);
    double d = 0;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    if (isNumber(value))
        d = value.toDouble();
    else if (value.typeId() == QMetaType::QString)
        d = value.toString().trimmed().toDouble();
    // Out-of-range doubles must not reach the integer conversion.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        return 0;
    return qint64(d);
}

double UserDefaults::doubleForKey(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    if (isNumber(value))
        return value.toDouble();
    if (value.typeId() == QMetaType::QString)
        return value.toString().trimmed().toDouble();
    return 0;
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    if (isNumber(value))
        return QString::number(value.toDouble(), 'g', 17);
    return std::nullopt;
}

std::optional<double> UserDefaults::numberForKey(const QString& key) const
{
    const QVariant value = object(key);
    if (isNumber(value))
        return value.toDouble();
    return std::nullopt;
}

std::optional<QByteArray> UserDefaults::dataForKey(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    return std::nullopt;
}

std::optional<QVariantList> UserDefaults::arrayForKey(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList)
        return value.toList();
    return std::nullopt;
}

std::optional<QVariantMap> UserDefaults::dictionaryForKey(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QVariantMap)
        return value.toMap();
    return std::nullopt;
}

QStringList UserDefaults::allKeys() const
{
    std::lock_guard lock(m_mutex);
    return m_values.keys();
}

void UserDefaults::setValue(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        remove(key);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_values.insert(key, value);
    changed(key);
}

void UserDefaults::remove(const QString& key)
{
    std::lock_guard lock(m_mutex);
    // A key and the keys under it, as "group/key" names nest.
    const QString group = key + QLatin1Char('/');
    for (auto it = m_values.begin(); it != m_values.end();) {
        if (it.key() == key || it.key().startsWith(group)) {
            changed(it.key());
            it = m_values.erase(it);
        } else {
            ++it;
        }
    }
    changed(key);
}

void UserDefaults::registerDefaults(const QVariantMap& defaults)
{
    std::lock_guard lock(m_mutex);
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        m_registered.insert(it.key(), it.value());
}

void UserDefaults::sync()
{
    // The thread that saves the changes is the application's: it never waits for another process.
    save(QThread::currentThread() == m_saver->thread() ? SaveWait::never : SaveWait::bounded);
}

// With m_mutex held.
void UserDefaults::changed(const QString& key)
{
    m_changed.insert(key);
    if (m_savePosted)
        return;
    m_savePosted = true;
    QMetaObject::invokeMethod(
        m_saver.get(), [this] { save(SaveWait::never); }, Qt::QueuedConnection);
}

// The file re-read under the lock, this object's changes over it. The lock is taken before the
// store's mutex, so no reader waits behind a save that waits for another process. Without waiting
// (the saving thread's own saves) a lock another process holds is tried again shortly, and only
// one held far longer than any save (a stopped or stuck process) is saved past, with a log line;
// a bounded wait (sync() elsewhere, the destructor) waits longer once, then saves past it.
void UserDefaults::save(SaveWait wait)
{
    bool pending = false;
    {
        std::lock_guard guard(m_mutex);
        m_savePosted = false;
        pending = !m_changed.isEmpty();
    }
    std::optional<SaveLock> lock;
    const QString lockPath = m_path + QStringLiteral(".lock");
    if (pending)
        lock.emplace(lockPath, wait == SaveWait::never ? std::chrono::milliseconds(0) : syncLockWait);
    std::lock_guard guard(m_mutex);
    if (!lock && !m_changed.isEmpty())
        return; // changed since: the save that change posted writes it
    if (lock && lock->state() == SaveLock::State::busy) {
        if (!m_lockBusySince.isValid()) {
            m_lockBusySince.start();
            log().notice(QStringLiteral("%1 is held by another process; saving once it is free").arg(lockPath));
        }
        if (wait == SaveWait::never && m_lockBusySince.elapsed() < lockGiveUp.count()) {
            if (!m_savePosted) {
                m_savePosted = true;
                QTimer::singleShot(lockRetry, m_saver.get(), [this] { save(SaveWait::never); });
            }
            return;
        }
        log().error(
            QStringLiteral("%1 is still held by another process; saving the preferences without it").arg(lockPath));
    }
    m_lockBusySince.invalidate();
    const std::optional<QVariantMap> onDisk = readFile(m_path);
    if (!onDisk)
        return; // there but unreadable for now: never saved over; the changes wait for the next save
    QVariantMap merged = *onDisk;
    for (const QString& key : std::as_const(m_changed)) {
        const auto value = m_values.constFind(key);
        if (value != m_values.constEnd())
            merged.insert(key, *value);
        else
            merged.remove(key);
    }
    if (!m_changed.isEmpty()) {
        // Never a file the next launch would refuse and keep aside, losing every setting.
        const std::optional<QByteArray> data = boundedContent(merged, *onDisk, m_changed);
        if (!data) {
            m_changed.clear();
            m_values = *onDisk;
            return;
        }
        QString error;
        if (!writeFileAtomically(m_path, *data, &error)) {
            log().error(QStringLiteral("cannot save the preferences: %1").arg(error));
            return;
        }
    }
    m_changed.clear();
    m_values = std::move(merged);
}

} // namespace platform
