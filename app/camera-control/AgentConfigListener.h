#pragma once

#include "AgentConfigHandler.h"
#include "ipc/PeerCredentials.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class StreamListener;
class StreamConnection;
} // namespace platform

// The agent socket: accepts the agent, cuts its byte stream into newline-terminated JSON
// documents, checks each is a widget configuration and hands it to the configuration handling
// on the work queue "com.kestrelon.app.AgentConfigListener". Nothing is ever written back.
//
// Only the supervised agent is served: same user, and the process id (and executable, when
// known) of the agent the supervisor started. The socket is 0600 in a private folder.
class AgentConfigListener
{
public:
    // True for the one process allowed to drive the camera picture.
    using PeerCheck = std::function<bool(const platform::PeerCredentials&)>;

    // A longer line is skipped up to its line feed: no camera property takes that much.
    static constexpr qsizetype maxLineBytes = 4 * 1024 * 1024;
    static constexpr int readBufferBytes = 4096;

    AgentConfigListener(AgentConfigHandler::Services services, PeerCheck isAgent,
                        platform::Clock& clock = platform::Clock::system(),
                        std::optional<QString> socketPath = std::nullopt);
    // Stops listening and removes the socket file.
    ~AgentConfigListener();

    AgentConfigListener(const AgentConfigListener&) = delete;
    AgentConfigListener& operator=(const AgentConfigListener&) = delete;

    // Binds and starts accepting; returns at once. Safe to call once. From then on the socket is
    // made again within keepInterval when its file goes (deleted, or taken by another program).
    void start();
    static constexpr std::chrono::milliseconds keepInterval{1000};
    // Synchronous reads, never from the socket queue.
    bool isRunning() const;
    // Why start() could not listen; empty when it listens or has not been asked to.
    QString failure() const;
    const QString& socketPath() const { return m_socketPath; }
    AgentConfigHandler& handler() { return *m_handler; }

    // "kestrelon-agent.sock" in the application-group container; when the container is not
    // usable or the path does not fit a socket address, "agent.sock" in the user's private
    // runtime folder.
    static QString defaultSocketPath();
    static QString fallbackSocketPath();
    // The container's path, whether or not it fits a socket address; none without a container.
    static std::optional<QString> containerSocketPath();

private:
    void startOnSocketQueue();
    bool acceptPeer(const platform::PeerCredentials& peer);
    void readLoop(platform::StreamConnection& connection);
    void handleLine(QByteArray line);
    static void processConfig(AgentConfigHandler& handler, const QByteArray& data);

    struct Keeper;

    QString m_socketPath;
    PeerCheck m_isAgent;
    std::shared_ptr<Keeper> m_keeper;
    std::unique_ptr<AgentConfigHandler> m_handler;
    std::unique_ptr<platform::StreamListener> m_listener;
    std::atomic<bool> m_running{false};
    mutable std::mutex m_failureMutex;
    QString m_failure;
};
