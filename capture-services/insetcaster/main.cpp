// Insetcaster: captures the picture-in-picture window or screen region into a shared surface and
// hands it to the camera extension. Started on demand when the extension dials its service.
#include "InsetcasterService.h"

#include <QCoreApplication>
#include <csignal>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const platform::Logger helperLogger(QStringLiteral("com.kestrelon.app.insetcaster"),
                                        QStringLiteral("main"));
    helperLogger.notice(QStringLiteral("Insetcaster starting pid=%1").arg(::getpid()));
    const PiPSentinelConfig sentinelConfig = readPiPSentinel(helperLogger);

    CaptureServiceEnvironment environment;
    environment.screen = platform::openScreenBackend();
    auto* service = new InsetcasterService(std::move(environment)); // lives until the process exits
    if (!sentinelConfig.enabled) {
        helperLogger.notice(
            QStringLiteral("sentinel disabled — listener-only mode to drain pending dial then exit"));
        service->startListenerOnly();
    } else {
        helperLogger.notice(QStringLiteral("sentinel enabled (window_id=%1) — full startup")
                                .arg(sentinelConfig.windowID ? QString::number(*sentinelConfig.windowID)
                                                             : QStringLiteral("none (test pattern)")));
        service->startFull(sentinelConfig);
    }
    const int status = app.exec();
    // The service lives on: its queues stop here, not under static teardown.
    platform::SerialQueue::stopAll();
    return status;
}
