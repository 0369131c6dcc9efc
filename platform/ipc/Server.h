#pragma once

#include "Channel.h"
#include "core/Clock.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace platform {

// Listens on a Unix stream socket inside a private (0700) folder and hands each accepted
// connection to onConnection on the queue. The handler checks the peer (Channel::peer()) and
// starts or closes the channel. One peer process holds at most kMaximumConnectionsPerPeer
// connections and all together at most kMaximumConnections: later ones are closed at once, so a
// process that dials and forgets cannot shut the others out. A connection that sends nothing
// within kFirstMessageTimeout is closed (a stalled frame is the channel's own watch). Out of
// descriptors, a spare one accepts and closes the waiting connection, so the listener does not
// stay readable and spin.
class Server
{
public:
    static constexpr int kMaximumConnections = 256;
    static constexpr int kMaximumConnectionsPerPeer = 16;
    static constexpr std::chrono::seconds kFirstMessageTimeout{10};

    explicit Server(SerialQueue& queue);
    ~Server(); // stops listening and removes the socket file
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::function<void(std::shared_ptr<Channel>)> onConnection;

    // The parent folder is created 0700 when missing and must be private to this user.
    bool listen(const QString& path, QString* error = nullptr);
    void stop();
    const QString& path() const { return m_path; }

private:
    void acceptPending();
    bool refuseOne();
    int openConnections();

    SerialQueue& m_queue;
    QString m_path;
    UniqueFd m_listener;
    UniqueFd m_spare; // given up to accept-and-close when the process runs out of descriptors
    QSocketNotifier* m_notifier = nullptr;
    std::vector<std::weak_ptr<Channel>> m_connections;
    bool m_backingOff = false;
    TimerHandle m_backoff;
};

// Connects to a socket path; the channel runs on queue. Null with an error text on failure. A
// listener that does not take the connection within a second (stopped, flooded) is a failure.
std::shared_ptr<Channel> connectToSocket(const QString& path, SerialQueue& queue, QString* error = nullptr);

// Removes a socket file that nobody listens on any more (its owner is gone) once it is older
// than minimumAge, so that one being set up at this moment is left alone. True when removed.
bool removeAbandonedSocket(const QString& path, std::chrono::seconds minimumAge = std::chrono::seconds(5));

} // namespace platform
