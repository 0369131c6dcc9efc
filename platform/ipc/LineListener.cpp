/*
 * Accepts connections on a Unix socket, reads one line from each, hands it to onLine and closes
 * the connection once it is answered. The listening socket's notifier drives acceptPending(),
 * which admits a peer, lists it in m_connections and gives it a notifier and a deadline. From
 * there readFrom() gathers bytes until a line feed, and answers, errors, timeouts and shutdown all
 * end in drop(). The connection table belongs to the queue, so listen() and stop() do their
 * notifier and table work there.
 */
#include "LineListener.h"

#include "Admission.h"
#include "Server.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <QFile>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("LineListener"));
} // namespace

// Held by unique_ptr in m_connections, so the raw pointer captured by the notifier and deadline
// lambdas stays the same while the vector grows or erases.
struct LineListener::Connection
{
    UniqueFd fd;
    PeerCredentials peer;
    std::chrono::milliseconds accepted{0};
    QSocketNotifier* notifier = nullptr;
    QByteArray buffer;
    TimerHandle deadline;
};

LineListener::LineListener(SerialQueue& queue, Limits limits) : m_queue(queue), m_limits(limits) {}

LineListener::~LineListener()
{
    stop();
}

bool LineListener::listen(const QString& path, QString* error, const OwnListenerCheck& isOwn)
{
    UniqueFd fd = listenOnSocket(path, 16, error, isOwn);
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

void LineListener::stop()
{
    // The notifier goes before the listening descriptor is closed: in the other order it would
    // watch a number the process may already have reused.
    if (!m_listener.isValid())
        return;
    if (m_queue.isCurrent())
        stopOnQueue();
    else
        m_queue.sync([this] { stopOnQueue(); });
    m_file.remove();
    m_listener.reset();
}

void LineListener::stopOnQueue()
{
    m_shortage.cancel();
    delete m_notifier;
    m_notifier = nullptr;
    // drop() erases from this vector, so the loop takes the last entry until none is left rather
    // than iterating.
    while (!m_connections.empty())
        drop(m_connections.back().get());
}

void LineListener::acceptPending()
{
    if (m_shortage.isBackingOff())
        return;
    // A bounded batch: the connections just taken are read before more are accepted.
    for (int round = 0; round < m_limits.maxConnections; ++round) {
        UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.isValid()) {
            // Copied at once, since the logging below may change errno.
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            log.error(QStringLiteral("accept failed on %1: %2")
                          .arg(m_path, QString::fromLocal8Bit(std::strerror(error))));
            if (m_shortage.relieve(m_listener.get(), error, [this] {
                    if (m_notifier) {
                        m_notifier->setEnabled(true);
                        acceptPending();
                    }
                }))
                continue;
            // The notifier would fire again at once for the connection still waiting, so it stays
            // off until the callback above enables it.
            if (m_notifier)
                m_notifier->setEnabled(false);
            return;
        }
        PeerCredentials peer = PeerCredentials::of(fd.get());
        if (!peer.isSameUser()) {
            log.error(QStringLiteral("refused a connection of uid %1 on %2").arg(peer.uid).arg(m_path));
            continue;
        }
        // Built in the order of m_connections, so admission.evict can index that vector directly.
        // Each entry counts as waiting because an answered connection is dropped at once.
        std::vector<OpenConnection> table;
        for (const auto& c : m_connections)
            table.push_back({c->peer.pid, OpenConnection::State::waiting, c->accepted});
        const Admission admission =
            decideAdmission(table, peer.pid, {m_limits.maxConnections, m_limits.maxConnectionsPerPeer});
        if (!admission.admitted)
            continue;
        if (admission.evict >= 0) {
            // Its line may have come since it was last read (its notifier not run yet under a
            // flood of accepts): answered rather than closed unread.
            Connection* room = m_connections[std::size_t(admission.evict)].get();
            // False means readFrom() has already dropped the connection and room points to
            // nothing; one that is still open is dropped here.
            if (readFrom(room))
                drop(room);
        }
        auto connection = std::make_unique<Connection>();
        Connection* c = connection.get();
        c->fd = std::move(fd);
        c->peer = std::move(peer);
        c->accepted = m_queue.clock().uptime();
        c->notifier = new QSocketNotifier(c->fd.get(), QSocketNotifier::Read, m_queue.context());
        QObject::connect(c->notifier, &QSocketNotifier::activated, c->notifier, [this, c] { readFrom(c); });
        c->deadline = m_queue.asyncAfter(m_limits.lineDeadline, [this, c] {
            log.error(QStringLiteral("pid %1 sent no whole line within %2 ms on %3; closing")
                          .arg(c->peer.pid)
                          .arg(m_limits.lineDeadline.count())
                          .arg(m_path));
            drop(c);
        });
        m_connections.push_back(std::move(connection));
        // Comes after the push_back because drop() finds connections through the table. The call
        // may destroy c, so nothing may use it afterwards.
        readFrom(c); // a client writes at once: its line is often there already
    }
}

bool LineListener::readFrom(Connection* c)
{
    for (;;) {
        char chunk[4096];
        const ssize_t n = ::recv(c->fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Zero is the peer's end of stream: a line begun without its line feed is discarded with
        // the connection.
        if (n <= 0) {
            drop(c);
            return false;
        }
        const qsizetype before = c->buffer.size();
        c->buffer.append(chunk, int(n));
        // Earlier bytes held no line feed, so the search covers just the new ones. With 10 bytes
        // held and "ab" plus a line feed appended, it starts at 10 and finds 12, and left(12) is
        // the line without its feed.
        const qsizetype end = c->buffer.indexOf('\n', before);
        if (end < 0) {
            // With the default limit, 65536 bytes without a line feed are still kept and 65537
            // close the connection.
            if (c->buffer.size() > m_limits.maxLineBytes) {
                log.error(QStringLiteral("pid %1 sent a line over %2 bytes on %3; closing")
                              .arg(c->peer.pid)
                              .arg(m_limits.maxLineBytes)
                              .arg(m_path));
                drop(c);
                return false;
            }
            continue;
        }
        const QByteArray reply = onLine ? onLine(c->buffer.left(end), c->peer) : QByteArray();
        if (!reply.isEmpty()) {
            // MSG_NOSIGNAL turns a peer that has already gone into a failed send instead of a
            // SIGPIPE, which would by default end the process.
            const QByteArray line = reply + '\n';
            // A reply of a line fits the empty send buffer; a peer that does not read loses it.
            [[maybe_unused]] const ssize_t sent =
                ::send(c->fd.get(), line.constData(), std::size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        drop(c);
        return false;
    }
}

// A pointer no longer in the table is ignored, so dropping the same connection twice does nothing.
void LineListener::drop(Connection* c)
{
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [c](const auto& owned) { return owned.get() == c; });
    if (it == m_connections.end())
        return;
    std::unique_ptr<Connection> owned = std::move(*it);
    m_connections.erase(it);
    owned->deadline.cancel();
    // Disabled before the descriptor closes, because the notifier itself lives on until the event
    // loop deletes it.
    owned->notifier->setEnabled(false);
    // Possibly inside the notifier's own signal.
    owned->notifier->deleteLater();
    owned->fd.reset();
}

} // namespace platform
