// Runs one registered system extension of this user and keeps it running:
//   kestrelon-extension-supervisor IDENTIFIER          (what activation and the autostart entry start)
//   kestrelon-extension-supervisor --stop IDENTIFIER   (stops the running one, e.g. from ./run)
#include "services/SystemExtensionSupervisor.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler writes to [1] and the event loop watches [0]; both stay -1 until main() makes
// the pair.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls are not allowed, so it only writes one byte, which
// write() may do there. The notifier in main() turns that byte into a normal quit.
void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const auto dirs = platform::SystemExtensionDirectories::standard();
    if (arguments.size() == 2 && arguments.at(0) == QLatin1String("--stop"))
        return platform::systemextensions::stopService(arguments.at(1), dirs) ? 0 : 1;
    // A lone argument with a leading dash is refused, so "--stop" without an identifier prints the
    // usage instead of being supervised.
    if (arguments.size() != 1 || arguments.at(0).startsWith(u'-')) {
        std::fputs("usage: kestrelon-extension-supervisor [--stop] IDENTIFIER\n", stderr);
        return 64;
    }

    // Made before the handlers are installed, because a signal would otherwise write to -1.
    // SOCK_CLOEXEC keeps both ends out of programs executed from here.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    QSocketNotifier terminate(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action
    {
    };
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);

    platform::SystemExtensionSupervisor supervisor(arguments.at(0), dirs);
    QObject::connect(&supervisor, &platform::SystemExtensionSupervisor::finished, &app,
                     &QCoreApplication::quit);
    QString error;
    if (!supervisor.start(&error)) {
        std::fprintf(stderr, "kestrelon-extension-supervisor: %s\n", qPrintable(error));
        return 1;
    }
    app.exec();
    // Reached after a signal as well as after finished, since both only end the event loop.
    supervisor.stop();
    return 0;
}
