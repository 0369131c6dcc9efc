// Tablecaster: captures the desk-mode window or the whole main display into a shared surface that
// the camera extension sends as its picture. Started on demand when the extension dials its service.
#include "TablecasterService.h"

#include <QCoreApplication>
#include <csignal>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const platform::Logger helperLogger(QStringLiteral("com.kestrelon.app.tablecaster"),
                                        QStringLiteral("main"));
    helperLogger.notice(QStringLiteral("Tablecaster starting pid=%1").arg(::getpid()));
    const DeskModeSentinelConfig sentinelConfig = readDeskModeSentinel(helperLogger);

    CaptureServiceEnvironment environment;
    environment.screen = platform::openScreenBackend();
    auto* service = new TablecasterService(std::move(environment)); // lives until the process exits
    if (!sentinelConfig.enabled) {
        helperLogger.notice(
            QStringLiteral("sentinel disabled — listener-only mode to drain pending dial then exit"));
        service->startListenerOnly();
    } else {
        helperLogger.notice(
            QStringLiteral("sentinel enabled (source=%1) — full startup").arg(sentinelConfig.source));
        service->start(sentinelConfig);
    }
    const int status = app.exec();
    // The service lives on: its queues stop here, not under static teardown.
    platform::SerialQueue::stopAll();
    return status;
}
