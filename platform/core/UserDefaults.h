#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// The application's preferences (domain com.kestrelon.app): a JSON file that keeps value types
// (bool, number, text, data, date, list, map), so a value of the wrong kind can be told apart
// from a missing one. Thread-safe.
//
// Changes are saved soon after on the thread that made the object (when its event loop runs), at
// sync() and at destruction: the file is re-read, this object's changes are applied over it and
// the whole is written anew, under an advisory lock on "<file>.lock", so another process's keys
// are kept. What is at that lock's name but is not a regular file of this user is kept aside; a
// lock left behind by a killed process holds nothing and is taken at once. The file never grows
// past what its reader takes (16 MiB): a change that would is left out and logged.
//
// Typed getters follow the usual defaults semantics: a missing key, or a value that cannot
// be read as the type, gives the registered default or else false / 0 / none.
class UserDefaults
{
public:
    static UserDefaults& standard(); // $XDG_CONFIG_HOME/kestrelon/com.kestrelon.app.conf
    explicit UserDefaults(const QString& filePath);

    QString filePath() const;

    bool contains(const QString& key) const; // stored value present (registered defaults ignored)
    QVariant object(const QString& key) const; // stored value, else registered default, else invalid
    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    std::optional<QString> stringForKey(const QString& key) const; // text, or a number as text
    std::optional<double> numberForKey(const QString& key) const;  // only a stored number
    std::optional<QByteArray> dataForKey(const QString& key) const;
    std::optional<QVariantList> arrayForKey(const QString& key) const;
    std::optional<QVariantMap> dictionaryForKey(const QString& key) const;
    QStringList allKeys() const;

    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void registerDefaults(const QVariantMap& defaults);
    void sync();

    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // Another process's save holds the lock for milliseconds. The thread that saves the changes
    // (the application's main thread) never waits for it: a save posted by a change, or sync() on
    // that thread, tries the lock once and, while another process holds it, again every lockRetry;
    // one still refused after lockGiveUp saves without the lock. sync() on other threads and the
    // destructor wait up to syncLockWait, then save without it. None of these waits holds the
    // store's mutex.
    static constexpr std::chrono::milliseconds lockRetry{100};
    static constexpr std::chrono::milliseconds lockGiveUp{10000};
    static constexpr std::chrono::milliseconds syncLockWait{1000};

private:
    enum class SaveWait { never, bounded };
    void changed(const QString& key);
    void save(SaveWait wait);

    mutable std::mutex m_mutex;
    QString m_path;
    QVariantMap m_values;   // the file as last read, with this object's changes
    QSet<QString> m_changed; // set or removed since the last save
    bool m_savePosted = false;
    QElapsedTimer m_lockBusySince;    // valid while saves find the lock held by another process
    std::unique_ptr<QObject> m_saver; // posts the deferred save to the thread that made this
    QVariantMap m_registered;
};

} // namespace platform
