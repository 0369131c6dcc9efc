// A scripted capture service. Arguments:
//   --protocol pip|deskmode      which surface protocol and service name to serve (pip)
//   --sockets DIR                the services' socket folder
//   --allow-caller PATH          an executable allowed to call (repeatable)
//   --size WxH                   surface size (640x360)
//   --color #RRGGBB              the surface's picture: this colour, with a 16 px white top row band
//   --mode M                     serve | none | late | close | malformed-nofd | malformed-small |
//                                malformed-unsealed | wrong-protocol
//   --release FILE               in mode late: reply once FILE exists
//   --quit FILE                  exit with status 0 once FILE exists, as when the mode is turned off
//   --record FILE                appends "start <pid>", "accepted <pid>", "fetch", "refused <pid>",
//                                "invalidated" and "exit <status>"
// Like the real services it exits with status 0 when a connection is invalidated.
#include "DeskModeSurfaceProtocol.h"
#include "PiPSurfaceProtocol.h"
#include "core/SerialQueue.h"
#include "services/SurfaceService.h"

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

using namespace platform;

namespace {

QString recordPath;
QByteArray socketPath;

void record(const QString& line)
{
    if (recordPath.isEmpty())
        return;
    QFile f(recordPath);
    if (f.open(QIODevice::Append))
        f.write(line.toUtf8() + '\n');
}

[[noreturn]] void finish(int status)
{
    // Like the real services: nobody can dial the dying process once it has said it exits.
    if (!socketPath.isEmpty())
        ::unlink(socketPath.constData());
    record(QStringLiteral("exit %1").arg(status));
    ::_exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString protocolName = QStringLiteral("pip");
    QString mode = QStringLiteral("serve");
    QString releaseFile;
    QString quitFile;
    QSize size(640, 360);
    QColor color(QStringLiteral("#2040C0"));
    SurfaceServiceListener::Options options;
    options.directories = ServiceDirectories::standard();
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString& key = args[i];
        const QString& value = args[i + 1];
        if (key == QLatin1String("--protocol"))
            protocolName = value;
        else if (key == QLatin1String("--sockets"))
            options.directories.sockets = value;
        else if (key == QLatin1String("--allow-caller"))
            options.allowedCallerExecutables << value;
        else if (key == QLatin1String("--size"))
            size = QSize(value.section(QLatin1Char('x'), 0, 0).toInt(), value.section(QLatin1Char('x'), 1, 1).toInt());
        else if (key == QLatin1String("--color"))
            color = QColor(value);
        else if (key == QLatin1String("--mode"))
            mode = value;
        else if (key == QLatin1String("--release"))
            releaseFile = value;
        else if (key == QLatin1String("--quit"))
            quitFile = value;
        else if (key == QLatin1String("--record"))
            recordPath = value;
    }
    record(QStringLiteral("start %1").arg(::getpid()));
    const SurfaceProtocol& protocol = protocolName == QLatin1String("deskmode") ? DeskModeSurfaceProtocol
                                                                               : PiPSurfaceProtocol;

    auto surface = SharedSurface::create(size.width(), size.height());
    if (!surface)
        finish(1);
    {
        QImage image = surface->writableImage();
        image.fill(color);
        QPainter p(&image);
        p.fillRect(QRect(0, 0, size.width(), 16), Qt::white);
    }

    SerialQueue queue(QStringLiteral("com.kestrelon.test.surface-service"));
    std::unique_ptr<SurfaceServiceListener> listener;
    queue.sync([&] {
        listener = std::make_unique<SurfaceServiceListener>(protocol, queue, options);
        listener->onAccepted = [](const PeerCredentials& peer) { record(QStringLiteral("accepted %1").arg(peer.pid)); };
        listener->onRefused = [](const PeerCredentials& peer) { record(QStringLiteral("refused %1").arg(peer.pid)); };
        listener->onInvalidated = [] {
            record(QStringLiteral("invalidated"));
            finish(0);
        };
        listener->onFetchSurface = [&](const SurfaceRequest& request) {
            record(QStringLiteral("fetch"));
            const QJsonValue id = request.request().value(QStringLiteral("request"));
            if (mode == QLatin1String("serve")) {
                request.reply(&*surface);
            } else if (mode == QLatin1String("none")) {
                request.reply(nullptr);
            } else if (mode == QLatin1String("late")) {
                auto poll = std::make_shared<std::function<void()>>();
                *poll = [&, request, poll] {
                    if (QFileInfo::exists(releaseFile))
                        request.reply(&*surface);
                    else
                        queue.asyncAfter(std::chrono::milliseconds(10), *poll);
                };
                (*poll)();
            } else if (mode == QLatin1String("close")) {
                request.channel()->close();
            } else if (mode == QLatin1String("malformed-nofd")) {
                request.channel()->send({{QStringLiteral("request"), id}, {QStringLiteral("surface"), surface->describe()}});
            } else if (mode == QLatin1String("malformed-small")) {
                QJsonObject d = surface->describe();
                d.insert(QStringLiteral("height"), size.height() * 2);
                request.channel()->send({{QStringLiteral("request"), id}, {QStringLiteral("surface"), d}},
                                        {surface->fd()});
            } else if (mode == QLatin1String("malformed-unsealed")) {
                const int fd = ::memfd_create("unsealed", MFD_CLOEXEC);
                (void)!::ftruncate(fd, surface->stride() * size.height());
                request.channel()->send({{QStringLiteral("request"), id}, {QStringLiteral("surface"), surface->describe()}},
                                        {fd});
                ::close(fd);
            } else if (mode == QLatin1String("wrong-protocol")) {
                request.channel()->send({{QStringLiteral("request"), id},
                                         {QStringLiteral("error"), QStringLiteral("unsupported protocol")}});
            }
        };
        QString error;
        if (!listener->listen(&error)) {
            record(QStringLiteral("listen failed: ") + error);
            finish(2);
        }
        socketPath = QFile::encodeName(listener->socketPath());
        if (!quitFile.isEmpty())
            queue.repeating(std::chrono::milliseconds(10), [&] {
                if (QFileInfo::exists(quitFile))
                    finish(0);
            });
    });
    return app.exec();
}
