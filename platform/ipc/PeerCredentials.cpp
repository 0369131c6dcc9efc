#include "PeerCredentials.h"

#include <QFile>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

bool PeerCredentials::isSameUser() const
{
    return isValid() && uid == ::geteuid();
}

PeerCredentials PeerCredentials::of(int socketFd)
{
    PeerCredentials peer;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    char target[4096];
    const QByteArray link = "/proc/" + QByteArray::number(cred.pid) + "/exe";
    const ssize_t n = ::readlink(link.constData(), target, sizeof(target) - 1);
    if (n > 0) {
        QString exe = QFile::decodeName(QByteArray(target, int(n)));
        // A replaced binary still runs the old inode; treat it as unknown.
        if (!exe.endsWith(QStringLiteral(" (deleted)")))
            peer.executable = exe;
    }
    return peer;
}

} // namespace platform
