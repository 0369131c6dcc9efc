#include "SingleInstance.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/LineListener.h"
#include "ipc/PeerCredentials.h"
#include "ipc/Server.h"
#include "ipc/SocketPath.h"
#include "ipc/UniqueFd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));

// Another instance of this program (also one started before an upgrade of it): what a running
// Kestrelon listens with. Anything else at our names is a stranger.
bool isInstance(const platform::PeerCredentials& listener)
{
    return listener.runsOwnExecutable();
}

// The process that holds the lock on the file at path, from the kernel's table of locks: an
// instance, whatever executable it runs. 0 when nobody holds it.
pid_t lockHolder(const QString& path)
{
    struct stat file
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &file) != 0)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's has "->".
    const QByteArray lockedFile = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0') + ':' +
                                  QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':' +
                                  QByteArray::number(quint64(file.st_ino));
    QFile table(QStringLiteral("/proc/locks"));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[5] == lockedFile)
            return pid_t(fields[4].toInt());
    }
    return 0;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A blocking connect bounded by timeoutMs: when other programs fill the instance's queue, this
// launch waits in the kernel's line for room rather than spinning against the accepts it waits for.
bool dial(QLocalSocket& socket, const QString& path, int timeoutMs, QString* problem)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty() || encoded.size() >= qsizetype(sizeof address.sun_path)) {
        *problem = QStringLiteral("no socket can be at %1").arg(path);
        return false;
    }
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int ms = std::max(timeoutMs, 1); // none would wait for ever
    const timeval wait{ms / 1000, (ms % 1000) * 1000};
    int result = -1;
    if (fd.isValid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0) {
        do {
            result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (result != 0 && errno == EINTR);
    }
    if (result != 0) {
        *problem = QStringLiteral("the running instance does not answer: %1").arg(systemError());
        return false;
    }
    if (!socket.setSocketDescriptor(fd.get(), QLocalSocket::ConnectedState)) {
        *problem = QStringLiteral("the running instance does not answer: %1").arg(socket.errorString());
        return false;
    }
    fd.release(); // the socket's now
    return true;
}

} // namespace

SingleInstance::SingleInstance(const QString& directory, QObject* parent)
    : SingleInstance(directory, directory, parent)
{
}

SingleInstance::SingleInstance(const QString& lockDirectory, const QString& socketDirectory, QObject* parent)
    : QObject(parent), m_lockDirectory(lockDirectory), m_socketDirectory(socketDirectory)
{
}

SingleInstance::~SingleInstance()
{
    if (m_queue)
        m_queue->sync([this] { m_keeper.cancel(); });
    m_listener.reset();
    m_queue.reset();
    if (m_lockFD >= 0)
        ::close(m_lockFD);
}

QString SingleInstance::defaultLockDirectory()
{
    QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home)) {
        const passwd* account = ::getpwuid(::getuid());
        home = account && account->pw_dir ? QFile::decodeName(account->pw_dir) : QString();
    }
    return QDir::cleanPath(home) + QStringLiteral("/.local/state/kestrelon");
}

QString SingleInstance::lockFilePath() const
{
    // Per machine: a home shared over the network must not make one machine's launches hand
    // over to another's.
    QString host = QSysInfo::machineHostName();
    host.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    return m_lockDirectory + QStringLiteral("/instance-%1.lock").arg(host.left(64));
}

QString SingleInstance::socketPath() const
{
    // Short: it must fit a socket address under a long runtime folder.
    return m_socketDirectory + QStringLiteral("/app.sock");
}

bool SingleInstance::instanceAnswers(bool instancesOnly) const
{
    const QStringList sockets = QStringList{runningInstanceSocket(), socketPath()} + m_witnesses;
    return std::any_of(sockets.begin(), sockets.end(), [instancesOnly](const QString& socket) {
        if (socket.isEmpty())
            return false;
        if (!instancesOnly)
            return platform::someoneListensOn(socket);
        const std::optional<platform::PeerCredentials> listener = platform::listenerAt(socket);
        if (!listener)
            return false;
        // An instance's agent socket serves the agent alone, and connections wait behind it.
        return listener->isValid() ? isInstance(*listener) : platform::ownProgramListensAt(socket);
    });
}

SingleInstance::Claim SingleInstance::claim(QString* error)
{
    QString problem;
    if (!platform::paths::ensurePrivateDirectory(m_lockDirectory, &problem)) {
        if (error)
            *error = problem;
        return Claim::failed;
    }
    // Opened as the stores open their files: never through a link, never blocking on a fifo. What
    // is at the lock's name but is not a regular file of ours is kept aside for a new lock.
    const QFileInfo lockInfo(lockFilePath());
    const int fd = platform::openOwnFile(
        lockFilePath(), O_RDWR, 0600,
        lockInfo.completeBaseName() + QStringLiteral(".unusable.") + lockInfo.suffix(), logger, &problem);
    if (fd < 0) {
        if (error)
            *error = problem;
        return Claim::failed;
    }
    // The lock can outlive its instance by a moment: held by a program the instance had just
    // started until that program replaces itself (the descriptor goes at its exec), or by the
    // instance still exiting. While nobody answers at its sockets, the lock is tried again.
    QElapsedTimer waited;
    waited.start();
    int result;
    int lockErrno = 0;
    for (;;) {
        do {
            result = ::flock(fd, LOCK_EX | LOCK_NB);
            lockErrno = errno; // before the sockets are tried, which set errno of their own
        } while (result != 0 && lockErrno == EINTR);
        if (result == 0 || lockErrno != EWOULDBLOCK || waited.elapsed() >= lockGrace.count() ||
            instanceAnswers(false))
            break;
        QThread::msleep(50);
    }
    if (result != 0) {
        ::close(fd);
        if (lockErrno == EWOULDBLOCK)
            return Claim::otherInstance;
        errno = lockErrno;
        if (error)
            *error = QStringLiteral("cannot lock %1: %2").arg(lockFilePath(), systemError());
        return Claim::failed;
    }
    // An instance whose lock was deleted or replaced while it ran still listens: this launch hands
    // over to it rather than run as a second one. With its socket gone too, its witnesses tell;
    // it makes its socket again in moments, which the hand-over waits for. Another program
    // listening at those names is no instance: the listeners keep it aside when they bind.
    if (instanceAnswers(true)) {
        ::close(fd);
        return Claim::otherInstance;
    }
    // Until this instance listens, the file names no socket.
    if (::ftruncate(fd, 0) != 0)
        logger.error(QStringLiteral("cannot clear %1: %2").arg(lockFilePath(), systemError()));
    m_lockFD = fd;
    return Claim::running;
}

bool SingleInstance::listen(QString* error)
{
    m_queue = std::make_unique<platform::SerialQueue>(QStringLiteral("com.kestrelon.app.SingleInstance"));
    // Only the lock holder gets here, so a socket file left by a crashed run is stale.
    if (!startListener(error))
        return false;
    recordSocketInLock();
    m_queue->sync([this] { m_keeper = m_queue->repeating(keepInterval, [this] { keepLockAndSocket(); }); });
    return true;
}

bool SingleInstance::startListener(QString* error)
{
    auto listener = std::make_unique<platform::LineListener>(
        *m_queue, platform::LineListener::Limits{maxConnections, maxConnections / 2, lineDeadline, maxMessageBytes});
    listener->onLine = [self = QPointer<SingleInstance>(this)](const QByteArray& line,
                                                                const platform::PeerCredentials&) {
        return handle(self, line);
    };
    // A later launch dials with QLocalSocket: a path it cannot take would be a socket nobody reaches.
    if (!platform::fitsSocketPath(socketPath(), platform::maxQtClientSocketPathBytes)) {
        if (error)
            *error = QStringLiteral("socket path longer than %1 bytes: %2")
                         .arg(platform::maxQtClientSocketPathBytes)
                         .arg(socketPath());
        return false;
    }
    // Holding the lock, this instance owns the name: another program listening there is kept aside.
    if (!listener->listen(socketPath(), error, isInstance))
        return false;
    m_listener = std::move(listener);
    return true;
}

// Later launches read where to hand over from the lock file.
void SingleInstance::recordSocketInLock()
{
    const QByteArray where = QFile::encodeName(socketPath()) + '\n';
    if (m_lockFD >= 0 && (::ftruncate(m_lockFD, 0) != 0 ||
                          ::pwrite(m_lockFD, where.constData(), std::size_t(where.size()), 0) != where.size()))
        logger.error(QStringLiteral("cannot record the hand-over socket in %1: %2").arg(lockFilePath(), systemError()));
}

void SingleInstance::keepLockAndSocket()
{
    struct stat held{};
    struct stat atPath{};
    const bool lockThere =
        m_lockFD >= 0 && ::fstat(m_lockFD, &held) == 0 &&
        ::lstat(QFile::encodeName(lockFilePath()).constData(), &atPath) == 0 && held.st_dev == atPath.st_dev &&
        held.st_ino == atPath.st_ino;
    if (!lockThere && platform::paths::ensurePrivateDirectory(m_lockDirectory)) {
        const QFileInfo lockInfo(lockFilePath());
        const int fd = platform::openOwnFile(
            lockFilePath(), O_RDWR, 0600,
            lockInfo.completeBaseName() + QStringLiteral(".unusable.") + lockInfo.suffix(), logger);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (m_lockFD >= 0)
                ::close(m_lockFD);
            m_lockFD = fd;
            m_loggedLockTaken = false;
            recordSocketInLock();
            logger.notice(QStringLiteral("made the single-instance lock %1 again").arg(lockFilePath()));
        } else if (fd >= 0) {
            ::close(fd);
            if (!m_loggedLockTaken)
                logger.error(QStringLiteral("another process holds the single-instance lock %1").arg(lockFilePath()));
            m_loggedLockTaken = true;
        }
    }
    if (m_listener && m_listener->isStillBound())
        return;
    QString error;
    if (startListener(&error))
        logger.notice(QStringLiteral("listening for later launches at %1 again").arg(socketPath()));
}

// On the listener's queue: answers at once, then hands the request to the main thread.
QByteArray SingleInstance::handle(const QPointer<SingleInstance>& self, const QByteArray& line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    const QJsonValue list = document.object().value(QStringLiteral("urls"));
    if (!document.isObject() || !list.isArray()) {
        logger.error(QStringLiteral("Dropped a malformed URL hand-over"));
        return {};
    }
    QStringList urls;
    for (const QJsonValue& value : list.toArray())
        if (value.isString())
            urls << value.toString();
    const QString open = document.object().value(QStringLiteral("open")).toString();
    platform::MainQueue::async([self, urls, open] {
        if (!self)
            return;
        if (!open.isEmpty() && self->onOpen)
            self->onOpen(open);
        else if (self->onURLs)
            self->onURLs(urls);
    });
    return QByteArrayLiteral("ok");
}

QString SingleInstance::runningInstanceSocket() const
{
    if (!platform::paths::isPrivateDirectory(m_lockDirectory))
        return {};
    const std::optional<QByteArray> content = platform::readFileLimited(lockFilePath(), 4096);
    if (!content)
        return {};
    const QByteArray line = content->trimmed();
    const QString path = QFile::decodeName(line);
    return line.isEmpty() || line.contains('\n') || !QDir::isAbsolutePath(path) ? QString() : path;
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
    // The running instance may hold the lock but not listen yet, or not have taken its name back
    // from another program yet, or close this connection unread to make room when other programs
    // fill its socket: tried again until the deadline. The URLs (a sign-in link carries the
    // agent's token) go to an instance only.
    for (;;) {
        QLocalSocket socket;
        const QString running = runningInstanceSocket();
        const QString path = running.isEmpty() ? socketPath() : running;
        QString problem;
        if (dial(socket, path, remaining(), &problem)) {
            const platform::PeerCredentials peer =
                platform::PeerCredentials::of(int(socket.socketDescriptor()));
            if (!peer.isSameUser()) {
                if (error)
                    *error = QStringLiteral("the socket belongs to another user");
                return false;
            }
            // The instance holds the lock this launch could not take; one whose lock went while it
            // ran still runs this program.
            if (peer.pid == lockHolder(lockFilePath()) || isInstance(peer)) {
                socket.write(message);
                socket.waitForBytesWritten(remaining());
                while (!socket.canReadLine() && socket.waitForReadyRead(remaining())) {
                }
                if (socket.canReadLine())
                    return socket.readLine(16) == "ok\n";
                problem =
                    QStringLiteral("the running instance did not confirm: %1").arg(socket.errorString());
                // Closed before a byte of an answer: the instance answers what it reads, so it did
                // not read this message, which may go again.
                if (socket.bytesAvailable() > 0 || socket.state() == QLocalSocket::ConnectedState) {
                    if (error)
                        *error = problem;
                    return false;
                }
            } else {
                problem = QStringLiteral("the program listening at %1 is not Kestrelon (pid %2)")
                              .arg(path)
                              .arg(peer.pid);
            }
        }
        if (remaining() == 0) {
            if (error)
                *error = problem;
            return false;
        }
        socket.abort();
        QThread::msleep(50);
    }
}
