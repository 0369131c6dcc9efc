#pragma once

#include "PeerCredentials.h"
#include "SocketPath.h"
#include "UniqueFd.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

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
    // clearSocketPath does with isOwn (a live listener of ours there fails at the bind step),
    // binds and listens; the socket file is 0600. Synchronous.
    bool listen(const QString& path, int backlog, Failure* failure = nullptr,
                const OwnListenerCheck& isOwn = {});
    // Whether the socket file at path() is still the one this listener bound. Any thread.
    bool isStillBound() const;
    // Binds at path() again, as listen() did, once its file went (deleted, or taken by a
    // stranger): the accept loop takes the new socket when it next waits for a connection. Any
    // thread but the listener's queue.
    bool bindAgain(Failure* failure = nullptr);
    // Runs the accept loop on the queue; returns at once.
    void start();
    // Wakes the loop and any read, waits for them to return and removes the socket file it bound.
    void stop();
    bool isListening() const { return m_listener.isValid(); }
    const QString& path() const { return m_path; }

private:
    UniqueFd bindSocket(const QString& path, Failure* failure);
    void acceptLoop();
    // False when stop() was called meanwhile.
    bool waitReadable(int fd, int timeoutMs);

    QString m_path;
    int m_backlog = 1;
    OwnListenerCheck m_isOwn;
    UniqueFd m_listener; // the queue's once listening
    mutable std::mutex m_fileMutex;
    BoundSocketFile m_file;  // under m_fileMutex
    UniqueFd m_rebound;      // under m_fileMutex: bound again, for the loop to take
    UniqueFd m_reboundEvent; // eventfd, readable once a socket was bound again
    UniqueFd m_wake; // eventfd, readable once stop() was called
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace platform
