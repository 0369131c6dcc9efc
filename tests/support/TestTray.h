#pragma once

// The system tray of the test desktop: trayer docked at the top right, as ./run gives its
// private desktop. Returns an empty string when it started, else why not.
#include <QProcess>
#include <QStandardPaths>
#include <QString>

inline QString startTestTray(QProcess& tray)
{
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty())
        return QStringLiteral("trayer (the test desktop's system tray) is not installed");
    tray.setProcessChannelMode(QProcess::ForwardedChannels);
    tray.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                        QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                        QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"),
                        QStringLiteral("true"), QStringLiteral("--transparent"), QStringLiteral("false")});
    return tray.waitForStarted() ? QString() : QStringLiteral("trayer did not start: ") + tray.errorString();
}
