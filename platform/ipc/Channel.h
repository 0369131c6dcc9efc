#pragma once

#include "PeerCredentials.h"
#include "UniqueFd.h"

#include <QByteArray>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace platform {

class SerialQueue;

// One framed message: a JSON header and the file descriptors that travel with it.
struct Message
{
    QJsonObject header;
    std::vector<UniqueFd> fds;
};

// A connected Unix stream socket carrying framed messages. A frame is a 32-bit little-endian
// length followed by that many bytes of compact JSON; its "fds" member counts the descriptors
// passed with it (SCM_RIGHTS on the frame's first byte). All socket I/O runs on the queue given
// to adopt(); send() and call() may be used from any thread and never block on the peer.
class Channel : public std::enable_shared_from_this<Channel>
{
public:
    static constexpr std::size_t kMaximumFrame = std::size_t(16) << 20;
    static constexpr int kMaximumFds = 8;
    // Partial frames held by all channels of the process together. Input that would pass it makes
    // room as the connection tables do: the channel whose unfinished frame began first is closed,
    // so connections that hold big frames unfinished cannot shut newer, legitimate ones out. A
    // frame must arrive whole within kStallTimeout of its first byte: a byte now and then does not
    // keep a connection.
    static constexpr std::size_t kMaximumBufferedInput = std::size_t(64) << 20;
    static constexpr std::chrono::seconds kStallTimeout{10};
    static std::size_t bufferedInputBytes();

    using MessageHandler = std::function<void(Message&&)>;
    using ClosedHandler = std::function<void()>;

    // Takes a connected socket. Nothing is read before start().
    static std::shared_ptr<Channel> adopt(UniqueFd socket, SerialQueue& queue);
    ~Channel();

    // Handlers run on the queue. Replies to call() never reach onMessage.
    void start(MessageHandler onMessage, ClosedHandler onClosed);
    // Queues one message; fds are duplicated, the caller keeps its own.
    void send(QJsonObject header, const std::vector<int>& fds = {});
    // Sends a request with a fresh "id" and waits for the message whose "reply_to" is that id.
    // Must not run on the channel's queue. No reply within timeout, or a closed channel: nullopt.
    std::optional<Message> call(QJsonObject request, std::chrono::milliseconds timeout,
                                const std::vector<int>& fds = {});
    // Answers a request received from the peer.
    void reply(const QJsonObject& request, QJsonObject header, const std::vector<int>& fds = {});
    // Closes the socket; onClosed runs once, on the queue.
    void close();

    bool isOpen() const { return m_open.load(); }
    // Whether the peer has sent anything since the connection was made.
    bool hasHeardFromPeer() const { return m_heard.load(); }
    // Whether a whole message of the peer has arrived since the connection was made.
    bool hasCompletedMessage() const { return m_completed.load(); }
    // On the queue: whether the peer owes a message (none finished yet, or one begun), and since
    // when (the adoption or the unfinished frame's first byte); else when its last one finished.
    struct InputState
    {
        bool owesMessage = true;
        std::chrono::milliseconds since{0};
    };
    InputState inputState() const;
    const PeerCredentials& peer() const { return m_peer; }
    // Bytes queued but not yet taken by the kernel: how far the peer lags behind.
    std::size_t pendingBytes() const { return m_pendingBytes.load(); }
    SerialQueue& queue() const { return m_queue; }

private:
    Channel(UniqueFd socket, SerialQueue& queue);
    struct Outgoing
    {
        QByteArray bytes;
        std::size_t offset = 0;
        std::vector<UniqueFd> fds;
    };
    void enqueue(Outgoing&& out);
    void flush();
    void readAvailable();
    bool parseFrames();
    // Counts m_in in the process-wide total; false when this channel must make room itself.
    bool accountInput(bool frameBegan);
    void releaseInput();
    void watchForStall();
    void shutdown();

    UniqueFd m_socket;
    SerialQueue& m_queue;
    PeerCredentials m_peer;
    std::atomic<bool> m_open{true};
    std::atomic<bool> m_heard{false};
    std::atomic<bool> m_completed{false};
    std::atomic<std::size_t> m_pendingBytes{0};
    // Queue-only state.
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    MessageHandler m_onMessage;
    ClosedHandler m_onClosed;
    QByteArray m_in;
    std::atomic<bool> m_evicted{false}; // closed to make room for newer input
    std::size_t m_inOffset = 0;         // stream position of m_in's first byte
    // Descriptors not yet claimed by a frame, each with the stream position of the last byte
    // read with it: it belongs to the frame holding that byte.
    std::deque<std::pair<std::size_t, UniqueFd>> m_inFds;
    std::chrono::milliseconds m_adopted{0};
    std::chrono::milliseconds m_frameStarted{0}; // first byte of the unfinished frame
    std::chrono::milliseconds m_lastCompleted{0};
    bool m_stallWatch = false;
    std::deque<Outgoing> m_out;
    bool m_closedReported = false;
    // Calls in flight.
    struct Pending;
    std::mutex m_callMutex;
    std::map<qint64, std::shared_ptr<Pending>> m_calls;
    qint64 m_nextId = 1;
};

} // namespace platform
