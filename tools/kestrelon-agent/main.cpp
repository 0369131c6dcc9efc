// Stand-in for the agent program: connects to the application's agent socket and writes widget
// configurations there, one per line, again on every reconnection and on an interval.
//
//   BACKEND_URL                   the backend's base address (given by the application; only shown)
//   KESTRELON_AGENT_CONFIG        a file to send: one JSON document (sent as one compact line),
//                                 or anything else, sent byte for byte
//   KESTRELON_AGENT_INTERVAL_MS   how often to send again (default 30000)
#include "SampleConfiguration.h"
#include "SharedProtocol.h"
#include "core/AtomicFile.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "ipc/SocketPath.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>
#include <csignal>
#include <cstdio>

namespace {

void say(const QString& text)
{
    std::fprintf(stderr, "kestrelon-agent: %s\n", qPrintable(text));
}

std::optional<QByteArray> payload()
{
    const QString path = qEnvironmentVariable("KESTRELON_AGENT_CONFIG");
    if (path.isEmpty())
        return QJsonDocument(sampleConfiguration(QDateTime::currentDateTimeUtc()))
                   .toJson(QJsonDocument::Compact) +
               '\n';
    QString error;
    const auto bytes = platform::readFileLimited(path, 64 * 1024 * 1024, &error);
    if (!bytes) {
        say(QStringLiteral("cannot read %1: %2").arg(path, error));
        return std::nullopt;
    }
    if (const auto document = platform::parseJson(*bytes))
        return document->toJson(QJsonDocument::Compact) + '\n';
    return *bytes;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A write racing the application's restart must end in a reconnection, not in SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    say(QStringLiteral("backend %1").arg(qEnvironmentVariable("BACKEND_URL", QStringLiteral("(none)"))));

    const auto data = payload();
    if (!data)
        return 1;
    // The application listens in the group container, or in the private runtime folder when the
    // container is unusable or its path is too long for a socket address; try both in turn.
    QStringList candidates;
    if (const auto container = kestrelonAppGroupContainerURL()) {
        const QString path = *container + QLatin1Char('/') + QString::fromLatin1(kestrelonSocketFileName);
        if (platform::fitsSocketPath(path, platform::maxQtClientSocketPathBytes))
            candidates << path;
    }
    candidates << platform::paths::runtimeDirectory() + QLatin1Char('/') +
                      QString::fromLatin1(kestrelonFallbackSocketFileName);
    qsizetype next = 0;
    QString socketPath = candidates.front();

    QLocalSocket socket;
    QTimer retry;
    retry.setSingleShot(true);
    retry.setInterval(200);
    bool reportedWaiting = false;

    const auto send = [&] {
        if (socket.state() != QLocalSocket::ConnectedState)
            return;
        socket.write(*data);
        socket.flush();
    };
    const auto dial = [&] {
        socketPath = candidates.at(next);
        next = (next + 1) % candidates.size();
        socket.connectToServer(socketPath);
    };
    QObject::connect(&retry, &QTimer::timeout, dial);
    QObject::connect(&socket, &QLocalSocket::connected, [&] {
        say(QStringLiteral("connected to %1").arg(socketPath));
        reportedWaiting = false;
        send();
    });
    QObject::connect(&socket, &QLocalSocket::disconnected, [&] {
        say(QStringLiteral("disconnected"));
        retry.start();
    });
    QObject::connect(&socket, &QLocalSocket::errorOccurred, [&](QLocalSocket::LocalSocketError) {
        if (socket.state() == QLocalSocket::ConnectedState)
            return;
        if (!reportedWaiting) {
            say(QStringLiteral("waiting for %1 (%2)")
                    .arg(candidates.join(QStringLiteral(" or ")), socket.errorString()));
            reportedWaiting = true;
        }
        socket.abort();
        retry.start();
    });
    // The application never writes; anything read is dropped.
    QObject::connect(&socket, &QLocalSocket::readyRead, [&] { socket.readAll(); });

    QTimer again;
    again.setInterval(qEnvironmentVariableIntValue("KESTRELON_AGENT_INTERVAL_MS") > 0
                          ? qEnvironmentVariableIntValue("KESTRELON_AGENT_INTERVAL_MS")
                          : 30000);
    QObject::connect(&again, &QTimer::timeout, send);
    again.start();

    dial();
    return app.exec();
}
