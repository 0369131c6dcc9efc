#include "AppDelegate.h"
#include "CommandLine.h"
#include "core/DetachedWork.h"

#include <QApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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
    // Read before anything starts: a mistyped option or --help must not launch the application
    // (login items, the camera), and needs no display.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = CommandLine::parse(arguments);
    const QString program = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "kestrelon")).fileName();
    switch (commandLine.action) {
    case CommandLine::Action::help:
        std::fputs(qPrintable(CommandLine::helpText(program)), stdout);
        return 0;
    case CommandLine::Action::usageError:
        std::fprintf(stderr, "kestrelon: %s\n%s\n", qPrintable(commandLine.error),
                     qPrintable(CommandLine::usageLine(program)));
        return CommandLine::usageErrorStatus;
    case CommandLine::Action::run:
        break;
    }

    catchTerminationSignals();
    std::fputs("[Kestrelon] Starting\u2026\n", stdout);
    std::fflush(stdout);

    // Given to Qt as -platform, not through the environment: the programs we start choose their own.
    std::vector<char*> qtArguments(argv, argv + argc);
    QByteArray platform =
        commandLine.platformToUse(qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"))
            .toLatin1();
    char platformOption[] = "-platform";
    if (!platform.isEmpty())
        qtArguments.insert(qtArguments.begin() + std::min(argc, 1), {platformOption, platform.data()});
    qtArguments.push_back(nullptr);
    int qtArgumentCount = int(qtArguments.size()) - 1;

    QApplication app(qtArgumentCount, qtArguments.data());
    QApplication::setApplicationName(QStringLiteral("kestrelon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrelon"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrelon"));
    quitOnTerminationSignals(app);

    int status = 0;
    {
        AppDelegate delegate;
        if (!commandLine.window.isEmpty())
            delegate.setLaunchWindow(commandLine.window);
        delegate.setLaunchURLs(commandLine.urls);
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                         &AppDelegate::applicationWillTerminate);
        QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
        status = app.exec();
    }
    // Process-wide services live until exit: their queues and background calls end here, not
    // under static teardown.
    return platform::finishProcess(status);
}
