#pragma once

#include <QSettings>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// The application's preferences (domain com.kestrelon.app): a QSettings file in a JSON
// format that keeps value types (bool, number, text, data, date, list, map), so a value of
// the wrong kind can be told apart from a missing one. Thread-safe.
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

private:
    static QSettings::Format jsonFormat();
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
    QVariantMap m_registered;
};

} // namespace platform
