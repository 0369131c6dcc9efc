#pragma once

#include <QString>
#include <QStringList>

// How "Quit and Relaunch" starts the application again once this process has gone.
struct DiagnosticRelaunchCommand
{
    QString program;
    QStringList arguments;

    // A shell that waits until pid has exited, 0.3 s more, then runs program. The id and the
    // program travel as positional arguments, never inside the script.
    static DiagnosticRelaunchCommand forProcess(qint64 pid, const QString& program);
};
