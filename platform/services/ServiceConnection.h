#pragma once

#include "LaunchAgent.h"
#include "SharedSurface.h"
#include "SurfaceProtocol.h"
#include "ipc/Channel.h"

#include <QJsonObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace platform {

class SerialQueue;

struct ServiceError
{
    enum class Kind {
        Unreachable,  // nobody listens and no registered agent could be started
        PeerRefused,  // the listener is not the program we expect
        Interrupted,  // the service went away before it replied
        Invalidated,  // the connection was invalidated
        NotConforming, // the service does not speak the protocol
        Malformed,    // the reply broke the protocol
    };
    Kind kind;
    QString text;
};

struct ServiceConnectionOptions
{
    ServiceDirectories directories = ServiceDirectories::standard();
    // Executables (absolute paths) a listener may run; the listener must also be this user.
    QStringList allowedServiceExecutables;
    // How long a dial waits for a program it started to listen.
    std::chrono::milliseconds launchTimeout{3000};
};

// A connection to a named on-demand service, dialled lazily on the first message. When nobody
// listens, the program of the registered launch agent that declares the name is started and
// the dial retries until it listens or the launch time-out passes.
//
// Interruption: the service went away while the connection stayed valid (its pending replies
// fail with Interrupted); the next message dials, and so starts the service, again.
// Invalidation: the connection is over for good, by invalidate() or because the service cannot
// be reached or is not the program we expect; later messages fail with Invalidated. Each handler
// runs on the queue; invalidation runs once.
//
// Everything runs on the queue given at creation, which must outlive the connection.
class ServiceConnection : public std::enable_shared_from_this<ServiceConnection>
{
public:
    using ReplyHandler = std::function<void(Message&&)>;
    using ErrorHandler = std::function<void(const ServiceError&)>;

    static std::shared_ptr<ServiceConnection> create(QString serviceName, SerialQueue& queue,
                                                     ServiceConnectionOptions options = {});
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Set before the first message.
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    // Sends a request; exactly one of reply and error runs later, on the queue. A "request"
    // number is added to the header and matched in the reply.
    void send(QJsonObject request, ReplyHandler reply, ErrorHandler error);
    void invalidate();

    const QString& serviceName() const { return m_serviceName; }
    bool isInvalidated() const;
    // The pid of the service at the other end, 0 when not connected.
    pid_t peerPid() const;

private:
    ServiceConnection(QString serviceName, SerialQueue& queue, ServiceConnectionOptions options);
    bool dial(ServiceError* error);                       // queue only
    std::shared_ptr<Channel> connectOnce(QString* error); // queue only
    void onMessage(Message&& message);
    void onClosed(const std::shared_ptr<Channel>& channel);
    void doInvalidate();
    void failPending(ServiceError::Kind kind, const QString& text);

    struct Pending
    {
        ReplyHandler reply;
        ErrorHandler error;
    };

    const QString m_serviceName;
    SerialQueue& m_queue;
    const ServiceConnectionOptions m_options;
    // Queue-only state.
    std::shared_ptr<Channel> m_channel;
    std::map<qint64, Pending> m_pending;
    qint64 m_nextRequest = 1;
    bool m_invalidated = false;
    std::function<void()> m_onInvalidated;
    std::function<void()> m_onInterrupted;
    std::atomic<pid_t> m_peerPid{0};
    std::atomic<bool> m_invalidatedFlag{false};
};

// Sends fetchSurfaceWithReply: of protocol over the connection. reply gets the surface (adopted
// read-only) or null when the service has none; error gets why no answer could be used.
void fetchSurface(ServiceConnection& connection, const SurfaceProtocol& protocol,
                  std::function<void(std::shared_ptr<const SharedSurface>)> reply,
                  ServiceConnection::ErrorHandler error);

} // namespace platform
