/*
 * Keeps one conversation per widget as a JSON file in a private folder of the shared container.
 * save() writes the whole history, load() reads it back strictly, and both find the file through
 * fileURL(). A history that cannot be read or decoded is moved aside and load() returns empty; if
 * even the move fails, its path enters blockedPaths, a set shared behind a mutex, and save() then
 * refuses to write there. Call load() before save() for a widget, since it is load() that detects
 * an unreadable file.
 */
#include "AIPromptStore.h"

#include "SharedProtocol.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <mutex>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("AIPromptStore"));
    return log;
}

constexpr qint64 kMaximumFileBytes = 64 * 1024 * 1024;

// Histories that could be neither read nor kept aside: never saved over.
std::mutex blockedMutex;
QSet<QString> blockedPaths;

// Thrown while reading and caught in load(), so malformed fields and failed reads end in one
// place. The description is logged, so it names keys and must not quote message text.
struct DecodeError
{
    QString description;
};

QString requiredString(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        throw DecodeError{QStringLiteral("key \"%1\" missing or not a string").arg(key)};
    return v.toString();
}

// Missing and null both mean absent; another type, such as a number, is an error rather than
// nullopt, so damaged data is not silently dropped.
std::optional<QString> optionalString(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw DecodeError{QStringLiteral("key \"%1\" is not a string").arg(key)};
    return v.toString();
}

// All or nothing: a single bad message throws and the whole history counts as unreadable, so
// load() never returns part of a conversation that the next save would then make permanent.
std::vector<AIMessage> decode(const QByteArray& data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw DecodeError{parseError.errorString()};
    if (!document.isObject())
        throw DecodeError{QStringLiteral("not a JSON object")};
    const QJsonObject root = document.object();
    const QJsonValue version = root.value(QStringLiteral("version"));
    // toInteger() yields 0 for a number with a fraction, so 1.5 compares unequal to 0 and is
    // refused while 1 passes. Which integer it is does not matter here.
    if (!version.isDouble() || version.toDouble() != double(version.toInteger()))
        throw DecodeError{QStringLiteral("key \"version\" missing or not an integer")};
    requiredString(root, QStringLiteral("widget_id"));
    const QJsonValue turns = root.value(QStringLiteral("messages"));
    if (!turns.isArray())
        throw DecodeError{QStringLiteral("key \"messages\" missing or not an array")};
    std::vector<AIMessage> messages;
    for (const QJsonValue& turn : turns.toArray()) {
        if (!turn.isObject())
            throw DecodeError{QStringLiteral("a message is not an object")};
        const QJsonObject o = turn.toObject();
        messages.push_back({requiredString(o, QStringLiteral("role")),
                            requiredString(o, QStringLiteral("text")),
                            optionalString(o, QStringLiteral("display_header")),
                            optionalString(o, QStringLiteral("engine_source"))});
    }
    return messages;
}

} // namespace

namespace AIPromptStore {

// Maps the ID to a single file name: characters outside the allowed set become underscores, so
// "a/b" gives a_b.json in this folder instead of a path into a subfolder.
std::optional<QString> fileURL(const QString& widgetID)
{
    const std::optional<QString> container = kestrelonAppGroupContainerURL();
    if (!container) {
        logger().error(QStringLiteral("Group container not found — entitlement issue?"));
        return std::nullopt;
    }
    // Histories hold transcripts: the folder is private (0700); a failure shows at the write.
    const QString folder = *container + QStringLiteral("/ai-prompt-history");
    platform::paths::ensurePrivateDirectory(folder);
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
    QString name = widgetID;
    name.replace(unsafe, QStringLiteral("_"));
    // "." and ".." would name the folder itself or its parent.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        name.replace(QLatin1Char('.'), QLatin1Char('_'));
    return folder + QLatin1Char('/') + name + QStringLiteral(".json");
}

void save(const QString& widgetID, const std::vector<AIMessage>& messages)
{
    const std::optional<QString> path = fileURL(widgetID);
    if (!path)
        return;
    QJsonArray turns;
    for (const AIMessage& m : messages) {
        QJsonObject o{{QStringLiteral("role"), m.role}, {QStringLiteral("text"), m.text}};
        if (m.displayHeader)
            o.insert(QStringLiteral("display_header"), *m.displayHeader);
        if (m.engineSource)
            o.insert(QStringLiteral("engine_source"), *m.engineSource);
        turns.append(o);
    }
    const QJsonObject root{{QStringLiteral("version"), 1},
                           {QStringLiteral("widget_id"), widgetID},
                           {QStringLiteral("messages"), turns}};
    {
        std::lock_guard lock(blockedMutex);
        if (blockedPaths.contains(*path)) {
            logger().error(
                QStringLiteral("Save refused for %1: its stored history could not be read").arg(widgetID));
            return;
        }
    }
    QString error;
    const QFileInfo folder(QFileInfo(*path).path());
    // The folder check runs first and, if it fails, short-circuits the write, so no transcript
    // lands in a folder that is not private. Either failure reports through the same error string.
    if (!platform::paths::isPrivateDirectory(folder.filePath(), &error) ||
        !platform::writeFileAtomically(*path, QJsonDocument(root).toJson(QJsonDocument::Compact), &error))
        logger().error(QStringLiteral("Save failed for %1: %2").arg(widgetID, error));
}

std::vector<AIMessage> load(const QString& widgetID)
{
    const std::optional<QString> path = fileURL(widgetID);
    if (!path)
        return {};
    platform::removeStaleTemporaryFiles(QFileInfo(*path).path());
    const QFileInfo info(*path);
    // exists() follows links, so a dangling symbolic link looks missing. isSymLink() sends it on
    // to the read, which fails and leads to the move aside, instead of taking it for an empty
    // history.
    if (!info.exists() && !info.isSymLink())
        return {};
    try {
        QString error;
        const std::optional<QByteArray> data = platform::readFileLimited(*path, kMaximumFileBytes, &error);
        if (!data)
            throw DecodeError{error};
        std::vector<AIMessage> messages = decode(*data);
        logger().notice(
            QStringLiteral("Loaded %1 messages for widget %2").arg(messages.size()).arg(widgetID));
        return messages;
    } catch (const DecodeError& e) {
        logger().error(QStringLiteral("Load failed for %1: %2").arg(widgetID, e.description));
        // The next save would replace it: keep the file as it is beside it.
        QString error;
        // completeBaseName() drops the last suffix only, so for notes.v2.json the name asked for
        // is notes.v2.unreadable.json.
        const std::optional<QString> aside =
            platform::moveAside(*path, info.completeBaseName() + QStringLiteral(".unreadable.json"), &error);
        std::lock_guard lock(blockedMutex);
        if (aside) {
            // With the old file out of the way, saving to this path is allowed again.
            blockedPaths.remove(*path);
            logger().error(QStringLiteral("Kept the unreadable history of %1 as %2").arg(widgetID, *aside));
        } else {
            blockedPaths.insert(*path);
            logger().error(
                QStringLiteral("Could not keep the unreadable history of %1 aside: %2").arg(widgetID, error));
        }
        return {};
    }
}

// Removes the widget's file, then sweeps stale temporaries; the sweep is given the folder, so it
// is not limited to this widget.
void clear(const QString& widgetID)
{
    const std::optional<QString> path = fileURL(widgetID);
    if (!path)
        return;
    QFile::remove(*path);
    platform::removeStaleTemporaryFiles(QFileInfo(*path).path());
    logger().notice(QStringLiteral("Cleared history for widget %1").arg(widgetID));
}

} // namespace AIPromptStore
