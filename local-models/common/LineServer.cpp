#include "LineServer.h"

#include "core/Paths.h"
#include "ipc/Admission.h"
#include "ipc/PeerCredentials.h"
#include "ipc/SocketPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        done += r;
    }
}

// A request line's bytes in pages of their own, outside the allocator: they go back to the system
// the moment the line is done. From the allocator, the large lines of a flood stayed in its heaps
// after they were freed (glibc raises its mapping threshold once a large block is freed).
class LineBuffer
{
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { reset(); }

    static qsizetype rounded(qsizetype bytes)
    {
        static const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }
    qsizetype size() const { return m_size; }
    qsizetype capacity() const { return m_capacity; }
    // capacity: a multiple of the page size.
    bool reserve(qsizetype capacity)
    {
        if (capacity <= m_capacity)
            return true;
        void* data = m_data ? ::mremap(m_data, size_t(m_capacity), size_t(capacity), MREMAP_MAYMOVE)
                            : ::mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            return false;
        m_data = static_cast<char*>(data);
        m_capacity = capacity;
        return true;
    }
    // Within the capacity.
    void append(const char* bytes, qsizetype count)
    {
        if (count <= 0)
            return; // an empty line has no pages yet: no null pointer for memcpy
        std::memcpy(m_data + m_size, bytes, size_t(count));
        m_size += count;
    }
    void reset()
    {
        if (m_data)
            ::munmap(m_data, size_t(m_capacity));
        m_data = nullptr;
        m_size = m_capacity = 0;
    }
    // The bytes without a copy, valid while the buffer is unchanged.
    QByteArray bytes() const { return m_data ? QByteArray::fromRawData(m_data, m_size) : QByteArray(); }

private:
    char* m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
};

// The connection whose request this thread is handling, its client and the request's id.
thread_local int t_requestConnection = -1;
thread_local qint64 t_requestClient = 0;
thread_local bool t_requestFromApplication = false;
thread_local QString t_requestID;

QByteArray replyLine(const QJsonObject& reply)
{
    return QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

QByteArray LineServer::errorReply(const QString& requestID, const QString& message)
{
    return replyLine({{QStringLiteral("request_id"), requestID},
                      {QStringLiteral("ok"), false},
                      {QStringLiteral("error"), message},
                      {QStringLiteral("final"), true}});
}

bool LineServer::listen(const QString& socketPath, QString* error)
{
    m_socketPath = socketPath;
    if (!platform::paths::ensurePrivateDirectory(QFileInfo(socketPath).path(), error))
        return false;
    m_listener = bindAtName(error);
    return m_listener >= 0;
}

int LineServer::bindAtName(QString* error)
{
    const QString folder = QFileInfo(m_socketPath).path();
    // Short, so any path that fits the socket address also fits while binding.
    const QString temporary = folder + QStringLiteral("/.%1").arg(::getpid(), 0, 36);
    const QByteArray bindPath = QFile::encodeName(temporary);
    const QByteArray finalPath = QFile::encodeName(m_socketPath);
    sockaddr_un address{};
    if (size_t(bindPath.size()) >= sizeof address.sun_path ||
        size_t(finalPath.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("socket path too long");
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bindPath.constData(), size_t(bindPath.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    ::unlink(bindPath.constData());
    const mode_t mask = ::umask(0177); // the socket file is 0600 from the start
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    struct stat st
    {
    };
    if (!bound || ::listen(fd, 64) != 0 || ::lstat(bindPath.constData(), &st) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(bindPath.constData());
        ::close(fd);
        return -1;
    }
    // This process was started to listen here: any other listener there is a stranger.
    const pid_t self = ::getpid();
    if (!platform::moveSocketInto(
            temporary, m_socketPath,
            [self](const platform::PeerCredentials& listener) { return listener.pid == self; }, error)) {
        ::unlink(bindPath.constData());
        ::close(fd);
        return -1;
    }
    m_boundDevice = st.st_dev;
    m_boundInode = st.st_ino;
    return fd;
}

bool LineServer::stillAtName() const
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(m_socketPath).constData(), &st) == 0 && st.st_dev == m_boundDevice &&
           st.st_ino == m_boundInode;
}

void LineServer::run()
{
    auto lastLook = std::chrono::steady_clock::now();
    bool toldLoss = false;
    for (;;) {
        pollfd readable{m_listener, POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(keepInterval.count()));
        if (ready < 0 && errno != EINTR)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook >= keepInterval) {
            lastLook = now;
            if (!stillAtName()) {
                // Requests reach this process only at its name: it takes it back.
                QString error;
                const int fresh = bindAtName(&error);
                if (fresh >= 0) {
                    ::close(m_listener);
                    m_listener = fresh;
                    toldLoss = false;
                    std::fprintf(stderr, "took the socket %s back\n", qPrintable(m_socketPath));
                    continue;
                }
                if (!toldLoss)
                    std::fprintf(stderr, "cannot take the socket %s back: %s\n", qPrintable(m_socketPath),
                                 qPrintable(error));
                toldLoss = true;
            }
        }
        if (ready <= 0 || !(readable.revents & POLLIN)) {
            if (ready > 0 && (readable.revents & (POLLERR | POLLNVAL)))
                return;
            continue;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        // Transcripts and prompts come through here: only this user's processes are served.
        const platform::PeerCredentials peer = platform::PeerCredentials::of(fd);
        quint64 slot = 0;
        if (!peer.isSameUser() || !admit(fd, clientOf(peer.pid), &slot)) {
            ::close(fd);
            continue;
        }
        std::thread([this, fd, slot] {
            serve(fd, slot);
            release(slot); // before the close: a slot in the table always names an open descriptor
            ::close(fd);
        }).detach();
    }
}

LineServer::Client LineServer::clientOf(pid_t pid)
{
    if (pid == ::getppid())
        return {qint64(pid), true};
    // The program is the file it runs, wherever it lies and also once deleted (a program started
    // before an upgrade): every process running it, and every copy linked to it, is one client.
    struct stat program
    {
    };
    if (::stat(("/proc/" + QByteArray::number(qint64(pid)) + "/exe").constData(), &program) != 0)
        return {qint64(pid), false};
    // Above every process id, so a program never shares a key with a process.
    constexpr quint64 programBit = quint64(1) << 62;
    const quint64 identity = (quint64(program.st_dev) << 40) ^ quint64(program.st_ino);
    return {qint64((quint64(qHash(identity, 0)) & (programBit - 1)) | programBit), false};
}

bool LineServer::admit(int fd, const Client& client, quint64* slot)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_slotsMutex);
    // The admission rules count by peer: here one number per client.
    std::map<qint64, pid_t> peers;
    const auto peerOf = [&peers](qint64 key) {
        return peers.try_emplace(key, pid_t(peers.size() + 1)).first->second;
    };
    // The application's connections have a table of their own, which other programs cannot fill.
    std::vector<platform::OpenConnection> table;
    std::vector<quint64> ids;
    for (const auto& [id, open] : m_slots) {
        if (open.client.application != client.application)
            continue;
        table.push_back(
            {peerOf(open.client.key),
             open.serving ? platform::OpenConnection::State::busy : platform::OpenConnection::State::waiting,
             std::chrono::duration_cast<std::chrono::milliseconds>(open.accepted.time_since_epoch())});
        ids.push_back(id);
    }
    const platform::Admission admission = platform::decideAdmission(
        table, peerOf(client.key),
        client.application ? platform::AdmissionLimits{applicationConnections, applicationConnections}
                           : platform::AdmissionLimits{maxConnections, maxConnectionsPerPeer});
    if (!admission.admitted)
        return false;
    if (admission.evict >= 0) {
        // Its thread wakes to the end of the stream, returns and frees the slot.
        const auto victim = m_slots.find(ids[std::size_t(admission.evict)]);
        ::shutdown(victim->second.fd, SHUT_RDWR);
        m_slots.erase(victim);
    }
    *slot = m_nextSlot++;
    m_slots[*slot] = {fd, client, false, now};
    return true;
}

bool LineServer::startServing(quint64 slot, Client* client)
{
    std::lock_guard lock(m_slotsMutex);
    const auto it = m_slots.find(slot);
    if (it == m_slots.end())
        return false; // closed to make room meanwhile
    it->second.serving = true;
    *client = it->second.client;
    return true;
}

void LineServer::release(quint64 slot)
{
    std::lock_guard lock(m_slotsMutex);
    m_slots.erase(slot);
}

bool LineServer::drawPooled(qsizetype bytes)
{
    std::lock_guard lock(m_poolMutex);
    if (m_pooled + bytes > sharedLineBytes)
        return false;
    m_pooled += bytes;
    return true;
}

void LineServer::releasePooled(qsizetype bytes)
{
    if (bytes <= 0)
        return;
    std::lock_guard lock(m_poolMutex);
    m_pooled -= bytes;
}

void LineServer::serve(int fd, quint64 slot)
{
    // The whole request line has one deadline from the accept: a byte now and then does not
    // extend it, so a trickling peer cannot hold a connection.
    const auto deadline = std::chrono::steady_clock::now() + m_requestLineDeadline;
    LineBuffer line;
    qsizetype pooled = 0; // of the line's capacity, what it draws from the shared pool
    QString refusal; // once set, the rest of the line is read and dropped, so the peer still gets its answer
    const auto giveBack = qScopeGuard([&] {
        const bool large = line.size() > lineAllowanceBytes;
        line.reset();
        releasePooled(pooled);
        // Parsing a large line took large blocks of the allocator, which would keep them.
        if (large)
            ::malloc_trim(0);
    });
    // Doubling keeps appends cheap; near the pool's end the exact size may still fit.
    const auto grow = [&](qsizetype needed) {
        for (const qsizetype capacity :
             {LineBuffer::rounded(
                  std::min(maxLineBytes, std::max({needed, 2 * line.capacity(), qsizetype(4096)}))),
              LineBuffer::rounded(needed)}) {
            const qsizetype more = std::max<qsizetype>(0, capacity - lineAllowanceBytes) - pooled;
            if (more > 0 && !drawPooled(more))
                continue;
            if (!line.reserve(capacity)) {
                releasePooled(more);
                return false;
            }
            pooled += std::max<qsizetype>(0, more);
            return true;
        }
        return false;
    };
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            writeAll(fd, errorReply(QString(), QStringLiteral("request line not received within %1 s")
                                                   .arg(m_requestLineDeadline.count() / 1000.0)));
            return;
        }
        if (ready < 0)
            return;
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (r <= 0)
            return; // closed before a whole line: nobody to answer
        const char* end = static_cast<const char*>(std::memchr(buffer, '\n', size_t(r)));
        const qsizetype take = end ? end - buffer : r;
        if (refusal.isEmpty()) {
            const qsizetype needed = line.size() + take;
            if (needed > maxLineBytes)
                refusal = QStringLiteral("request line longer than %1 bytes").arg(maxLineBytes);
            else if (needed > line.capacity() && !grow(needed))
                refusal = QStringLiteral("too many request bytes are waiting to be read; try again");
            if (!refusal.isEmpty()) {
                line.reset();
                releasePooled(std::exchange(pooled, 0));
            }
        }
        if (refusal.isEmpty())
            line.append(buffer, take);
        if (end)
            break;
    }
    Client client;
    if (!startServing(slot, &client))
        return;
    if (!refusal.isEmpty()) {
        writeAll(fd, errorReply(QString(), refusal));
        return;
    }
    t_requestConnection = fd;
    t_requestClient = client.key;
    t_requestFromApplication = client.application;
    const QByteArray reply = handleLine(line.bytes());
    t_requestConnection = -1;
    t_requestClient = 0;
    t_requestFromApplication = false;
    writeAll(fd, reply);
}

std::function<bool()> LineServer::clientGoneCheck()
{
    const int fd = t_requestConnection;
    if (fd < 0)
        return [] { return false; };
    return [fd] {
        // A peer that closed its end hangs the connection up; one that only shut its writing
        // side is still waiting for the answer.
        pollfd state{fd, 0, 0};
        return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
    };
}

qint64 LineServer::currentClient()
{
    return t_requestClient;
}

bool LineServer::currentClientIsApplication()
{
    return t_requestFromApplication;
}

QString LineServer::currentRequestID()
{
    return t_requestID;
}

QByteArray LineServer::handleLine(const QByteArray& line) const
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return errorReply(QString(), QStringLiteral("request line is not a JSON object"));
    const QJsonObject envelope = document.object();
    const QString requestID = envelope.value(QStringLiteral("request_id")).toString();
    const QJsonValue kind = envelope.value(QStringLiteral("kind"));
    if (!kind.isString())
        return errorReply(requestID, QStringLiteral("request without a kind"));
    QJsonObject payload;
    const QJsonValue encoded = envelope.value(QStringLiteral("payload"));
    if (!encoded.isUndefined()) {
        if (!encoded.isString())
            return errorReply(requestID, QStringLiteral("payload is not a string"));
        const auto bytes = QByteArray::fromBase64Encoding(encoded.toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
        if (!bytes)
            return errorReply(requestID, QStringLiteral("payload is not valid base64"));
        const QJsonDocument record = QJsonDocument::fromJson(*bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError || !record.isObject())
            return errorReply(requestID, QStringLiteral("payload is not a JSON object"));
        payload = record.object();
    }
    t_requestID = requestID;
    const auto forget = qScopeGuard([] { t_requestID.clear(); });
    try {
        const QJsonObject reply = m_handler(kind.toString(), payload);
        return replyLine(
            {{QStringLiteral("request_id"), requestID},
             {QStringLiteral("ok"), true},
             {QStringLiteral("final"), true},
             {QStringLiteral("payload"),
              QString::fromLatin1(QJsonDocument(reply).toJson(QJsonDocument::Compact).toBase64())}});
    } catch (const RequestError& error) {
        return errorReply(requestID, error.message());
    } catch (const std::exception& error) {
        return errorReply(requestID, QString::fromLocal8Bit(error.what()));
    }
}
