/*
 * Binds, probes and cleans up Unix socket paths, and runs a server that turns accepted connections
 * into Channels. listenOnSocket() prepares the path and the socket, Server::listen() attaches a
 * notifier to it, and acceptPending() takes each client through admit() before giving its Channel
 * to onConnection. The server holds weak references, so it does not keep a Channel alive itself.
 * The free functions tell whether someone listens at a path and who it is, connect to it, or
 * remove a socket file left behind.
 */
#include "Server.h"

#include "Admission.h"
#include "SocketPath.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("Server"));

bool socketAddress(const QString& path, sockaddr_un& addr, QString* error)
{
    const QByteArray encoded = QFile::encodeName(path);
    // The memcpy below does not check the length itself; it relies on this test to stay within
    // sun_path.
    if (!fitsSocketPath(path)) {
        if (error)
            *error = QStringLiteral("socket path too long: %1").arg(path);
        return false;
    }
    // The bytes after the copied path stay zero, so callers can pass sizeof(addr) as the address
    // length.
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, encoded.constData(), std::size_t(encoded.size()));
    return true;
}

} // namespace

Server::Server(SerialQueue& queue) : m_queue(queue) {}

Server::~Server()
{
    stop();
}

UniqueFd listenOnSocket(const QString& path, int backlog, QString* error, const OwnListenerCheck& isOwn)
{
    sockaddr_un addr{};
    if (!socketAddress(path, addr, error))
        return {};
    if (!paths::ensurePrivateDirectory(QFileInfo(path).absolutePath(), error))
        return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.isValid()) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    // bind() fails while any file lies at the path, even the socket of a process long gone, so the
    // path is cleared first.
    if (!clearSocketPath(path, error, isOwn))
        return {};
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    ::chmod(QFile::encodeName(path).constData(), 0600);
    return fd;
}

bool someoneListensOn(const QString& path)
{
    sockaddr_un addr{};
    if (!socketAddress(path, addr, nullptr))
        return false;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.isValid())
        return false;
    // A file left by a dead process gives ECONNREFUSED and a missing one ENOENT; both count as
    // nobody listening.
    int result;
    do {
        result = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (result != 0 && errno == EINTR);
    // EAGAIN: the listener's queue is full, but it is there.
    return result == 0 || errno == EAGAIN;
}

// Has three outcomes: the listener's credentials, credentials with pid 0 when someone listens but
// could not be identified, and nullopt when no listener was found.
std::optional<PeerCredentials> listenerAt(const QString& path)
{
    sockaddr_un addr{};
    if (!socketAddress(path, addr, nullptr))
        return std::nullopt;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.isValid())
        return std::nullopt;
    // A blocking connect waits this long for room in a full queue.
    const timeval wait{0, 200000};
    ::setsockopt(probe.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // A connect broken by a signal is tried again, three tries in all. At 200 ms each, the caller
    // waits about 0.6 s at worst.
    for (int tries = 0; tries < 3; ++tries) {
        // On the connecting side, the kernel's peer credentials are those of the process that
        // called listen().
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            return PeerCredentials::of(probe.get());
        if (errno == EAGAIN || errno == EINPROGRESS)
            return PeerCredentials{};
        if (errno != EINTR)
            return std::nullopt;
    }
    return std::nullopt;
}

bool Server::listen(const QString& path, QString* error)
{
    UniqueFd fd = listenOnSocket(path, 16, error);
    if (!fd.isValid())
        return false;
    m_path = path;
    m_file = BoundSocketFile(path);
    m_listener = std::move(fd);
    m_queue.sync([this] {
        m_notifier = new QSocketNotifier(m_listener.get(), QSocketNotifier::Read, m_queue.context());
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { acceptPending(); });
    });
    return true;
}

void Server::stop()
{
    // After a first stop() the listener is reset, so the destructor's call ends here.
    if (!m_listener.isValid())
        return;
    m_queue.sync([this] {
        m_shortage.cancel();
        delete m_notifier;
        m_notifier = nullptr;
        // Drops the weak references without closing anything: Channels already handed out stay
        // open.
        m_connections.clear();
    });
    m_file.remove();
    m_listener.reset();
}

// Sweeps out closed and destroyed Channels before counting, so a call can shift the positions in
// m_connections.
int Server::openConnections()
{
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const std::weak_ptr<Channel>& weak) {
                                           auto channel = weak.lock();
                                           return !channel || !channel->isOpen();
                                       }),
                        m_connections.end());
    return int(m_connections.size());
}

bool Server::admit(const std::shared_ptr<Channel>& channel)
{
    // Closed Channels must not take up places in the table. The table then follows m_connections
    // entry by entry, and admission.evict is a position in both, so nothing may change the vector
    // until the eviction below is done.
    openConnections();
    std::vector<OpenConnection> table;
    table.reserve(m_connections.size());
    for (const auto& weak : m_connections) {
        const auto open = weak.lock();
        // Asked afresh for each newcomer, because a Channel moves between waiting and idle as its
        // frames begin and finish.
        const Channel::InputState input = open->inputState();
        table.push_back({open->peer().pid,
                         input.owesMessage ? OpenConnection::State::waiting : OpenConnection::State::idle,
                         input.since});
    }
    const pid_t pid = channel->peer().pid;
    const Admission admission =
        decideAdmission(table, pid, {kMaximumConnections, kMaximumConnectionsPerPeer});
    if (!admission.admitted) {
        log.error(QStringLiteral("no room for pid %1 on %2 (%3 connections open); refusing it")
                      .arg(pid)
                      .arg(m_path)
                      .arg(table.size()));
        return false;
    }
    if (admission.evict >= 0) {
        const auto victim = m_connections[std::size_t(admission.evict)].lock();
        // Evictions are logged at most once in 10 seconds, so a flood does not fill the log. If 40
        // follow within 3 s of a logged one, they are just counted; the next one after the 10 s
        // logs 41, with its own pids.
        ++m_unloggedEvictions;
        const std::chrono::milliseconds now = m_queue.clock().uptime();
        if (now - m_lastEvictionLog >= std::chrono::seconds(10)) {
            log.notice(QStringLiteral("closed %1 waiting connection(s) on %2 to make room, the last of pid %3 "
                                      "for pid %4")
                           .arg(m_unloggedEvictions)
                           .arg(m_path)
                           .arg(victim->peer().pid)
                           .arg(pid));
            m_unloggedEvictions = 0;
            m_lastEvictionLog = now;
        }
        victim->close();
        m_connections.erase(m_connections.begin() + admission.evict);
    }
    return true;
}

void Server::acceptPending()
{
    if (m_shortage.isBackingOff())
        return;
    // Bounded so that a flood of clients leaves the queue time for other work; the notifier fires
    // again for those still waiting.
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
        UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.isValid()) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            log.error(QStringLiteral("accept failed: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
            if (m_shortage.relieve(m_listener.get(), error, [this] {
                    if (m_notifier) {
                        m_notifier->setEnabled(true);
                        acceptPending();
                    }
                }))
                continue;
            // Left enabled, the notifier would fire without pause for a client that cannot be
            // accepted. The callback given to relieve() enables it again.
            if (m_notifier)
                m_notifier->setEnabled(false);
            return;
        }
        auto channel = Channel::adopt(std::move(client), m_queue);
        if (!admit(channel)) {
            channel->close();
            continue;
        }
        // Listed after admit(), so a newcomer is not counted against its own limits.
        m_connections.push_back(channel);
        // Holds no reference to the server, which may be gone by then.
        m_queue.asyncAfter(kFirstMessageTimeout, [weak = std::weak_ptr<Channel>(channel), path = m_path] {
            // Bytes alone do not satisfy this check: a peer that has sent half a frame by now is
            // closed like a silent one. A Channel already destroyed or closed needs nothing.
            const auto silent = weak.lock();
            if (!silent || !silent->isOpen() || silent->hasCompletedMessage())
                return;
            log.error(QStringLiteral("pid %1 sent no whole message within %2 s on %3; closing")
                          .arg(silent->peer().pid)
                          .arg(kFirstMessageTimeout.count())
                          .arg(path));
            silent->close();
        });
        // With no handler set, nobody would take the Channel over, so it is closed at once.
        if (onConnection)
            onConnection(channel);
        else
            channel->close();
    }
}

std::shared_ptr<Channel> connectToSocket(const QString& path, SerialQueue& queue, QString* error)
{
    sockaddr_un addr{};
    if (!socketAddress(path, addr, error))
        return nullptr;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A full backlog (a stopped or flooded listener) would block a plain connect without end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int result = -1;
    // Tries again every 10 ms on a full backlog or a signal, about 100 times before the one-second
    // deadline; other errors, such as ECONNREFUSED, end the loop at once. The calling thread
    // sleeps in between, so it can be held up for that second.
    while (fd.isValid()) {
        result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (result == 0 || (errno != EAGAIN && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline)
            break;
        ::usleep(10000);
    }
    // errno is that of socket() when no descriptor was made, otherwise that of the last connect().
    if (!fd.isValid() || result != 0) {
        if (error)
            *error = QStringLiteral("cannot connect to %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    return Channel::adopt(std::move(fd), queue);
}

bool removeAbandonedSocket(const QString& path, std::chrono::seconds minimumAge)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st
    {
    };
    // lstat() looks at the entry itself, so a symbolic link to a socket is left alone.
    if (::lstat(encoded.constData(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    // A socket that is bound but not yet listening refuses connections just like an abandoned one;
    // the minimum age keeps a server that is just starting from losing its file. With a minimum of
    // 60 s, a file changed 30 s ago stays.
    if (std::chrono::seconds(::time(nullptr) - st.st_mtime) < minimumAge)
        return false;
    sockaddr_un addr{};
    if (!socketAddress(path, addr, nullptr))
        return false;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.isValid() || ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
        errno != ECONNREFUSED)
        return false; // someone listens, or is too busy to take us: alive
    log.notice(QStringLiteral("removing %1: its owner is gone").arg(path));
    return ::unlink(encoded.constData()) == 0;
}

} // namespace platform
