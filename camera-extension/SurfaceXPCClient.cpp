/*
 * Fetches a capture service's shared surface over one reused connection. Public calls only queue
 * work, and since fetching, closing and setting the handler run one after another on the client's
 * serial queue, the connection and the handler need no lock. A fetch takes the live connection or
 * dials a new one, then passes the surface, or null, to its completion. Queued work and connection
 * handlers hold the client weakly, so they never prolong its life while waiting. The two
 * subclasses supply only the protocol, labels and allowed executable.
 */
#include "SurfaceXPCClient.h"

#include "DeskModeSurfaceProtocol.h"
#include "PiPSurfaceProtocol.h"
#include "core/SerialQueue.h"

using namespace platform;

SurfaceXPCClient::SurfaceXPCClient(const SurfaceProtocol& protocol, const QString& queueLabel,
                                   const QString& category, ServiceConnectionOptions options)
    : m_protocol(protocol), m_options(std::move(options)),
      m_log(QStringLiteral("com.kestrelon.app.cameraextension"), category),
      m_queue(std::make_unique<SerialQueue>(queueLabel))
{
}

SurfaceXPCClient::~SurfaceXPCClient()
{
    // The connection was created with a reference to the queue, so it goes first: retire() below
    // may take the queue away before the members are destroyed.
    m_connection.reset();
    // The last reference can go inside one of our own work items; a queue never stops itself.
    if (m_queue->isCurrent())
        SerialQueue::retire(std::move(m_queue));
}

void SurfaceXPCClient::drain()
{
    // The queue is serial, so this empty item runs only after the items queued before it.
    m_queue->sync([] {});
}

void SurfaceXPCClient::fetchSurface(Completion completion)
{
    m_queue->async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            // Even with the client gone the caller gets its answer, so it never waits for a
            // completion that cannot come.
            completion(nullptr);
            return;
        }
        auto connection = self->dialIfNeeded();
        // The handlers hold only what they log with and the completion, never the client.
        const Logger log = self->m_log;
        const QString protocolName = QLatin1String(self->m_protocol.name);
        platform::fetchSurface(
            *connection, self->m_protocol,
            [log, completion](::SharedSurface surface) {
                if (surface)
                    log.notice(
                        QStringLiteral("fetchSurface: received the shared surface from the capture service"));
                else
                    log.notice(QStringLiteral("fetchSurface: the capture service sent no surface"));
                completion(std::move(surface));
            },
            [log, completion, protocolName](const ServiceError& error) {
                if (error.kind == ServiceError::Kind::NotConforming)
                    log.error(QStringLiteral("the capture service does not serve %1").arg(protocolName));
                else
                    log.error(QStringLiteral("capture service error: %1").arg(error.text));
                // A failure and a service without a surface both reach the caller as null; only
                // the log tells them apart.
                completion(nullptr);
            });
    });
}

void SurfaceXPCClient::close()
{
    // Queue order decides: a fetch queued before this uses the old connection, one queued after it
    // dials anew. With no connection this does nothing.
    m_queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->m_connection)
            return;
        self->m_connection->invalidate();
        self->m_connection.reset();
        self->m_log.notice(QStringLiteral("connection to the capture service closed"));
    });
}

void SurfaceXPCClient::setInterruptionHandler(std::function<void()> handler)
{
    m_queue->async([weak = weak_from_this(), handler = std::move(handler)] {
        if (auto self = weak.lock())
            self->m_onInterrupted = handler;
    });
}

std::shared_ptr<ServiceConnection> SurfaceXPCClient::dialIfNeeded()
{
    // An invalidated connection is only waiting for its handler to clear it.
    if (m_connection && !m_connection->isInvalidated())
        return m_connection;
    const QString serviceName = QLatin1String(m_protocol.serviceName);
    auto connection = ServiceConnection::create(serviceName, *m_queue, m_options);
    std::weak_ptr<SurfaceXPCClient> weak = weak_from_this();
    std::weak_ptr<ServiceConnection> weakConnection = connection;
    const Logger log = m_log;
    // The connection keeps this handler, so a strong reference to the connection here would be a
    // cycle that keeps it alive.
    connection->setInvalidationHandler([weak, weakConnection, log] {
        log.notice(QStringLiteral("connection to the capture service ended"));
        auto self = weak.lock();
        if (!self)
            return;
        // The connection member belongs to the queue, so it is cleared there. If A ends and a
        // fetch dials B before this item runs, the comparison finds B and leaves it.
        self->m_queue->async([weak, weakConnection] {
            auto self = weak.lock();
            auto invalidated = weakConnection.lock();
            // A newer connection stored meanwhile stays.
            if (self && self->m_connection && self->m_connection == invalidated)
                self->m_connection.reset();
        });
    });
    // An interruption leaves the connection stored, so the next fetch reuses it unless it has been
    // invalidated. The callback is looked up at that moment, so the one set last is the one that
    // runs.
    connection->setInterruptionHandler([log, weak] {
        log.notice(QStringLiteral("connection to the capture service interrupted (the service exited)"));
        if (auto self = weak.lock(); self && self->m_onInterrupted)
            self->m_onInterrupted();
    });
    m_connection = connection;
    ++m_dialCount;
    m_log.notice(QStringLiteral("connecting to the capture service %1").arg(serviceName));
    return connection;
}

PiPXPCClient::PiPXPCClient(ServiceConnectionOptions options)
    : SurfaceXPCClient(PiPSurfaceProtocol, QStringLiteral("com.kestrelon.app.cameraextension.PiPXPCClient"),
                       QStringLiteral("pipmode-xpc"), std::move(options))
{
}

ServiceConnectionOptions PiPXPCClient::defaultOptions()
{
    ServiceConnectionOptions options;
    // Options passed by a caller replace this list entirely; nothing is merged in.
    options.allowedServiceExecutables = {options.directories.programs + QStringLiteral("/insetcaster")};
    return options;
}

DeskModeXPCClient::DeskModeXPCClient(ServiceConnectionOptions options)
    : SurfaceXPCClient(DeskModeSurfaceProtocol,
                       QStringLiteral("com.kestrelon.app.cameraextension.DeskModeXPCClient"),
                       QStringLiteral("deskmode-xpc"), std::move(options))
{
}

ServiceConnectionOptions DeskModeXPCClient::defaultOptions()
{
    ServiceConnectionOptions options;
    options.allowedServiceExecutables = {options.directories.programs + QStringLiteral("/tablecaster")};
    return options;
}
