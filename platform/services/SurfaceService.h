#pragma once

#include "LaunchAgent.h"
#include "SharedSurface.h"
#include "SurfaceProtocol.h"
#include "ipc/Channel.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

class SerialQueue;
class Server;

// One fetchSurfaceWithReply: received; answer it once with reply(). channel() is there for
// services that end a connection themselves.
class SurfaceRequest
{
public:
    SurfaceRequest(std::shared_ptr<Channel> channel, QJsonObject request);
    // Vends the surface (its memfd travels with the reply) or none.
    void reply(const SharedSurface* surface) const;
    const std::shared_ptr<Channel>& channel() const { return m_channel; }
    const QJsonObject& request() const { return m_request; }

private:
    std::shared_ptr<Channel> m_channel;
    QJsonObject m_request;
};

// The service side of a surface protocol: listens on the protocol's service name and accepts
// connections only from this user running one of the allowed executables.
//
// A connection the client closes is "invalidated" (onInvalidated); capture services end then.
// Every handler runs on the queue.
class SurfaceServiceListener
{
public:
    struct Options
    {
        ServiceDirectories directories = ServiceDirectories::standard();
        // Absolute paths of the programs that may call; by default the installed camera extension.
        QStringList allowedCallerExecutables;
    };

    SurfaceServiceListener(const SurfaceProtocol& protocol, SerialQueue& queue, Options options);
    SurfaceServiceListener(const SurfaceProtocol& protocol, SerialQueue& queue);
    ~SurfaceServiceListener(); // stops listening and closes every connection
    SurfaceServiceListener(const SurfaceServiceListener&) = delete;
    SurfaceServiceListener& operator=(const SurfaceServiceListener&) = delete;

    std::function<void(const PeerCredentials&)> onAccepted;
    std::function<void(const PeerCredentials&)> onRefused;
    std::function<void(const SurfaceRequest&)> onFetchSurface;
    std::function<void()> onInvalidated;

    // Call on the queue.
    bool listen(QString* error = nullptr);
    void stop();
    const QString& socketPath() const;

    // The installed camera extension: <programs>/kestrelon-camera-extension.
    static QString cameraExtensionExecutable(const ServiceDirectories& dirs);

private:
    void accept(const std::shared_ptr<Channel>& channel);
    void handle(const std::shared_ptr<Channel>& channel, Message&& message);

    const SurfaceProtocol m_protocol;
    SerialQueue& m_queue;
    const Options m_options;
    std::unique_ptr<Server> m_server;
    std::vector<std::shared_ptr<Channel>> m_channels;
    QString m_path;
};

} // namespace platform
