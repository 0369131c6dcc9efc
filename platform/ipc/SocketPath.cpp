/*
 * Frees a socket name for a listener to bind, or moves an already bound socket onto it. Both
 * routes first classify what stands at the path, using lstat and, for a socket, a probe of its
 * listener, then act on that one verdict by removing, keeping aside or refusing. BoundSocketFile
 * records the device and inode of a bound file, so that a listener can later tell its own file
 * from one that replaced it at the same path.
 */
#include "SocketPath.h"

#include "Server.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("Server"));

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString asideName(const QString& path)
{
    // Splits at the last dot: agent.sock becomes agent.unusable.sock, and a.b.sock becomes
    // a.b.unusable.sock.
    const QFileInfo info(path);
    return info.completeBaseName() + QStringLiteral(".unusable.") + info.suffix();
}

// A socket kept aside earlier at the first kept-aside name: a new one may take its place.
bool asideIsSocket(const QString& path)
{
    struct stat st
    {
    };
    const QString aside = QFileInfo(path).absoluteDir().filePath(asideName(path));
    return ::lstat(QFile::encodeName(aside).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// What is at path, kept aside and logged; none with the reason in error.
std::optional<QString> keepAside(const QString& path, bool socket, const QString& what, QString* error)
{
    QString why;
    std::optional<QString> kept;
    if (socket && asideIsSocket(path)) {
        const QString aside = QFileInfo(path).absoluteDir().filePath(asideName(path));
        // The rename replaces the earlier kept socket in one step. A process listening on the
        // moved socket goes on and can be reached under the new name.
        if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0)
            kept = aside;
        else
            why = systemError();
    } else {
        // Never over an earlier kept file: it may be the user's, and a link may lead anywhere.
        kept = moveAside(path, asideName(path), &why);
    }
    if (!kept) {
        if (error)
            *error = QStringLiteral("%1 (%2) could not be kept aside (%3)").arg(path, what, why);
        return std::nullopt;
    }
    log.error(QStringLiteral("%1 was %2: kept it as %3").arg(path, what, *kept));
    return kept;
}

enum class Found { nothing, deadSocket, ownListener, stranger, unknownListener, other, unreadable };

// The results nothing and deadSocket set no text; stranger and other fill what, for the log line;
// the remaining ones fill error, when given, and make both callers give up.
Found lookAt(const QString& path, const OwnListenerCheck& isOwn, QString* what, QString* error)
{
    struct stat st
    {
    };
    // lstat judges a link itself, so a link at the name counts as other even when it leads to a
    // socket.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        // Only ENOENT shows the name to be free; a failure such as EACCES says nothing about it.
        if (errno == ENOENT)
            return Found::nothing;
        if (error)
            *error = QStringLiteral("cannot look at %1: %2").arg(path, systemError());
        return Found::unreadable;
    }
    if (!S_ISSOCK(st.st_mode)) {
        *what = QStringLiteral("not a socket");
        return Found::other;
    }
    const std::optional<PeerCredentials> listener = listenerAt(path);
    if (!listener)
        return Found::deadSocket;
    // One that cannot be asked (its queue is full) is not taken for a stranger.
    if (!isOwn || !listener->isValid() || isOwn(*listener)) {
        if (error)
            *error = QStringLiteral("another process listens on %1").arg(path);
        // Without isOwn, a listener with valid credentials ends here as ownListener too, so
        // nothing live is moved. Validity is tested before isOwn is called, so the check never
        // judges invalid credentials.
        return listener->isValid() ? Found::ownListener : Found::unknownListener;
    }
    *what = QStringLiteral("the socket of another program (pid %1, %2)")
                .arg(listener->pid)
                .arg(listener->executablePath.isEmpty() ? QStringLiteral("unknown executable")
                                                        : listener->executablePath);
    return Found::stranger;
}

} // namespace

bool clearSocketPath(const QString& path, QString* error, const OwnListenerCheck& isOwn)
{
    QString what;
    switch (lookAt(path, isOwn, &what, error)) {
    case Found::nothing:
        return true;
    case Found::deadSocket:
        // ENOENT means the file went in between, which leaves the name just as free.
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
            if (error)
                *error = QStringLiteral("cannot remove the stale socket %1: %2").arg(path, systemError());
            return false;
        }
        return true;
    case Found::stranger:
        return keepAside(path, true, what, error).has_value();
    case Found::other:
        return keepAside(path, false, what, error).has_value();
    case Found::ownListener:
    case Found::unknownListener:
    case Found::unreadable:
        return false;
    }
    return false;
}

bool moveSocketInto(const QString& boundPath, const QString& path, const OwnListenerCheck& isOwn,
                    QString* error)
{
    const QByteArray from = QFile::encodeName(boundPath);
    const QByteArray to = QFile::encodeName(path);
    QString what;
    switch (lookAt(path, isOwn, &what, error)) {
    case Found::nothing:
    case Found::deadSocket:
        // No unlink for a dead socket: the rename below replaces it.
        break;
    case Found::stranger: {
        // A second name for its socket first, so that the name never lacks one.
        const QString aside = QFileInfo(path).absoluteDir().filePath(asideName(path));
        // link() fails on an existing name, so an earlier kept socket goes first. Anything else
        // there stays; link() then fails and keepAside takes over.
        if (asideIsSocket(path))
            ::unlink(QFile::encodeName(aside).constData());
        if (::link(to.constData(), QFile::encodeName(aside).constData()) == 0)
            log.error(QStringLiteral("%1 was %2: kept it as %3").arg(path, what, aside));
        else if (!keepAside(path, true, what, error))
            return false;
        break;
    }
    case Found::other:
        if (!keepAside(path, false, what, error))
            return false;
        break;
    case Found::ownListener:
    case Found::unknownListener:
    case Found::unreadable:
        return false;
    }
    // Both names are in one folder, so the rename stays on one file system and replaces a socket
    // still at path in a single step.
    if (::rename(from.constData(), to.constData()) != 0) {
        if (error)
            *error = QStringLiteral("cannot put the socket at %1: %2").arg(path, systemError());
        return false;
    }
    return true;
}

BoundSocketFile::BoundSocketFile(const QString& path) : m_path(path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        // When lstat fails the inode stays 0, which isThere() takes as no file, so remove() then
        // deletes nothing.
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
    // Inode numbers repeat across file systems, hence the device too. If this file was inode 41
    // and another listener has since bound inode 52 at the path, the result is false and remove()
    // leaves that file.
    return ::lstat(QFile::encodeName(m_path).constData(), &st) == 0 && quint64(st.st_dev) == m_device &&
           quint64(st.st_ino) == m_inode;
}

void BoundSocketFile::remove() const
{
    if (isThere())
        ::unlink(QFile::encodeName(m_path).constData());
}

} // namespace platform
