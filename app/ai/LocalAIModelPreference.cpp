/*
 * Describes three downloadable language models in one constant table and answers questions about
 * them: names, sizes, location on disk and fit for a given amount of RAM. Lookups by Case go
 * through row(), which indexes that table, while fromRawValue() goes the other way, from a stored
 * string. The raw value is both the saved preference and the name of the model's folder, so the
 * path, usage and delete functions derive from it. The choice itself lives in UserDefaults.
 */
#include "LocalAIModelPreference.h"

#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {

struct Row
{
    const char* rawValue;
    const char* file;
    const char* displayName;
    const char* tagline;
    qint64 bytes;
};

// Rows stand in the order of the Case enumerators, because row() uses the enumerator as the index.
// Changing a rawValue would make a stored choice read as small3B and leave an already downloaded
// folder unfound.
constexpr std::array<Row, 3> kRows{{
    {"qwen-2.5-3b-instruct-q4_k_m", "qwen2.5-3b-instruct-q4_k_m.gguf", "Small (Qwen 2.5 3B)",
     "Fast • lower quality on action items + question detection", 2104932768},
    {"qwen-2.5-7b-instruct-q4_k_m", "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "Medium (Qwen 2.5 7B)",
     "Balanced • closer to cloud quality", 4683074240},
    {"qwen-2.5-14b-instruct-q4_k_m", "Qwen2.5-14B-Instruct-Q4_K_M.gguf", "Large (Qwen 2.5 14B)",
     "Best quality • slower • needs more RAM", 8988110976},
}};

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("LocalAIModelPreference"));

const Row& row(LocalAIModelPreference::Case c)
{
    return kRows[size_t(c)];
}

std::optional<QString> modelFolder(LocalAIModelPreference::Case c)
{
    const auto root = LocalAIModelPreference::storageRoot();
    if (!root)
        return std::nullopt;
    return *root + u'/' + LocalAIModelPreference::rawValue(c);
}

} // namespace

std::optional<LocalAIModelPreference::Case> LocalAIModelPreference::fromRawValue(const QString& rawValue)
{
    for (Case c : allCases)
        if (rawValue == QLatin1String(row(c).rawValue))
            return c;
    return std::nullopt;
}

QString LocalAIModelPreference::rawValue(Case c)
{
    return QString::fromUtf8(row(c).rawValue);
}

QString LocalAIModelPreference::modelFile(Case c)
{
    return QString::fromUtf8(row(c).file);
}

QString LocalAIModelPreference::displayName(Case c)
{
    return QString::fromUtf8(row(c).displayName);
}

QString LocalAIModelPreference::tagline(Case c)
{
    return QString::fromUtf8(row(c).tagline);
}

qint64 LocalAIModelPreference::downloadBytes(Case c)
{
    return row(c).bytes;
}

// Counts in decimal gigabytes: 2104932768 bytes becomes "2.10 GB".
QString LocalAIModelPreference::sizeLabel(Case c)
{
    // Always a decimal point, whatever the user's locale.
    return QString::asprintf("%.2f GB", double(downloadBytes(c)) / 1e9);
}

// Adds a fixed margin of 200 MB, so small3B asks for 2304932768 bytes.
qint64 LocalAIModelPreference::requiredDiskBytes(Case c)
{
    return downloadBytes(c) + 200000000;
}

// An unknown stored value is passed over, not overwritten.
LocalAIModelPreference::Case LocalAIModelPreference::current()
{
    const auto stored = platform::UserDefaults::standard().stringForKey(currentKey);
    if (stored)
        if (const auto c = fromRawValue(*stored))
            return *c;
    return small3B;
}

void LocalAIModelPreference::setCurrent(Case c)
{
    platform::UserDefaults::standard().setValue(currentKey, rawValue(c));
    // Posted after the write, so an observer that calls current() gets the new choice; it is
    // posted even when the choice did not change.
    platform::NotificationCenter::defaultCenter().post(kestrelonLocalAIModelChanged);
}

std::optional<QString> LocalAIModelPreference::storageRoot()
{
    const QString support = platform::paths::applicationSupportDirectory();
    if (support.isEmpty())
        return std::nullopt;
    return support + QStringLiteral("/models");
}

// Builds the path without checking that the file exists.
std::optional<QString> LocalAIModelPreference::expectedPath(Case c)
{
    const auto folder = modelFolder(c);
    if (!folder)
        return std::nullopt;
    return *folder + u'/' + modelFile(c);
}

qint64 LocalAIModelPreference::diskUsageBytes(Case c)
{
    const auto folder = modelFolder(c);
    if (!folder || !QFileInfo::exists(*folder))
        return 0;
    // Without QDir::Hidden the iterator skips dot-files and never descends into dot-folders.
    QDirIterator it(*folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    qint64 sum = 0;
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isFile() follows links, so the explicit symlink test is what keeps a link's target out
        // of the sum.
        if (info.isFile() && !info.isSymLink())
            sum += info.size();
    }
    return sum;
}

bool LocalAIModelPreference::deleteFromDisk(Case c)
{
    const auto folder = modelFolder(c);
    if (!folder)
        return false;
    QDir dir(*folder);
    // A folder that is already gone counts as deleted; false is left for a missing storage root or
    // an incomplete removal.
    if (!QFileInfo::exists(*folder))
        return true;
    if (dir.removeRecursively())
        return true;
    logger.error(QStringLiteral("LocalAIModelPreference: deleteFromDisk(%1) failed — %2")
                     .arg(rawValue(c), QStringLiteral("could not remove every item")));
    return false;
}

QString LocalAIModelPreference::recommendationBadge(Case c, qint64 ram)
{
    if (ram < 1)
        return {};
    const Case recommended = ram < 16384 ? small3B : ram < 24576 ? medium7B : large14B;
    if (recommended == c)
        return QStringLiteral("Recommended for this computer");
    // From a upwards the model simply works; below b it is ruled out. With 20000 MiB, medium7B is
    // recommended, large14B falls between 16384 and 24576 and is tight, and small3B works.
    const qint64 a = c == large14B ? 24576 : 16384;
    const qint64 b = c == large14B ? 16384 : 8192;
    if (ram < b)
        return QStringLiteral("Not enough RAM for this computer");
    if (ram < a)
        return QStringLiteral("Tight on this computer — may swap");
    return QStringLiteral("Works on this computer");
}
