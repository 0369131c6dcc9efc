#include "CaptureSentinel.h"

#include "SharedProtocol.h"
#include "core/AtomicFile.h"
#include "core/Paths.h"

#include <QDir>
#include <QJsonDocument>

std::optional<QString> captureSentinelPath(const QString& fileName)
{
    const std::optional<QString> container = kestrelonAppGroupContainerURL();
    if (!container)
        return std::nullopt;
    return QDir(*container).filePath(fileName);
}

bool writeCaptureSentinel(const QString& fileName, const QJsonObject& object)
{
    const std::optional<QString> container = kestrelonAppGroupContainerURL();
    if (!container)
        return false;
    // The container decides what a screen-capture process records: it must be ours alone.
    if (!platform::paths::ensurePrivateDirectory(*container))
        return false;
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return platform::writeFileAtomically(QDir(*container).filePath(fileName), bytes);
}
