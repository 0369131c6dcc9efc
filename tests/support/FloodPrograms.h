#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

// The socket-flood peer as count programs of their own: copies under other names in folder. The
// model processes count a client per program (its executable), so floods meant to come from
// several programs must run several executables.
inline QStringList floodPrograms(const QString& floodPeer, const QString& folder, int count)
{
    QStringList programs;
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        const QString copy = folder + QStringLiteral("/socket-flood-%1").arg(i);
        if (!QFile::exists(copy) && !QFile::copy(floodPeer, copy))
            return {};
        programs << copy;
    }
    return programs;
}
