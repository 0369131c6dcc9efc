#pragma once

#include "AcceptShortage.h"
#include "Channel.h"
#include "SocketPath.h"
#include "core/Clock.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace platform {

// Listens on a Unix stream socket inside a private (0700) folder and hands each accepted
// connection to onConnection on the queue. The handler checks the peer (Channel::peer()) and
// starts or closes the channel. One peer process holds at most kMaximumConnectionsPerPeer
// connections and all together at most kMaximumConnections. When the table is full, the
// connection that has owed a whole message the longest is closed to make room for the newcomer
// (see decideAdmission), so idle and trickling connections of other processes cannot shut a
// client out. A connection whose first message is not whole within kFirstMessageTimeout is
// closed, however many bytes of it came (a later frame is the channel's own watch). Out of
// descriptors, the waiting connection is taken off and closed (AcceptShortage), so the listener
// does not stay readable and spin.
class Server
{
public:
    static constexpr int kMaximumConnections = 256;
    static constexpr int kMaximumConnectionsPerPeer = 16;
    static constexpr std::chrono::seconds kFirstMessageTimeout{10};
    // Accepted per turn of the queue, so that the newest connections are read before more come.
    static constexpr int kAcceptsPerTurn = 16;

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
    int openConnections();
    bool admit(const std::shared_ptr<Channel>& channel);

    SerialQueue& m_queue;
    QString m_path;
    UniqueFd m_listener;
    BoundSocketFile m_file;
    AcceptShortage m_shortage{m_queue}; // queue only
    QSocketNotifier* m_notifier = nullptr;
    std::vector<std::weak_ptr<Channel>> m_connections;
    // A flood makes room many times a second: one log line now and then says how often.
    int m_unloggedEvictions = 0;
    std::chrono::milliseconds m_lastEvictionLog{-std::chrono::hours(1)};
};

// A non-blocking listening socket at path, 0600, in a folder created 0700 when missing that
// must be private to this user. What is at the path is cleared by clearSocketPath (with isOwn)
// first. Invalid with an error text on failure (a path too long for a socket address is refused,
// never cut).
UniqueFd listenOnSocket(const QString& path, int backlog, QString* error = nullptr,
                        const OwnListenerCheck& isOwn = {});

// Whether a live listener is at path (a file a dead process left is none). Never blocks: a
// listener whose queue is full still counts.
bool someoneListensOn(const QString& path);

// Who listens at path, as the kernel tells the one who dials: none when nobody does; credentials
// that are not valid when someone does but could not be asked within 200 ms (its queue is full).
// Nothing is written to the listener.
std::optional<PeerCredentials> listenerAt(const QString& path);

// Connects to a socket path; the channel runs on queue. Null with an error text on failure. A
// listener that does not take the connection within a second (stopped, flooded) is a failure.
std::shared_ptr<Channel> connectToSocket(const QString& path, SerialQueue& queue, QString* error = nullptr);

// Removes a socket file that nobody listens on any more (its owner is gone) once it is older
// than minimumAge, so that one being set up at this moment is left alone. True when removed.
bool removeAbandonedSocket(const QString& path, std::chrono::seconds minimumAge = std::chrono::seconds(5));

} // namespace platform
