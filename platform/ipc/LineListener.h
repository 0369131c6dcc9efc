#pragma once

#include "AcceptShortage.h"
#include "PeerCredentials.h"
#include "SocketPath.h"
#include "UniqueFd.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace platform {

class SerialQueue;

// A Unix stream socket that answers one line with one line per connection, on a serial queue
// that it never blocks. Only this user's processes are read. A line must arrive whole within
// lineDeadline of the accept, however it trickles; at most maxConnections wait at once
// (maxConnectionsPerPeer of one process), and when the table is full the connection that has
// waited longest is closed to make room for the newcomer (decideAdmission). So idle and slow
// connections can neither use up the process's descriptors nor shut a client out; out of
// descriptors, the waiting connection is taken off and closed (AcceptShortage), so the listener
// does not spin.
class LineListener
{
public:
    struct Limits
    {
        int maxConnections = 8;
        int maxConnectionsPerPeer = 4;
        std::chrono::milliseconds lineDeadline{5000};
        qsizetype maxLineBytes = 64 * 1024;
    };

    explicit LineListener(SerialQueue& queue, Limits limits);
    ~LineListener(); // stop()
    LineListener(const LineListener&) = delete;
    LineListener& operator=(const LineListener&) = delete;

    // Runs on the queue with the line (without its line feed): the reply, sent with a line feed;
    // an empty one closes the connection without an answer.
    std::function<QByteArray(const QByteArray& line, const PeerCredentials& peer)> onLine;

    // As listenOnSocket: 0600 in a private folder, a stale file replaced, a live one not (unless
    // isOwn says it is a stranger's: kept aside).
    bool listen(const QString& path, QString* error = nullptr, const OwnListenerCheck& isOwn = {});
    // Closes every connection and removes the socket file it bound.
    void stop();
    const QString& path() const { return m_path; }
    // Whether the socket file at path() is still the one this listener bound.
    bool isStillBound() const { return m_file.isThere(); }

private:
    struct Connection;
    void acceptPending();
    // False once the connection is closed (answered, ended or over its limits).
    bool readFrom(Connection* connection);
    void drop(Connection* connection);
    void stopOnQueue();

    SerialQueue& m_queue;
    Limits m_limits;
    QString m_path;
    UniqueFd m_listener;
    BoundSocketFile m_file;
    AcceptShortage m_shortage{m_queue}; // queue only
    QSocketNotifier* m_notifier = nullptr;
    std::vector<std::unique_ptr<Connection>> m_connections; // queue only
};

} // namespace platform
