#include "SocketPath.h"

#include "Server.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("Server"));
} // namespace

bool clearSocketPath(const QString& path, QString* error)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(encoded.constData(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        if (error)
            *error = QStringLiteral("cannot look at %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (S_ISSOCK(st.st_mode)) {
        if (someoneListensOn(path)) {
            if (error)
                *error = QStringLiteral("another process listens on %1").arg(path);
            return false;
        }
        if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
            if (error)
                *error = QStringLiteral("cannot remove the stale socket %1: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }
    // Never removed: it may be the user's, and a link may lead anywhere.
    const QFileInfo info(path);
    QString why;
    const std::optional<QString> kept =
        moveAside(path, info.completeBaseName() + QStringLiteral(".unusable.") + info.suffix(), &why);
    if (!kept) {
        if (error)
            *error = QStringLiteral("%1 is not a socket and could not be kept aside (%2)").arg(path, why);
        return false;
    }
    log.error(QStringLiteral("%1 was not a socket: kept it as %2").arg(path, *kept));
    return true;
}

BoundSocketFile::BoundSocketFile(const QString& path) : m_path(path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        m_device = quint64(st.st_dev);
        m_inode = quint64(st.st_ino);
    }
}

bool BoundSocketFile::isThere() const
{
    if (m_path.isEmpty() || m_inode == 0)
        return false;
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(m_path).constData(), &st) == 0 && quint64(st.st_dev) == m_device &&
           quint64(st.st_ino) == m_inode;
}

void BoundSocketFile::remove() const
{
    if (isThere())
        ::unlink(QFile::encodeName(m_path).constData());
}

} // namespace platform
