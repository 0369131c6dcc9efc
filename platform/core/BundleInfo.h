#pragma once

#include <QString>
#include <QVariantMap>

namespace platform {

// The installation's information list (share/kestrelon/Info.json, generated when the build is
// configured): "CFBundleShortVersionString", "CFBundleVersion", "CFBundleIdentifier",
// "KestrelonBackendURL", "CrashReporterDSN".
class BundleInfo
{
public:
    static const BundleInfo& main();
    static BundleInfo fromFile(const QString& path);
    // Tests replace what main() returns.
    static void setMainForTesting(const QVariantMap& values);

    explicit BundleInfo(QVariantMap values = {}) : m_values(std::move(values)) {}

    QVariant value(const QString& key) const { return m_values.value(key); }
    QString string(const QString& key) const;
    QString shortVersion() const { return string(QStringLiteral("CFBundleShortVersionString")); }
    QString buildNumber() const { return string(QStringLiteral("CFBundleVersion")); }
    QString bundleIdentifier() const { return string(QStringLiteral("CFBundleIdentifier")); }

private:
    QVariantMap m_values;
};

} // namespace platform
