#include "CaptureSentinel.h"

#include "SharedProtocol.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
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
    // A folder at the sentinel's name would keep every directive from the service: kept aside.
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("CaptureSentinel"));
    QString error;
    if (!platform::writeStoreFile(QDir(*container).filePath(fileName), bytes,
                                  fileName + QStringLiteral(".unusable"), logger, &error)) {
        logger.error(QStringLiteral("cannot write %1: %2").arg(fileName, error));
        return false;
    }
    return true;
}
