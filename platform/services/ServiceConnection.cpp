/*
 * Sends JSON requests to a named on-demand service over a local socket and routes each answer back
 * to its caller. send() queues a block that dials if there is no channel; dial() connects,
 * starting the registered launch agent if nobody listens, and accepts the listener only if it runs
 * an allowed executable. Replies arrive in onMessage(), which finds the caller in m_pending by
 * request number. A lost channel ends in onClosed() and the next send() dials again, whereas
 * doInvalidate() is final. The state belongs to the queue; two atomics mirror what other threads
 * may read.
 */
#include "ServiceConnection.h"

#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/Server.h"

#include <QFileInfo>
#include <cmath>
#include <optional>
#include <thread>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("ServiceConnection"));

// A whole JSON number within [low, high], or none: a peer's number outside qint64 must never
// reach a conversion.
std::optional<qint64> wholeNumber(const QJsonValue& v, double low, double high)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. 2.5 is
    // refused because trunc() gives 2.
    if (!(d >= low && d <= high) || std::trunc(d) != d)
        return std::nullopt;
    return qint64(d);
}

// Resolves symbolic links so that two spellings of one executable compare equal.
// canonicalFilePath() is empty for a file that does not exist, and the path is then used as given.
QString canonical(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}

} // namespace

std::shared_ptr<ServiceConnection> ServiceConnection::create(QString serviceName, SerialQueue& queue,
                                                             ServiceConnectionOptions options)
{
    return std::shared_ptr<ServiceConnection>(new ServiceConnection(std::move(serviceName), queue, std::move(options)));
}

ServiceConnection::ServiceConnection(QString serviceName, SerialQueue& queue, ServiceConnectionOptions options)
    : m_serviceName(std::move(serviceName)), m_queue(queue), m_options(std::move(options))
{
}

ServiceConnection::~ServiceConnection()
{
    // Nothing else can reach us now (every block and handler holds us weakly), so the pending
    // requests are ours to end: each still gets its one answer.
    if (m_channel)
        m_channel->close();
    failPending(ServiceError::Kind::Invalidated, QStringLiteral("connection released"));
}

void ServiceConnection::setInvalidationHandler(std::function<void()> handler)
{
    m_queue.sync([&] { m_onInvalidated = std::move(handler); });
}

void ServiceConnection::setInterruptionHandler(std::function<void()> handler)
{
    m_queue.sync([&] { m_onInterrupted = std::move(handler); });
}

bool ServiceConnection::isInvalidated() const
{
    return m_invalidatedFlag.load();
}

pid_t ServiceConnection::peerPid() const
{
    return m_peerPid.load();
}

void ServiceConnection::send(QJsonObject request, ReplyHandler reply, ErrorHandler error)
{
    // The block holds the connection weakly, so a queued request does not keep it alive; if it is
    // gone by then, the request still gets its error.
    m_queue.async([weak = weak_from_this(), request = std::move(request), reply = std::move(reply),
                   error = std::move(error)]() mutable {
        auto self = weak.lock();
        if (!self) {
            error({ServiceError::Kind::Invalidated, QStringLiteral("connection released")});
            return;
        }
        if (self->m_invalidated) {
            error({ServiceError::Kind::Invalidated, QStringLiteral("connection invalidated")});
            return;
        }
        if (!self->m_channel) {
            ServiceError dialError{ServiceError::Kind::Unreachable, {}};
            if (!self->dial(&dialError)) {
                // This request is not in m_pending yet, so doInvalidate() would not answer it; its
                // error has to be delivered here.
                error(dialError);
                self->doInvalidate();
                return;
            }
        }
        // Numbers go on counting across reconnects, so a number is not reused for another request.
        // As a double it is exact up to 2^53, about 9.007e15, just above the limit onMessage()
        // accepts.
        const qint64 id = self->m_nextRequest++;
        request.insert(QStringLiteral("request"), double(id));
        self->m_pending.emplace(id, Pending{std::move(reply), std::move(error)});
        self->m_channel->send(std::move(request));
    });
}

void ServiceConnection::invalidate()
{
    m_queue.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->doInvalidate();
    });
}

void ServiceConnection::doInvalidate()
{
    if (m_invalidated)
        return;
    m_invalidated = true;
    m_invalidatedFlag = true;
    // m_channel is emptied before close(), so onClosed() for this channel finds no match and does
    // not report an interruption.
    if (auto channel = std::exchange(m_channel, nullptr))
        channel->close();
    m_peerPid = 0;
    failPending(ServiceError::Kind::Invalidated, QStringLiteral("connection invalidated"));
    if (auto handler = std::move(m_onInvalidated))
        handler();
    m_onInterrupted = nullptr;
}

void ServiceConnection::failPending(ServiceError::Kind kind, const QString& text)
{
    // The map is moved out before the handlers run, so a handler cannot disturb the iteration.
    // Requests fail in the order of their numbers, oldest first.
    auto pending = std::exchange(m_pending, {});
    for (auto& [id, p] : pending)
        p.error({kind, text});
}

std::shared_ptr<Channel> ServiceConnection::connectOnce(QString* error)
{
    return connectToSocket(serviceSocketPath(m_serviceName, m_options.directories), m_queue, error);
}

// Blocks the queue while it waits, for about launchTimeout when a started program is slow to
// listen. On success m_channel is set and started; on failure *error is filled and send()
// invalidates the connection.
bool ServiceConnection::dial(ServiceError* error)
{
    if (!isValidServiceName(m_serviceName)) {
        *error = {ServiceError::Kind::Unreachable, QStringLiteral("invalid service name")};
        return false;
    }
    QString connectError;
    std::shared_ptr<Channel> channel;
    bool launched = false;
    const auto deadline = std::chrono::steady_clock::now() + m_options.launchTimeout;
    for (;;) {
        // Sockets only count inside our private folder; someone else's folder could hold anything.
        if (paths::isPrivateDirectory(m_options.directories.sockets))
            channel = connectOnce(&connectError);
        if (channel && channel->peer().isSameUser() && channel->peer().executable.isEmpty()) {
            // A service on its way out still accepts for a moment; its socket closes with it.
            channel->close();
            // Back to null, so that a later pass can see that nobody listens and start the agent.
            // A peer of another user takes the next branch instead and is refused below.
            channel.reset();
        } else if (channel) {
            break;
        } else if (!launched) {
            auto agent = registeredAgentForService(m_serviceName, m_options.directories);
            if (!agent) {
                *error = {ServiceError::Kind::Unreachable,
                          QStringLiteral("nobody listens on %1 and no launch agent declares it").arg(m_serviceName)};
                return false;
            }
            QString launchError;
            if (!launchAgent(*agent, m_options.directories, &launchError)) {
                *error = {ServiceError::Kind::Unreachable, launchError};
                return false;
            }
            // The agent is started at most once per dial. The immediate retry skips the deadline
            // test, so one more connection attempt is made even with a zero time-out.
            launched = true;
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = {ServiceError::Kind::Unreachable, QStringLiteral("nothing started listening on %1").arg(m_serviceName)};
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const PeerCredentials& peer = channel->peer();
    // The listener must be a valid same-user peer running one of the allowed executables; an empty
    // list refuses everyone.
    bool allowed = false;
    if (peer.isValid() && peer.isSameUser() && !peer.executable.isEmpty()) {
        const QString exe = canonical(peer.executable);
        for (const QString& candidate : m_options.allowedServiceExecutables)
            allowed = allowed || canonical(candidate) == exe;
    }
    if (!allowed) {
        log.error(QStringLiteral("refusing %1: listener pid=%2 runs %3")
                      .arg(m_serviceName)
                      .arg(peer.pid)
                      .arg(peer.executable.isEmpty() ? QStringLiteral("an unknown program") : peer.executable));
        channel->close();
        *error = {ServiceError::Kind::PeerRefused, QStringLiteral("the service is not the expected program")};
        return false;
    }
    // Stored before start(), because onClosed() ignores a channel that is not m_channel.
    m_channel = channel;
    m_peerPid = peer.pid;
    std::weak_ptr<ServiceConnection> weak = weak_from_this();
    std::weak_ptr<Channel> weakChannel = channel;
    // The handlers hold both objects weakly: the connection owns the channel, so strong captures
    // could form a cycle that keeps both alive.
    channel->start(
        [weak](Message&& message) {
            if (auto self = weak.lock())
                self->onMessage(std::move(message));
        },
        [weak, weakChannel] {
            auto self = weak.lock();
            auto channel = weakChannel.lock();
            if (self && channel)
                self->onClosed(channel);
        });
    return true;
}

void ServiceConnection::onMessage(Message&& message)
{
    const auto id = wholeNumber(message.header.value(QStringLiteral("request")), 1, 9.0e15);
    auto it = id ? m_pending.find(*id) : m_pending.end();
    // A missing, fractional or out-of-range number and an unknown one end the same way: the
    // message is logged and dropped, and the connection stays up.
    if (it == m_pending.end()) {
        log.error(QStringLiteral("%1 sent a message that answers no request").arg(m_serviceName));
        return;
    }
    // The entry is erased before the reply runs, so a second message with the same number finds
    // nothing and the caller is answered once.
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    pending.reply(std::move(message));
}

void ServiceConnection::onClosed(const std::shared_ptr<Channel>& channel)
{
    // A late close from a channel already replaced or dropped must not fail requests sent on the
    // current one.
    if (channel != m_channel)
        return;
    m_channel = nullptr;
    m_peerPid = 0;
    failPending(ServiceError::Kind::Interrupted, QStringLiteral("the service went away"));
    if (!m_invalidated && m_onInterrupted)
        m_onInterrupted();
}

void fetchSurface(ServiceConnection& connection, const SurfaceProtocol& protocol,
                  std::function<void(std::shared_ptr<const SharedSurface>)> reply,
                  ServiceConnection::ErrorHandler error)
{
    QJsonObject request{{QStringLiteral("protocol"), QLatin1String(protocol.name)},
                        {QStringLiteral("method"), QLatin1String(kFetchSurfaceMethod)}};
    // A copy is needed because the reply lambda takes error for answers it cannot use, while
    // send() needs one for failures of the connection itself.
    ServiceConnection::ErrorHandler onError = error;
    connection.send(
        std::move(request),
        [reply = std::move(reply), error = std::move(error)](Message&& message) {
            const QJsonObject& h = message.header;
            if (h.contains(QStringLiteral("error"))) {
                const bool protocolError = h.value(QStringLiteral("error")).toString()
                                           == QLatin1String("unsupported protocol");
                error({protocolError ? ServiceError::Kind::NotConforming : ServiceError::Kind::Malformed,
                       h.value(QStringLiteral("error")).toString()});
                return;
            }
            const QJsonValue surface = h.value(QStringLiteral("surface"));
            // An explicit null with no descriptor means there is no surface. A missing key is
            // undefined, not null, and falls through to the malformed case, as does a null that
            // comes with a descriptor.
            if (surface.isNull() && message.fds.empty()) {
                reply(nullptr);
                return;
            }
            const QJsonObject s = surface.toObject();
            const auto w = wholeNumber(s.value(QStringLiteral("width")), 1, SharedSurface::kMaximumDimension);
            const auto hgt =
                wholeNumber(s.value(QStringLiteral("height")), 1, SharedSurface::kMaximumDimension);
            // Only a coarse bound that keeps the conversion in range; SharedSurface::adopt()
            // checks the stride against the width.
            const auto stride = wholeNumber(s.value(QStringLiteral("stride")), 1, 1e9);
            if (!surface.isObject() || message.fds.size() != 1 ||
                s.value(QStringLiteral("format")).toString() != QLatin1String("BGRA")) {
                error({ServiceError::Kind::Malformed, QStringLiteral("malformed surface reply")});
                return;
            }
            if (!w || !hgt || !stride) {
                error({ServiceError::Kind::Malformed, QStringLiteral("surface size out of range")});
                return;
            }
            QString adoptError;
            auto adopted = SharedSurface::adopt(std::move(message.fds.front()), int(*w), int(*hgt),
                                                qsizetype(*stride), &adoptError);
            if (!adopted) {
                error({ServiceError::Kind::Malformed, adoptError});
                return;
            }
            reply(std::make_shared<const SharedSurface>(std::move(*adopted)));
        },
        std::move(onError));
}

} // namespace platform
