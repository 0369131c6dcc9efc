/*
 * Offers one shared picture to local callers whose executable is on an allow list. A new
 * connection goes through accept(), which checks the peer and then either closes the channel or
 * keeps it in m_channels and starts it. Messages that arrive on it go to handle(), which turns a
 * valid one into a SurfaceRequest for onFetchSurface; the answer returns on the same channel. The
 * channel list has no lock of its own and relies on the queue to keep its users apart, so listen()
 * and stop() must run there.
 */
#include "SurfaceService.h"

#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/Server.h"

#include <QFileInfo>
#include <algorithm>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("SurfaceService"));

// Resolves links so that two spellings of one program compare equal. canonicalFilePath() is empty
// for a path that does not exist, and the path as given is then used.
QString canonical(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}

} // namespace

SurfaceRequest::SurfaceRequest(std::shared_ptr<Channel> channel, QJsonObject request)
    : m_channel(std::move(channel)), m_request(std::move(request))
{
}

void SurfaceRequest::reply(const SharedSurface* surface) const
{
    QJsonObject header{{QStringLiteral("request"), m_request.value(QStringLiteral("request"))}};
    if (!surface) {
        header.insert(QStringLiteral("surface"), QJsonValue::Null);
        m_channel->send(header);
        return;
    }
    header.insert(QStringLiteral("surface"), surface->describe());
    m_channel->send(header, {surface->fd()});
}

QString SurfaceServiceListener::cameraExtensionExecutable(const ServiceDirectories& dirs)
{
    return dirs.programs + QStringLiteral("/kestrelon-camera-extension");
}

SurfaceServiceListener::SurfaceServiceListener(const SurfaceProtocol& protocol, SerialQueue& queue)
    : SurfaceServiceListener(protocol, queue, Options{})
{
}

SurfaceServiceListener::SurfaceServiceListener(const SurfaceProtocol& protocol, SerialQueue& queue, Options options)
    : m_protocol(protocol), m_queue(queue), m_options(std::move(options))
{
}

SurfaceServiceListener::~SurfaceServiceListener()
{
    // The server and channel handlers capture this, so teardown runs on their queue and is waited
    // for.
    m_queue.sync([this] { stop(); });
}

const QString& SurfaceServiceListener::socketPath() const
{
    return m_path;
}

bool SurfaceServiceListener::listen(QString* error)
{
    m_path = serviceSocketPath(QString::fromLatin1(m_protocol.serviceName), m_options.directories);
    m_server = std::make_unique<Server>(m_queue);
    m_server->onConnection = [this](std::shared_ptr<Channel> channel) { accept(channel); };
    if (!m_server->listen(m_path, error)) {
        m_server.reset();
        return false;
    }
    return true;
}

void SurfaceServiceListener::stop()
{
    // The server goes first so that no new connection arrives during the teardown. The list is
    // emptied before the channels close, so a close handler finds nothing in m_channels and
    // returns without calling onInvalidated.
    m_server.reset();
    auto channels = std::exchange(m_channels, {});
    for (auto& c : channels)
        c->close();
}

void SurfaceServiceListener::accept(const std::shared_ptr<Channel>& channel)
{
    const PeerCredentials& peer = channel->peer();
    QStringList allowed = m_options.allowedCallerExecutables;
    // An empty list means the default caller, not that anyone may connect.
    if (allowed.isEmpty())
        allowed << cameraExtensionExecutable(m_options.directories);
    bool ok = false;
    if (peer.isValid() && peer.isSameUser() && !peer.executable.isEmpty()) {
        const QString exe = canonical(peer.executable);
        ok = std::any_of(allowed.begin(), allowed.end(), [&](const QString& a) { return canonical(a) == exe; });
    }
    if (!ok) {
        // A refused peer never affects the service.
        log.error(QStringLiteral("refusing connection from pid=%1").arg(peer.pid));
        if (onRefused)
            onRefused(peer);
        channel->close();
        return;
    }
    m_channels.push_back(channel);
    if (onAccepted)
        onAccepted(peer);
    // The handlers are given to the channel itself, so a shared pointer captured in them would
    // keep it alive in a cycle. m_channels holds the owning reference.
    std::weak_ptr<Channel> weakChannel = channel;
    channel->start(
        [this, weakChannel](Message&& message) {
            if (auto c = weakChannel.lock())
                handle(c, std::move(message));
        },
        [this, weakChannel] {
            auto c = weakChannel.lock();
            auto it = std::find(m_channels.begin(), m_channels.end(), c);
            if (!c || it == m_channels.end())
                return; // closed by stop()
            // The channel leaves the list before onInvalidated runs, so a callback that calls
            // stop() does not close it a second time.
            m_channels.erase(it);
            if (onInvalidated)
                onInvalidated();
        });
}

void SurfaceServiceListener::handle(const std::shared_ptr<Channel>& channel, Message&& message)
{
    const QJsonObject& h = message.header;
    QJsonObject refusal{{QStringLiteral("request"), h.value(QStringLiteral("request"))}};
    if (h.value(QStringLiteral("protocol")).toString() != QLatin1String(m_protocol.name)) {
        refusal.insert(QStringLiteral("error"), QStringLiteral("unsupported protocol"));
        channel->send(refusal);
        return;
    }
    if (h.value(QStringLiteral("method")).toString() != QLatin1String(kFetchSurfaceMethod)) {
        refusal.insert(QStringLiteral("error"), QStringLiteral("unknown method"));
        channel->send(refusal);
        return;
    }
    const SurfaceRequest request(channel, h);
    // Without a handler the client is told there is no surface instead of being left waiting.
    if (onFetchSurface)
        onFetchSurface(request);
    else
        request.reply(nullptr);
}

} // namespace platform
