/*
 * Turns a JSON file into a map of values and keeps one such map for the whole process, loaded
 * under a mutex when main() is first called; a file that can't be read or parsed gives an empty
 * map.
 */
#include "BundleInfo.h"

#include "AtomicFile.h"
#include "Paths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>
#include <optional>

namespace platform {

static std::mutex g_mutex;
static std::optional<BundleInfo> g_main;

BundleInfo BundleInfo::fromFile(const QString& path)
{
    const auto data = readFileLimited(path, 1 << 20);
    if (!data)
        return BundleInfo();
    const QJsonDocument document = QJsonDocument::fromJson(*data);
    return BundleInfo(document.object().toVariantMap());
}

const BundleInfo& BundleInfo::main()
{
    std::lock_guard lock(g_mutex);
    if (!g_main)
        g_main = fromFile(paths::shareDirectory() + QStringLiteral("/Info.json"));
    return *g_main;
}

void BundleInfo::setMainForTesting(const QVariantMap& values)
{
    std::lock_guard lock(g_mutex);
    // Assigns into the same object, so references that main() gave out earlier stay valid and show
    // the new values.
    g_main = BundleInfo(values);
}

QString BundleInfo::string(const QString& key) const
{
    const QVariant v = m_values.value(key);
    // Only real JSON strings pass: a number 12 gives an empty string, not "12".
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

} // namespace platform
