#include "CameraProvider.h"
#include "CrashReportingConfig.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char c = 1;
    (void)::write(signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    // Headless: widgets are drawn into frames, never onto a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const platform::Logger log(QStringLiteral("com.kestrelon.app.cameraextension"), QStringLiteral("main"));
    // Crashes of this run are sent by the extension's reporter once the user has opted in.
    CrashReportingConfig::installCrashHandlers(CrashReportingConfig::Target::extension);

    // A clean exit on SIGTERM/SIGINT removes the device's socket.
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe);
    QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);
    std::signal(SIGPIPE, SIG_IGN);

    // Held for the life of the process.
    auto provider = std::make_unique<CameraProvider>();
    QString error;
    if (!provider->provider().startService(&error)) {
        log.fault(QStringLiteral("cannot publish the camera: %1").arg(error));
        platform::SerialQueue::stopAll();
        return 1;
    }
    log.notice(QStringLiteral("published \"kestrelon Virtual Camera\""));
    app.exec();
    // Tearing down stops the camera, whose objects live on the main thread: keep serving it.
    QEventLoop serving;
    std::thread teardown([&] {
        provider.reset();
        QMetaObject::invokeMethod(&serving, &QEventLoop::quit, Qt::QueuedConnection);
    });
    serving.exec();
    teardown.join();
    // Queues of process-wide objects stop before main returns, so none runs under static teardown.
    platform::SerialQueue::stopAll();
    return 0;
}
