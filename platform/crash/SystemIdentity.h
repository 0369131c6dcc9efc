#pragma once

#include <QString>

namespace platform::crash {

// What reports say about the machine: the distribution from /etc/os-release and the kernel.
struct SystemIdentity
{
    QString distributionName;    // NAME, e.g. "Debian GNU/Linux"
    QString distributionVersion; // VERSION_ID, e.g. "12"
    QString prettyName;          // PRETTY_NAME, else NAME and VERSION_ID
    QString kernelRelease;       // uname -r

    static SystemIdentity current();
    // The os-release text as the file holds it (tests pass their own).
    static SystemIdentity fromOSRelease(const QByteArray& osRelease, const QString& kernelRelease);
};

} // namespace platform::crash
