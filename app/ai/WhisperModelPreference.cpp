/*
 * Describes three speech models from one fixed table and keeps the user's choice among them in the
 * standard user defaults. A Case is the index of its row. The raw value serves both as the stored
 * choice and as the name of the model's folder under the storage root.
 */
#include "WhisperModelPreference.h"

#include "LocalAIModelPreference.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <filesystem>

namespace {

struct Row
{
    const char* rawValue;
    const char* file;
    const char* displayName;
    const char* tagline;
    qint64 bytes;
};

// The order must match the enum: small is row 0, medium 1, large 2. The raw values are stored on
// users' machines, so changing one makes an earlier choice unknown.
constexpr std::array<Row, 3> kRows{{
    {"whisper-small-en-q5_1", "ggml-small.en-q5_1.bin", "Small", "Fast • good balance", 190098681},
    {"whisper-medium-en-q5_0", "ggml-medium.en-q5_0.bin", "Medium",
     "Slower • better on accents + technical vocabulary", 539225533},
    {"whisper-large-v3-q5_0", "ggml-large-v3-q5_0.bin", "Large", "Slowest • best accuracy", 1081140203},
}};

// There is no range check, so c must be one of the three cases.
const Row& row(WhisperModelPreference::Case c)
{
    return kRows[size_t(c)];
}

} // namespace

std::optional<WhisperModelPreference::Case> WhisperModelPreference::fromRawValue(const QString& rawValue)
{
    for (Case c : allCases)
        if (rawValue == QLatin1String(row(c).rawValue))
            return c;
    return std::nullopt;
}

QString WhisperModelPreference::rawValue(Case c)
{
    return QString::fromUtf8(row(c).rawValue);
}

QString WhisperModelPreference::modelFile(Case c)
{
    return QString::fromUtf8(row(c).file);
}

// The return after the switch covers a value outside the enum.
QString WhisperModelPreference::usageCounter(Case c)
{
    switch (c) {
    case small:
        return QStringLiteral("whisper_model_small");
    case medium:
        return QStringLiteral("whisper_model_medium");
    case large:
        return QStringLiteral("whisper_model_large");
    }
    return QStringLiteral("whisper_model_small");
}

QString WhisperModelPreference::displayName(Case c)
{
    return QString::fromUtf8(row(c).displayName);
}

QString WhisperModelPreference::tagline(Case c)
{
    return QString::fromUtf8(row(c).tagline);
}

qint64 WhisperModelPreference::downloadBytes(Case c)
{
    return row(c).bytes;
}

// Uses decimal units: 190098681 bytes give "190 MB", and 1081140203 give 1081.14 and so "1.08 GB".
QString WhisperModelPreference::sizeLabel(Case c)
{
    const double m = double(downloadBytes(c)) / 1e6;
    return m < 1000 ? QString::asprintf("%.0f MB", m) : QString::asprintf("%.2f GB", m / 1000);
}

// Asks for 200 million bytes beyond the download, so small needs 390098681.
qint64 WhisperModelPreference::requiredDiskBytes(Case c)
{
    return downloadBytes(c) + 200000000;
}

WhisperModelPreference::Case WhisperModelPreference::current()
{
    const auto stored = platform::UserDefaults::standard().stringForKey(currentKey);
    if (stored)
        if (const auto c = fromRawValue(*stored))
            return *c;
    return small;
}

// The value is stored before the notification goes out, so an observer that calls current() gets
// the new model.
void WhisperModelPreference::setCurrent(Case c)
{
    platform::UserDefaults::standard().setValue(currentKey, rawValue(c));
    platform::NotificationCenter::defaultCenter().post(kestrelonWhisperModelChanged);
}

std::optional<QString> WhisperModelPreference::storageRoot()
{
    return LocalAIModelPreference::storageRoot();
}

// Composes root, raw value and file name. It does not look whether the file exists.
std::optional<QString> WhisperModelPreference::expectedPath(Case c)
{
    const auto root = storageRoot();
    if (!root)
        return std::nullopt;
    return *root + u'/' + rawValue(c) + u'/' + modelFile(c);
}

std::optional<qint64> WhisperModelPreference::availableDiskBytes()
{
    const auto root = storageRoot();
    if (!root)
        return std::nullopt;
    QString probe = QDir::cleanPath(*root);
    // Space cannot be measured at a path that does not exist, so this climbs to the nearest folder
    // that does. The root is its own parent, which ends the loop.
    while (!QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).path();
        if (parent == probe || parent.isEmpty())
            break;
        probe = parent;
    }
    std::error_code error;
    // With an error code passed in, a failure gives none instead of an exception.
    const auto space = std::filesystem::space(QFile::encodeName(probe).toStdString(), error);
    if (error)
        return std::nullopt;
    // Counts what an ordinary process may use, which can be less than all free space.
    return qint64(space.available);
}
