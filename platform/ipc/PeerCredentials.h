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

    bool isValid() const { return pid > 0; }
    bool isSameUser() const;

    static PeerCredentials of(int socketFd);
};

} // namespace platform
