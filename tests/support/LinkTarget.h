#pragma once

#include <QFile>
#include <QString>

#include <unistd.h>

// Where a symbolic link points, as written (a /proc descriptor gives "pipe:[123]" or a path);
// empty when it is no link.
inline QString linkTarget(const QString& link)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buffer, sizeof buffer);
    return n > 0 ? QString::fromLocal8Bit(buffer, int(n)) : QString();
}
