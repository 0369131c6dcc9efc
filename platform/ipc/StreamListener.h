#pragma once

#include "PeerCredentials.h"
#include "SocketPath.h"
#include "UniqueFd.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace platform {

class SerialQueue;

// One accepted connection of a StreamListener, readable as a plain byte stream.
class StreamConnection
{
public:
    const PeerCredentials& peer() const { return m_peer; }
    // Waits for bytes: the count read, 0 at end of stream or once the listener stops, -1 on an
    // error (errorNumber()). Interrupted waits and reads are resumed.
    qint64 read(char* buffer, qint64 size);
    int errorNumber() const { return m_error; }

private:
    friend class StreamListener;
    StreamConnection(int fd, int wakeFd, PeerCredentials peer)
        : m_fd(fd), m_wakeFd(wakeFd), m_peer(std::move(peer))
    {
    }
    int m_fd;
    int m_wakeFd;
    PeerCredentials m_peer;
    int m_error = 0;
};

// A Unix stream socket for peers that speak a raw byte stream (not Channel frames): a blocking
// accept loop on its own serial queue serves one connection at a time. Every peer is checked
// before a byte of it is read. Transient accept errors (interrupted calls, aborted connections,
// descriptor or memory shortage) are reported and retried; only a broken listening socket ends
// the loop.
class StreamListener
{
public:
    struct Failure
    {
        enum class Step { path, folder, socket, bind, listen } step = Step::path;
        int errorNumber = 0;
        QString detail;
    };

    explicit StreamListener(const QString& queueLabel);
    ~StreamListener(); // stop()
    StreamListener(const StreamListener&) = delete;
    StreamListener& operator=(const StreamListener&) = delete;

    // Set before start(); they run on the listener's queue.
    std::function<bool(const PeerCredentials&)> acceptPeer; // false: closed unread
    std::function<void(StreamConnection&)> serve;           // returns when done with the connection
    std::function<void(int errorNumber, bool retrying)> onAcceptError;

    // Creates the socket's folder 0700 (it must be private to this user), clears the path as
    // clearSocketPath does (a live listener there fails at the bind step), binds and listens; the
    // socket file is 0600. Synchronous.
    bool listen(const QString& path, int backlog, Failure* failure = nullptr);
    // Runs the accept loop on the queue; returns at once.
    void start();
    // Wakes the loop and any read, waits for them to return and removes the socket file it bound.
    void stop();
    bool isListening() const { return m_listener.isValid(); }
    const QString& path() const { return m_path; }

private:
    void acceptLoop();
    // False when stop() was called meanwhile.
    bool waitReadable(int fd, int timeoutMs);

    QString m_path;
    UniqueFd m_listener;
    BoundSocketFile m_file;
    UniqueFd m_wake; // eventfd, readable once stop() was called
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace platform
