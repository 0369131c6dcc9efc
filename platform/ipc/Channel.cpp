/*
 * Carries JSON messages and file descriptors over a socket, each frame being a 4-byte
 * little-endian length followed by compact JSON. send() builds a frame and hands it to the queue,
 * where flush() writes as much as the socket takes. readAvailable() collects bytes and
 * descriptors, parseFrames() cuts messages out of them for a blocked call() or the handler, and
 * accountInput() charges the unfinished rest against a limit shared by the process. Buffers and
 * notifiers are worked on in the queue, while m_callMutex guards the table of calls. Socket and
 * framing errors end in shutdown(), which also wakes blocked callers.
 */
#include "Channel.h"

#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <QJsonDocument>
#include <QSocketNotifier>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("Channel"));

// The unfinished frames of every channel of the process: how many bytes each holds, and in which
// order their frames began.
struct InputLedger
{
    struct Holder
    {
        // Weak, so that being listed here does not keep a channel alive.
        std::weak_ptr<Channel> channel;
        std::size_t bytes = 0;
        std::uint64_t order = 0;
    };
    std::mutex mutex;
    // Equals the sum of bytes over holders whenever the mutex is free; a channel without an
    // unfinished frame has no entry.
    std::size_t total = 0;
    std::uint64_t nextOrder = 0;
    std::map<const Channel*, Holder> holders;
};

InputLedger& ledger()
{
    static InputLedger* ledger = new InputLedger; // never destroyed: channels may outlive statics
    return *ledger;
}

} // namespace

std::size_t Channel::bufferedInputBytes()
{
    InputLedger& l = ledger();
    std::lock_guard lock(l.mutex);
    return l.total;
}

// Shared by the thread blocked in call() and the queue that answers it, so it outlives a caller
// that timed out. Finished without a reply means the channel closed.
struct Channel::Pending
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Message> reply;
};

Channel::Channel(UniqueFd socket, SerialQueue& queue)
    : m_socket(std::move(socket)), m_queue(queue), m_peer(PeerCredentials::of(m_socket.get())),
      m_adopted(queue.clock().uptime())
{
}

Channel::InputState Channel::inputState() const
{
    // An unfinished frame counts from its own start, even on a channel that completed others
    // before; a channel that has completed none counts from its adoption.
    if (!m_in.isEmpty())
        return {true, m_frameStarted};
    if (!m_completed.load())
        return {true, m_adopted};
    return {false, m_lastCompleted};
}

std::shared_ptr<Channel> Channel::adopt(UniqueFd socket, SerialQueue& queue)
{
    return std::shared_ptr<Channel>(new Channel(std::move(socket), queue));
}

Channel::~Channel()
{
    // The ledger is keyed by address: an entry left behind would pass to a later channel allocated
    // at the same place.
    releaseInput();
    // The notifiers live on the queue's thread and were deleted by shutdown(); a channel that
    // never started has none.
    m_socket.reset();
}

void Channel::start(MessageHandler onMessage, ClosedHandler onClosed)
{
    auto self = shared_from_this();
    m_queue.async([self, onMessage = std::move(onMessage), onClosed = std::move(onClosed)]() mutable {
        self->m_onMessage = std::move(onMessage);
        self->m_onClosed = std::move(onClosed);
        // Closed before this ran. The handlers are stored first so that shutdown() can still
        // report the closing.
        if (!self->m_open.load()) {
            self->shutdown();
            return;
        }
        self->m_readNotifier =
            new QSocketNotifier(self->m_socket.get(), QSocketNotifier::Read, self->m_queue.context());
        QObject::connect(self->m_readNotifier, &QSocketNotifier::activated, self->m_readNotifier,
                         [weak = std::weak_ptr<Channel>(self)] {
                             // The weak pointer keeps the notifier from owning the channel; the
                             // lock holds it for the length of the read.
                             if (auto c = weak.lock())
                                 c->readAvailable();
                         });
        self->m_writeNotifier =
            new QSocketNotifier(self->m_socket.get(), QSocketNotifier::Write, self->m_queue.context());
        // A socket is writable most of the time, so this notifier stays off except while flush()
        // waits for room; otherwise it would fire without pause.
        self->m_writeNotifier->setEnabled(false);
        QObject::connect(self->m_writeNotifier, &QSocketNotifier::activated, self->m_writeNotifier,
                         [weak = std::weak_ptr<Channel>(self)] {
                             if (auto c = weak.lock())
                                 c->flush();
                         });
        // Messages sent before start() have been waiting in m_out.
        self->flush();
    });
}

void Channel::send(QJsonObject header, const std::vector<int>& fds)
{
    if (!m_open.load())
        return;
    Outgoing out;
    for (int fd : fds) {
        // The bytes leave later, on the queue, so the frame needs descriptors of its own: the
        // caller may close its originals once send() returns.
        UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!dup.isValid()) {
            log.error(QStringLiteral("cannot duplicate a descriptor for sending"));
            // One failed duplicate drops the whole message, and the duplicates already made close
            // with out.
            return;
        }
        out.fds.push_back(std::move(dup));
    }
    // The receiver compares this number with the descriptors that arrive and closes on a mismatch,
    // so it replaces any "fds" already in the header.
    header.insert(QStringLiteral("fds"), int(out.fds.size()));
    const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // The prefix counts the JSON alone: a document of 20 bytes makes a frame of 24, starting with
    // 14 00 00 00 in hex.
    out.bytes.resize(4);
    qToLittleEndian<quint32>(quint32(json.size()), out.bytes.data());
    out.bytes.append(json);
    enqueue(std::move(out));
}

void Channel::enqueue(Outgoing&& out)
{
    m_pendingBytes += std::size_t(out.bytes.size());
    auto self = shared_from_this();
    auto item = std::make_shared<Outgoing>(std::move(out));
    m_queue.async([self, item] {
        if (!self->m_open.load())
            return;
        self->m_out.push_back(std::move(*item));
        self->flush();
    });
}

void Channel::flush()
{
    if (!m_readNotifier) // not started yet: start() flushes
        return;
    while (!m_out.empty() && m_open.load()) {
        Outgoing& out = m_out.front();
        iovec iov{out.bytes.data() + out.offset, std::size_t(out.bytes.size()) - out.offset};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaximumFds)];
        // Descriptors travel with the first bytes of their frame and go out once; the rest of a
        // partly written frame is sent without them.
        if (out.offset == 0 && !out.fds.empty()) {
            const std::size_t n = std::min<std::size_t>(out.fds.size(), kMaximumFds);
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * n);
            auto* fdData = reinterpret_cast<int*>(CMSG_DATA(cmsg));
            for (std::size_t i = 0; i < n; ++i)
                fdData[i] = out.fds[i].get();
        }
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error here instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::sendmsg(m_socket.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The frame stays at the front of m_out with its offset, and the notifier calls
                // flush() again when there is room.
                m_writeNotifier->setEnabled(true);
                return;
            }
            // This clears m_out, so the reference out must not be used afterwards.
            shutdown();
            return;
        }
        // If 10 bytes of a 24-byte frame went out, the next turn starts at byte 10 with 14 left.
        out.offset += std::size_t(sent);
        // The kernel holds its own references once sendmsg() has succeeded, so the duplicates can
        // close now.
        out.fds.clear();
        m_pendingBytes -= std::size_t(sent);
        if (out.offset >= std::size_t(out.bytes.size()))
            m_out.pop_front();
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void Channel::readAvailable()
{
    // A handler called from parseFrames() may drop the last outside reference, yet the members are
    // still used after it returns.
    auto keepAlive = shared_from_this();
    for (;;) {
        char buffer[65536];
        iovec iov{buffer, sizeof(buffer)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaximumFds)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(m_socket.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            shutdown();
            return;
        }
        // The kernel ends a read at the last byte of the write that carried descriptors.
        const std::size_t lastByte = m_inOffset + std::size_t(m_in.size()) + std::size_t(n > 0 ? n - 1 : 0);
        // Each descriptor is tagged with the stream position of the last byte of its read. With
        // 100 bytes consumed earlier, 10 held and 30 just read, that is 139, so the frame ending
        // at 140 claims it.
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(cmsg));
                // Taken into ownership before any check, so that the exits below close them
                // through shutdown().
                for (std::size_t i = 0; i < count; ++i)
                    m_inFds.emplace_back(lastByte, UniqueFd(fds[i]));
            }
        }
        // Zero bytes is the peer's end of stream. MSG_CTRUNC means descriptors were lost for want
        // of space, after which frames and descriptors can no longer be matched.
        if (n == 0 || (msg.msg_flags & MSG_CTRUNC)) {
            if (msg.msg_flags & MSG_CTRUNC)
                log.error(QStringLiteral("peer %1 sent too many descriptors; closing").arg(m_peer.pid));
            shutdown();
            return;
        }
        // Both values are taken before parsing, which changes m_in and m_inOffset; comparing them
        // afterwards shows whether a frame was completed in this read.
        const bool startsFrame = m_in.isEmpty();
        const std::size_t consumedBefore = m_inOffset;
        m_in.append(buffer, int(n));
        m_heard = true;
        const std::chrono::milliseconds now = m_queue.clock().uptime();
        if (startsFrame)
            m_frameStarted = now;
        // Parsing comes first, so that only the unfinished remainder is charged. The argument is
        // true when that remainder belongs to a frame that began with this read, which gives it a
        // new place in the ledger's order.
        if (!parseFrames() || !accountInput(startsFrame || m_inOffset != consumedBefore)) {
            shutdown();
            return;
        }
        if (m_inOffset != consumedBefore) {
            m_lastCompleted = now;
            m_frameStarted = now; // what is left began with this read
        }
        // What waits belongs to the one unfinished frame, which may carry kMaximumFds at most.
        if (m_inFds.size() > std::size_t(kMaximumFds)) {
            log.error(QStringLiteral("peer %1 sent descriptors no frame announces; closing").arg(m_peer.pid));
            shutdown();
            return;
        }
        if (!m_in.isEmpty())
            watchForStall();
        if (!m_open.load())
            return;
    }
}

bool Channel::parseFrames()
{
    while (m_in.size() >= 4 && m_open.load()) {
        const quint32 length = qFromLittleEndian<quint32>(m_in.constData());
        // Tested on the prefix alone, before the body is waited for, so an oversized frame is
        // refused without being buffered.
        if (length > kMaximumFrame) {
            log.error(QStringLiteral("peer %1 sent a frame of %2 bytes (limit %3); closing")
                          .arg(m_peer.pid)
                          .arg(length)
                          .arg(kMaximumFrame));
            return false;
        }
        if (std::size_t(m_in.size()) < 4 + std::size_t(length))
            return true;
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(m_in.mid(4, int(length)), &parseError);
        m_in.remove(0, int(4 + length));
        // Now the stream position just past this frame, which the descriptor test below compares
        // with the tags.
        m_inOffset += 4 + std::size_t(length);
        m_completed = true;
        if (m_in.isEmpty() && m_in.capacity() > (1 << 20))
            m_in.squeeze(); // a big frame's buffer is not kept for the next small one
        if (!doc.isObject()) {
            log.error(QStringLiteral("peer %1 sent a malformed frame; closing").arg(m_peer.pid));
            return false;
        }
        Message message;
        message.header = doc.object();
        const int fdCount = message.header.value(QStringLiteral("fds")).toInt(0);
        std::size_t carried = 0; // descriptors that came with this frame's bytes
        // For a frame ending at 140, a descriptor tagged 139 is counted, while one tagged 150
        // stays for a later frame. Tags never decrease along the queue, so the count can stop at
        // the first that is too high.
        while (carried < m_inFds.size() && m_inFds[carried].first < m_inOffset)
            ++carried;
        if (fdCount < 0 || fdCount > kMaximumFds || std::size_t(fdCount) != carried) {
            // Unannounced descriptors are closed with the channel, never kept.
            log.error(QStringLiteral("peer %1 sent a frame with a wrong descriptor count; closing")
                          .arg(m_peer.pid));
            return false;
        }
        for (int i = 0; i < fdCount; ++i) {
            message.fds.push_back(std::move(m_inFds.front().second));
            m_inFds.pop_front();
        }
        const QJsonValue replyTo = message.header.value(QStringLiteral("reply_to"));
        if (replyTo.isDouble()) {
            // A number outside qint64 answers no call (and must never reach the conversion).
            const double replyId = replyTo.toDouble();
            // Doubles hold each whole number up to 2^53, about 9.007e15, so an id within this
            // bound converts exactly; -1 and 3.5 match no call.
            const bool whole = replyId >= 0 && replyId <= 9.0e15 && std::trunc(replyId) == replyId;
            std::shared_ptr<Pending> pending;
            if (whole) {
                std::lock_guard lock(m_callMutex);
                auto it = m_calls.find(qint64(replyId));
                if (it != m_calls.end()) {
                    pending = it->second;
                    m_calls.erase(it);
                }
            }
            if (pending) {
                // m_callMutex has been released by now. call() takes it while holding the pending
                // mutex, so nesting the two in the opposite order here could deadlock.
                std::lock_guard lock(pending->mutex);
                pending->reply = std::move(message);
                pending->finished = true;
                pending->done.notify_all();
            }
            // A reply nobody waits for, late or repeated, ends here and does not reach the
            // handler.
            continue;
        }
        // A handler may close the channel, which drops m_onMessage: call a copy.
        if (auto handler = m_onMessage)
            handler(std::move(message));
    }
    return true;
}

// Sets this channel's charge to the current size of m_in, then removes the oldest frames until the
// total fits. False tells the caller to shut this channel down: it was evicted earlier, or its own
// frame is the oldest.
bool Channel::accountInput(bool frameBegan)
{
    if (m_evicted.load())
        return false;
    const std::size_t held = std::size_t(m_in.size());
    std::vector<std::pair<std::shared_ptr<Channel>, std::size_t>> evicted;
    bool keep = true;
    {
        InputLedger& l = ledger();
        std::lock_guard lock(l.mutex);
        auto it = l.holders.find(this);
        if (held == 0) {
            if (it != l.holders.end()) {
                l.total -= it->second.bytes;
                l.holders.erase(it);
            }
            return true;
        }
        if (it == l.holders.end())
            it = l.holders.emplace(this, InputLedger::Holder{weak_from_this(), 0, l.nextOrder++}).first;
        else if (frameBegan)
            it->second.order = l.nextOrder++;
        l.total += held;
        l.total -= it->second.bytes;
        it->second.bytes = held;
        // Room is made from the frame that began first, as the connection tables make it.
        while (l.total > kMaximumBufferedInput) {
            // Were the limit 100, with A holding 60 since order 1 and B growing to 50 at order 2,
            // the total of 110 would cost A its place and leave 50. Had B the lower order, B would
            // close itself instead.
            const auto oldest =
                std::min_element(l.holders.begin(), l.holders.end(), [](const auto& a, const auto& b) {
                    return a.second.order < b.second.order;
                });
            l.total -= oldest->second.bytes;
            if (oldest->first == this) {
                l.holders.erase(oldest);
                keep = false;
                break;
            }
            // No channel here means its destructor has begun; erasing the entry is enough, and its
            // releaseInput() will find nothing.
            if (auto channel = oldest->second.channel.lock()) {
                channel->m_evicted = true;
                // The strong reference is kept beyond the ledger's lock. If the last one were
                // dropped under it, the destructor's releaseInput() would lock the same mutex
                // again.
                evicted.emplace_back(std::move(channel), oldest->second.bytes);
            }
            l.holders.erase(oldest);
        }
    }
    for (auto& [channel, bytes] : evicted) {
        log.error(QStringLiteral("all connections hold more than %1 bytes of unfinished frames: closing the "
                                 "oldest, peer %2's %3 bytes, to make room for peer %4")
                      .arg(kMaximumBufferedInput)
                      .arg(channel->m_peer.pid)
                      .arg(bytes)
                      .arg(m_peer.pid));
        // On its own queue: its handlers never run inside this channel's read.
        channel->m_open = false;
        channel->m_queue.async([channel] { channel->shutdown(); });
    }
    if (!keep)
        log.error(
            QStringLiteral("peer %1's unfinished frame of %2 bytes is the oldest while all connections hold "
                           "more than %3; closing")
                .arg(m_peer.pid)
                .arg(held)
                .arg(kMaximumBufferedInput));
    return keep;
}

void Channel::releaseInput()
{
    InputLedger& l = ledger();
    std::lock_guard lock(l.mutex);
    // Both shutdown() and the destructor come here, so a missing entry is normal and nothing is
    // subtracted twice.
    if (auto it = l.holders.find(this); it != l.holders.end()) {
        l.total -= it->second.bytes;
        l.holders.erase(it);
    }
}

// Keeps one timer pending per channel, not one per frame. The time runs from the frame's start, so
// a peer sending a byte now and then gains nothing by it.
void Channel::watchForStall()
{
    if (m_stallWatch)
        return;
    m_stallWatch = true;
    const std::chrono::milliseconds taken = m_queue.clock().uptime() - m_frameStarted;
    // At least 1 ms, even when the frame has already used up its time.
    const auto wait =
        std::max<std::chrono::milliseconds>(kStallTimeout - taken, std::chrono::milliseconds(1));
    m_queue.asyncAfter(wait, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->m_stallWatch = false;
        if (!self->m_open.load() || self->m_in.isEmpty())
            return;
        // The frame may be a newer one than when the timer was set. Were the limit 30 s and the
        // present frame begun 20 s into the wait, it would be 10 s old now and the watch would go
        // on for another 20.
        if (self->m_queue.clock().uptime() - self->m_frameStarted >= kStallTimeout) {
            log.error(QStringLiteral("peer %1 did not finish a frame within %2 s; closing")
                          .arg(self->m_peer.pid)
                          .arg(kStallTimeout.count()));
            self->shutdown();
            return;
        }
        self->watchForStall();
    });
}

std::optional<Message> Channel::call(QJsonObject request, std::chrono::milliseconds timeout,
                                     const std::vector<int>& fds)
{
    // The reply is delivered on the queue, so a caller blocking that queue would hold up its own
    // answer until the timeout.
    Q_ASSERT(!m_queue.isCurrent());
    auto pending = std::make_shared<Pending>();
    qint64 id = 0;
    {
        // Registered before the request leaves; a quick reply would otherwise find no entry and be
        // dropped.
        std::lock_guard lock(m_callMutex);
        id = m_nextId++;
        m_calls.emplace(id, pending);
    }
    // Tested after registering: shutdown() clears m_open before it takes the table, so a closing
    // channel is either noticed here or finds this entry and wakes it.
    if (!m_open.load()) {
        std::lock_guard lock(m_callMutex);
        m_calls.erase(id);
        return std::nullopt;
    }
    request.insert(QStringLiteral("id"), double(id));
    send(std::move(request), fds);
    std::unique_lock lock(pending->mutex);
    // The predicate covers spurious wakeups and a reply that came before the wait began.
    pending->done.wait_for(lock, timeout, [&] { return pending->finished; });
    if (!pending->finished) {
        std::lock_guard callLock(m_callMutex);
        m_calls.erase(id);
        return std::nullopt;
    }
    // Empty when shutdown() ended the wait, which the caller sees just as it sees a timeout.
    return std::move(pending->reply);
}

void Channel::reply(const QJsonObject& request, QJsonObject header, const std::vector<int>& fds)
{
    const QJsonValue id = request.value(QStringLiteral("id"));
    // Without a numeric id there is no call to match an answer to, so none is sent.
    if (!id.isDouble())
        return;
    header.insert(QStringLiteral("reply_to"), id);
    send(std::move(header), fds);
}

void Channel::close()
{
    auto self = shared_from_this();
    // Cleared at once, so that sends stop before the queue gets to the rest. The notifiers have to
    // be deleted on their own thread, hence the detour when called from elsewhere.
    m_open = false;
    if (m_queue.isCurrent())
        shutdown();
    else
        m_queue.async([self] { self->shutdown(); });
}

// May run several times, since close(), an eviction and a read error can each lead here; a later
// run finds the buffers, calls and notifiers already gone.
void Channel::shutdown()
{
    m_open = false;
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    // Ends the connection but keeps the descriptor open until the destructor, so its number cannot
    // be reused for another file meanwhile.
    if (m_socket.isValid())
        ::shutdown(m_socket.get(), SHUT_RDWR);
    m_out.clear();
    m_inFds.clear();
    m_in.clear();
    m_in.squeeze();
    releaseInput();
    m_pendingBytes = 0;
    std::map<qint64, std::shared_ptr<Pending>> calls;
    {
        std::lock_guard lock(m_callMutex);
        // Swapped out so that the waiters are woken without m_callMutex held, in keeping with the
        // lock order of call().
        calls.swap(m_calls);
    }
    for (auto& [id, pending] : calls) {
        std::lock_guard lock(pending->mutex);
        pending->finished = true;
        pending->done.notify_all();
    }
    // No m_onMessage means start() has not stored the handlers yet; the closing stays unreported
    // until start() calls here again.
    if (!m_closedReported && m_onMessage) {
        m_closedReported = true;
        // Both handlers leave the members before the call, so one that closes the channel again is
        // not reported to twice, and one that captured the channel no longer keeps it alive.
        auto onClosed = std::move(m_onClosed);
        m_onMessage = nullptr;
        if (onClosed)
            onClosed();
    }
}

} // namespace platform
