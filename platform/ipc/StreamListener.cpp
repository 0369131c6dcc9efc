/*
 * Runs a Unix socket server in which one queued job accepts, checks and serves peers one after
 * another. A caller binds with listen(), start() puts acceptLoop() on the serial queue, and stop()
 * makes it return. The waits here poll the m_wake eventfd beside the descriptor of interest;
 * stop() writes it and nothing reads it back, so it stays readable and later waits end as well.
 * From another thread, bindAgain() leaves a new socket in m_rebound under m_fileMutex and signals
 * m_reboundEvent, and the loop swaps it in.
 */
#include "StreamListener.h"

#include "SocketPath.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

enum class Wait { readable, timedOut, stopping, failed };

// Waits until fd is readable, the wake descriptor fires or the timeout passes (-1: none).
Wait waitFor(int fd, int wakeFd, int timeoutMs)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Wait::failed;
        }
        // Checked before fd, so a stop wins over bytes that already wait.
        if (fds[1].revents != 0)
            return Wait::stopping;
        if (ready == 0)
            return Wait::timedOut;
        // A hangup or an error on fd ends up here too; the read that follows reports it.
        return Wait::readable;
    }
}

// An error outside this list, such as EBADF, means that the listening socket itself is unusable,
// and acceptLoop() ends.
bool isTransientAcceptError(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Shortages clear only when something else lets go; retrying at once would spin.
bool isShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

constexpr int kShortageRetryMs = 100;

} // namespace

qint64 StreamConnection::read(char* buffer, qint64 size)
{
    for (;;) {
        switch (waitFor(m_fd, m_wakeFd, -1)) {
        case Wait::stopping:
            return 0;
        case Wait::failed:
            m_error = errno;
            return -1;
        case Wait::timedOut:
        case Wait::readable:
            break;
        }
        const ssize_t n = ::read(m_fd, buffer, std::size_t(size));
        // 0 is the peer's end of stream and also what a stop gives, so serve cannot tell the two
        // apart by it.
        if (n >= 0)
            return n;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        m_error = errno;
        return -1;
    }
}

StreamListener::StreamListener(const QString& queueLabel)
    : m_reboundEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_queue(std::make_unique<SerialQueue>(queueLabel))
{
}

StreamListener::~StreamListener()
{
    stop();
    m_queue.reset(); // joins the thread before the descriptors close
}

UniqueFd StreamListener::bindSocket(const QString& path, Failure* failure)
{
    const auto fail = [failure](Failure::Step step, int error, const QString& detail = {}) {
        if (failure)
            *failure = {step, error, detail};
        return UniqueFd();
    };
    // Cutting the path would bind somewhere no peer dials.
    if (!fitsSocketPath(path))
        return fail(Failure::Step::path, ENAMETOOLONG,
                    QStringLiteral("socket path longer than %1 bytes").arg(maxSocketPathBytes));
    if (!m_wake.isValid() || !m_reboundEvent.isValid())
        return fail(Failure::Step::socket, ENOMEM, QStringLiteral("no wake descriptor"));
    QString error;
    if (!paths::ensurePrivateDirectory(QFileInfo(path).absolutePath(), &error))
        return fail(Failure::Step::folder, EACCES, error);

    QString occupied;
    // bind() refuses any existing name, even that of a dead socket, so the path has to be cleared
    // first.
    if (!clearSocketPath(path, &occupied, m_isOwn))
        return fail(Failure::Step::bind, EADDRINUSE, occupied);

    const QByteArray encoded = QFile::encodeName(path);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.isValid())
        return fail(Failure::Step::socket, errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most 107 bytes after the check above; the zeroed addr supplies the closing zero.
    std::memcpy(addr.sun_path, encoded.constData(), std::size_t(encoded.size()));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return fail(Failure::Step::bind, errno);
    // The folder is private already; the socket itself is the user's only, whatever the umask.
    ::chmod(encoded.constData(), 0600);
    // Connecting is refused until this call, so the mode is set before the first peer can get in.
    if (::listen(fd.get(), m_backlog) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int listenError = errno;
        ::unlink(encoded.constData());
        return fail(Failure::Step::listen, listenError);
    }
    return fd;
}

bool StreamListener::listen(const QString& path, int backlog, Failure* failure, const OwnListenerCheck& isOwn)
{
    // Kept for bindAgain(), and set before bindSocket() reads them.
    m_backlog = backlog;
    m_isOwn = isOwn;
    UniqueFd fd = bindSocket(path, failure);
    if (!fd.isValid())
        return false;
    m_path = path;
    {
        std::lock_guard lock(m_fileMutex);
        m_file = BoundSocketFile(path);
    }
    m_listener = std::move(fd);
    return true;
}

bool StreamListener::isStillBound() const
{
    std::lock_guard lock(m_fileMutex);
    return m_file.isThere();
}

bool StreamListener::bindAgain(Failure* failure)
{
    if (m_path.isEmpty() || m_stopping.load())
        return false;
    UniqueFd fd = bindSocket(m_path, failure);
    if (!fd.isValid())
        return false;
    {
        std::lock_guard lock(m_fileMutex);
        m_file = BoundSocketFile(m_path);
        // A socket from an earlier call that the loop has not taken yet is closed by this
        // assignment, so the latest one wins.
        m_rebound = std::move(fd);
    }
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_reboundEvent.get(), &one, sizeof(one));
    return true;
}

void StreamListener::start()
{
    if (!m_listener.isValid())
        return;
    // The job occupies the serial queue until the loop ends, so other work queued there waits as
    // long.
    m_queue->async([this] { acceptLoop(); });
}

void StreamListener::stop()
{
    // Only the first call does the work; the destructor's call after an explicit stop() returns
    // here.
    if (m_stopping.exchange(true))
        return;
    if (m_wake.isValid()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof(one));
    }
    // The queue is serial, so this empty job runs only after acceptLoop() has returned and no
    // longer uses m_listener.
    if (m_queue)
        m_queue->sync([] {}); // the loop has returned
    std::lock_guard lock(m_fileMutex);
    if (m_listener.isValid() || m_rebound.isValid()) {
        m_file.remove();
        m_rebound.reset();
        m_listener.reset();
    }
}

bool StreamListener::waitReadable(int fd, int timeoutMs)
{
    return waitFor(fd, m_wake.get(), timeoutMs) != Wait::stopping;
}

void StreamListener::acceptLoop()
{
    while (!m_stopping.load()) {
        pollfd fds[3] = {
            {m_listener.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}, {m_reboundEvent.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[2].revents != 0) {
            quint64 count = 0;
            // One read sets the counter back to zero, so several bindAgain() calls are taken as
            // one.
            [[maybe_unused]] const ssize_t got = ::read(m_reboundEvent.get(), &count, sizeof(count));
            std::lock_guard lock(m_fileMutex);
            if (m_rebound.isValid())
                m_listener = std::move(m_rebound); // the old one's file is gone: nobody dials it
            continue;
        }
        // The listener is non-blocking: if no connection is left after poll(), this gives EAGAIN
        // instead of a wait that m_wake could not end.
        UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.isValid()) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
                continue;
            const bool retrying = isTransientAcceptError(error);
            if (onAcceptError)
                onAcceptError(error, retrying);
            if (!retrying)
                return;
            // With m_wake as both descriptors this is a 100 ms sleep that stop() cuts short.
            // Without it the connection, still queued, would make poll() return at once.
            if (isShortage(error) && !waitReadable(m_wake.get(), kShortageRetryMs))
                return;
            continue;
        }
        PeerCredentials peer = PeerCredentials::of(client.get());
        // With no acceptPeer set, every peer is refused.
        if (!acceptPeer || !acceptPeer(peer))
            continue; // closed unread
        // The connection borrows the descriptor, which client closes at the end of this turn, so
        // serve must not keep it for later.
        StreamConnection connection(client.get(), m_wake.get(), std::move(peer));
        if (serve)
            serve(connection);
    }
}

} // namespace platform
