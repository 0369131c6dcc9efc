#pragma once

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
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
// the whole is written anew, under an advisory lock on "<file>.lock" that is never waited on for
// more than a moment. What is at that lock's name but is not a regular file of this user is kept
// aside; a lock left behind by a killed process holds nothing and is taken at once.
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

    // How long a save waits for another process's lock before it saves without it.
    static constexpr int lockWaitMilliseconds = 100;

private:
    void changed(const QString& key);
    void saveLocked();

    mutable std::mutex m_mutex;
    QString m_path;
    QVariantMap m_values;   // the file as last read, with this object's changes
    QSet<QString> m_changed; // set or removed since the last save
    bool m_savePosted = false;
    std::unique_ptr<QObject> m_saver; // posts the deferred save to the thread that made this
    QVariantMap m_registered;
};

} // namespace platform
