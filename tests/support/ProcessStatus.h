#pragma once

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <cstring>
#include <unistd.h>

// What /proc tells of another process, for tests that watch a server under load.

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when the process is gone.
inline qint64 processStatusKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The fields of /proc/PID/stat after the command name: [0] state, [1] parent, [11] user time,
// [12] system time (in clock ticks). Empty when the process is gone.
inline QList<QByteArray> processStatFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2).split(' ');
}

// The sockets a process holds open: a server's listeners and the connections it accepted.
inline qsizetype processSockets(qint64 pid)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    qsizetype sockets = 0;
    for (const QString& fd : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64];
        const ssize_t n =
            ::readlink(QFile::encodeName(folder + u'/' + fd).constData(), target, sizeof target);
        sockets += n > 7 && std::strncmp(target, "socket:", 7) == 0;
    }
    return sockets;
}
