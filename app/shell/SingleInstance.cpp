#include "SingleInstance.h"

#include "core/Logger.h"
#include "core/Paths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
constexpr std::chrono::milliseconds kClientDeadline(5000);

bool peerIsSameUser(qintptr descriptor)
{
    struct ucred credentials
    {
    };
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

SingleInstance::SingleInstance(const QString& directory, QObject* parent)
    : QObject(parent), m_directory(directory)
{
}

SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
        QFile::remove(socketPath());
    }
    if (m_lockFD >= 0)
        ::close(m_lockFD);
}

QString SingleInstance::lockFilePath() const
{
    return m_directory + QStringLiteral("/kestrelon.lock");
}

QString SingleInstance::socketPath() const
{
    return m_directory + QStringLiteral("/kestrelon-app.sock");
}

SingleInstance::Claim SingleInstance::claim(QString* error)
{
    QString problem;
    if (!platform::paths::ensurePrivateDirectory(m_directory, &problem)) {
        if (error)
            *error = problem;
        return Claim::failed;
    }
    const QByteArray path = QFile::encodeName(lockFilePath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(lockFilePath(), systemError());
        return Claim::failed;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int lockErrno = errno;
        ::close(fd);
        if (lockErrno == EWOULDBLOCK)
            return Claim::otherInstance;
        errno = lockErrno;
        if (error)
            *error = QStringLiteral("cannot lock %1: %2").arg(lockFilePath(), systemError());
        return Claim::failed;
    }
    m_lockFD = fd;
    return Claim::running;
}

bool SingleInstance::listen(QString* error)
{
    // Only the lock holder gets here, so a socket file left by a crashed run is stale.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        if (error)
            *error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!peerIsSameUser(socket->socketDescriptor())) {
            logger.error(QStringLiteral("Refused a URL hand-over from another user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        serve(socket);
    }
}

void SingleInstance::serve(QLocalSocket* socket)
{
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    deadline->start(kClientDeadline);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->bytesAvailable() > maxMessageBytes || !socket->canReadLine()) {
            if (socket->bytesAvailable() > maxMessageBytes) {
                logger.error(QStringLiteral("Dropped an oversized URL hand-over"));
                socket->abort();
                socket->deleteLater();
            }
            return;
        }
        const QByteArray line = socket->readLine(maxMessageBytes + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        const QJsonValue list = document.object().value(QStringLiteral("urls"));
        if (!document.isObject() || !list.isArray()) {
            logger.error(QStringLiteral("Dropped a malformed URL hand-over"));
            socket->abort();
            socket->deleteLater();
            return;
        }
        QStringList urls;
        for (const QJsonValue& value : list.toArray())
            if (value.isString())
                urls << value.toString();
        const QString open = document.object().value(QStringLiteral("open")).toString();
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        if (!open.isEmpty() && onOpen)
            onOpen(open);
        else if (onURLs)
            onURLs(urls);
    });
}

bool SingleInstance::forward(const QStringList& urls, std::chrono::milliseconds timeout, QString* error,
                             const QString& openWindow)
{
    QElapsedTimer elapsed;
    elapsed.start();
    auto remaining = [&] { return int(std::max<qint64>(0, timeout.count() - elapsed.elapsed())); };
    QJsonObject object{{QStringLiteral("urls"), QJsonArray::fromStringList(urls)}};
    if (!openWindow.isEmpty())
        object.insert(QStringLiteral("open"), openWindow);
    const QByteArray message = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    if (message.size() > maxMessageBytes) {
        if (error)
            *error = QStringLiteral("the URLs are too long to hand over");
        return false;
    }
    QLocalSocket socket;
    // The running instance may hold the lock but not listen yet: retry until the deadline.
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(remaining()))
            break;
        if (remaining() == 0) {
            if (error)
                *error = QStringLiteral("the running instance does not answer: %1").arg(socket.errorString());
            return false;
        }
        socket.abort();
        QThread::msleep(50);
    }
    if (!peerIsSameUser(socket.socketDescriptor())) {
        if (error)
            *error = QStringLiteral("the socket belongs to another user");
        return false;
    }
    socket.write(message);
    if (!socket.waitForBytesWritten(remaining())) {
        if (error)
            *error = socket.errorString();
        return false;
    }
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(remaining())) {
            if (error)
                *error = QStringLiteral("the running instance did not confirm: %1").arg(socket.errorString());
            return false;
        }
    }
    return socket.readLine(16) == "ok\n";
}
