#include "AppDelegate.h"
#include "core/DetachedWork.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM (logout, systemd), SIGINT and SIGHUP end the run loop, so shut-down runs as usual.
// Installed before anything else: a signal that arrives while launching waits in the pipe.
void catchTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

void quitOnTerminationSignals(QCoreApplication& app)
{
    if (g_signalPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
}

} // namespace

int main(int argc, char** argv)
{
    catchTerminationSignals();
    std::fputs("[Kestrelon] Starting\u2026\n", stdout);
    std::fflush(stdout);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrelon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrelon"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrelon"));
    quitOnTerminationSignals(app);

    int status = 0;
    {
        AppDelegate delegate;
        AppDelegate::install(&delegate);
        QStringList urls;
        for (const QString& argument : QCoreApplication::arguments().mid(1)) {
            if (argument.startsWith(QLatin1String("--open=")))
                delegate.setLaunchWindow(argument.mid(7));
            else if (!argument.startsWith(u'-'))
                urls << argument;
        }
        delegate.setLaunchURLs(urls);
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                         &AppDelegate::applicationWillTerminate);
        QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
        status = app.exec();
    }
    // Process-wide services live until exit: their queues and background calls end here, not
    // under static teardown.
    return platform::finishProcess(status);
}
