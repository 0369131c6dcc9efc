/*
 * Looks up a pid under procRoot and yields its name and executable path; a pid of zero or below,
 * or an unreadable comm file, yields none.
 */
#include "ProcessInfo.h"

#include <QFile>
#include <QFileInfo>

namespace platform {

std::optional<RunningApplication> runningApplication(qint64 pid, const QString& procRoot)
{
    if (pid <= 0)
        return std::nullopt;
    const QString proc = QStringLiteral("%1/%2/").arg(procRoot).arg(pid);
    QFile comm(proc + QStringLiteral("comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return std::nullopt;
    RunningApplication app;
    app.processID = pid;
    app.applicationName = QString::fromUtf8(comm.read(64)).trimmed();
    app.executablePath = QFileInfo(proc + QStringLiteral("exe")).symLinkTarget();
    // The kernel keeps only 15 characters of the name; the executable tells the rest.
    const QString exeName = QFileInfo(app.executablePath).fileName();
    // For example, a comm of "gnome-terminal-" (15 characters) becomes "gnome-terminal-server"
    // when the executable bears that name.
    if (app.applicationName.size() == 15 && exeName.startsWith(app.applicationName))
        app.applicationName = exeName;
    return app;
}

} // namespace platform
