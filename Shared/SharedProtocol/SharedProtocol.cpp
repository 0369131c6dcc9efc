/*
 * Works out the path of the shared container folder, refusing an existing entry that is not
 * private.
 */
#include "SharedProtocol.h"

#include "core/Paths.h"

#include <QFileInfo>

std::optional<QString> kestrelonAppGroupContainerURL()
{
    const QString dataHome = platform::paths::dataHome();
    if (dataHome.isEmpty() || dataHome == u"/")
        return std::nullopt;
    const QString path = platform::paths::appGroupContainerDirectory(QString::fromLatin1(kestrelonAppGroupID));
    const QFileInfo info(path);
    // exists() follows links, so isSymLink() is what catches a dangling one.
    if ((info.exists() || info.isSymLink()) && !platform::paths::isPrivateDirectory(path))
        return std::nullopt;
    return path;
}
