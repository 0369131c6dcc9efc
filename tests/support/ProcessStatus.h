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

// The processor time a process has used, in milliseconds; -1 when it is gone.
inline qint64 processCpuMs(qint64 pid)
{
    const QList<QByteArray> fields = processStatFields(pid);
    if (fields.size() < 13)
        return -1;
    return (fields[11].toLongLong() + fields[12].toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The descriptors a process holds open.
inline qsizetype processDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}
