#pragma once

#include <QString>
#include <sys/types.h>

namespace platform {

// Who is at the other end of a Unix socket, as the kernel reports it (SO_PEERCRED) plus the
// executable the process runs (/proc/PID/exe) in place of a code-signature check.
struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    QString executable; // empty when it could not be read
    // Where the peer's executable lies, also when that file has been replaced since the peer
    // started (an upgrade): empty only when it could not be read.
    QString executablePath;

    bool isValid() const { return pid > 0; }
    bool isSameUser() const;
    // Same user, running the executable this process runs (or the file an upgrade replaced at
    // its path): another instance or copy of this program.
    bool runsOwnExecutable() const;

    static PeerCredentials of(int socketFd);
};

// Whether a process of this user running this program's executable holds a socket listening at
// path (bound there): how a listener whose queue is full, which no connection reaches to ask, is
// still known as one of ours.
bool ownProgramListensAt(const QString& path);

} // namespace platform
