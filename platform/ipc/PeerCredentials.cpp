/*
 * Identifies the process behind a Unix socket from the kernel's socket credentials and the links
 * under /proc. PeerCredentials::of() gathers the facts once, and isSameUser() and
 * runsOwnExecutable() judge them later; ownProgramListensAt() goes the other way, from a socket
 * path to a process holding it. The mark Linux adds to the link of a deleted executable is cut off
 * before paths are compared, so a process still matches after an upgrade.
 */
#include "PeerCredentials.h"

#include <QDir>
#include <QFile>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const QString deletedSuffix = QStringLiteral(" (deleted)");

QString executableOf(const QByteArray& pid)
{
    char target[4096];
    const QByteArray link = "/proc/" + pid + "/exe";
    // readlink() adds no terminating zero, so the length comes from n.
    const ssize_t n = ::readlink(link.constData(), target, sizeof(target) - 1);
    return n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QString();
}

QString withoutDeletedMark(QString path)
{
    if (path.endsWith(deletedSuffix))
        path.chop(deletedSuffix.size());
    return path;
}

const QString& ownExecutable()
{
    // Read on first use and kept for the life of the process, an empty result included.
    static const QString own = withoutDeletedMark(executableOf("self"));
    return own;
}

} // namespace

bool PeerCredentials::isSameUser() const
{
    return isValid() && uid == ::geteuid();
}

bool PeerCredentials::runsOwnExecutable() const
{
    // The test for an empty path keeps two unreadable executables from counting as equal.
    return isSameUser() && !executablePath.isEmpty() && executablePath == ownExecutable();
}

PeerCredentials PeerCredentials::of(int socketFd)
{
    PeerCredentials peer;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // On failure the pid stays 0, which isValid() reports as false.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    const QString exe = executableOf(QByteArray::number(cred.pid));
    peer.executablePath = withoutDeletedMark(exe);
    // A replaced binary still runs the old inode; treat it as unknown.
    if (!exe.endsWith(deletedSuffix))
        peer.executable = exe;
    return peer;
}

bool ownProgramListensAt(const QString& path)
{
    // The listening sockets bound at path (flag __SO_ACCEPTCON), by their socket inode.
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QFile::encodeName(path);
    std::set<QByteArray> sockets;
    for (const QByteArray& line : table.read(16 * 1024 * 1024).split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool ok = false;
        // Flags are hexadecimal in field 3, the inode is in field 6 and the path in field 7. Flags
        // 00010000 with inode 4242 give "socket:[4242]", the form of the links in /proc/PID/fd.
        if (fields.size() == 8 && fields[7] == wanted && (fields[3].toUInt(&ok, 16) & 0x10000) && ok)
            sockets.insert("socket:[" + fields[6] + ']');
    }
    if (sockets.empty() || ownExecutable().isEmpty())
        return false;
    const uid_t me = ::geteuid();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toInt(&numeric);
        struct stat owner
        {
        };
        const QByteArray proc = "/proc/" + entry.toLatin1();
        if (!numeric || ::stat(proc.constData(), &owner) != 0 || owner.st_uid != me ||
            withoutDeletedMark(executableOf(entry.toLatin1())) != ownExecutable())
            continue;
        const QByteArray fds = proc + "/fd";
        // Links to sockets lead to no file that exists, and QDir lists such entries only with the
        // System filter.
        for (const QString& fd :
             QDir(QString::fromLatin1(fds)).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64];
            const ssize_t n = ::readlink((fds + '/' + fd.toLatin1()).constData(), target, sizeof(target));
            if (n > 0 && sockets.count(QByteArray(target, int(n))))
                return true;
        }
    }
    return false;
}

} // namespace platform
