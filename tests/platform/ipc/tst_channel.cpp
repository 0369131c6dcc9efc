#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/Admission.h"
#include "ipc/Channel.h"
#include "ipc/LineListener.h"
#include "ipc/SealedBuffer.h"
#include "ipc/Server.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Sends bytes with descriptors attached, as a peer of any make could.
bool sendWithFds(int socket, const QByteArray& bytes, const std::vector<int>& fds)
{
    iovec iov{const_cast<char*>(bytes.constData()), std::size_t(bytes.size())};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)]{};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

QByteArray frame(const QByteArray& json)
{
    QByteArray bytes(4, 0);
    qToLittleEndian<quint32>(quint32(json.size()), bytes.data());
    return bytes + json;
}

// True once every copy of the pipe's write end is closed (the reader sees end of file).
bool writersGone(int readEnd)
{
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

std::pair<UniqueFd, UniqueFd> socketPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Ends a test's writer threads before their descriptors close: a writer the machine had not run
// yet would otherwise send into whatever socket the next test opens under the same number. The
// servers close first, so a writer still sending gets EPIPE.
void endWriters(std::vector<std::shared_ptr<Channel>>& servers, std::vector<std::thread>& writers,
                std::vector<UniqueFd>& peers)
{
    for (const auto& server : servers)
        server->close();
    for (std::thread& writer : writers)
        writer.join();
    servers.clear();
    peers.clear();
}

} // namespace

Q_DECLARE_METATYPE(std::vector<platform::OpenConnection>)

class ChannelTest : public QObject
{
    Q_OBJECT
private slots:
    void requestReplyCarriesDescriptors()
    {
        SerialQueue serverQueue(QStringLiteral("test.server"));
        SerialQueue clientQueue(QStringLiteral("test.client"));
        auto [a, b] = socketPair();
        auto server = Channel::adopt(std::move(a), serverQueue);
        auto client = Channel::adopt(std::move(b), clientQueue);
        QCOMPARE(server->peer().pid, ::getpid());
        QVERIFY(server->peer().isSameUser());
        QVERIFY(server->peer().executable.endsWith(QStringLiteral("tst_ipc_channel")));

        server->start(
            [&](Message&& m) {
                // Answer with a sealed buffer holding the request's text.
                auto buffer = SealedBuffer::create("test", 4096);
                const QByteArray text = m.header.value(QStringLiteral("text")).toString().toUtf8();
                std::memcpy(buffer->data(), text.constData(), std::size_t(text.size()));
                server->reply(m.header, {{QStringLiteral("length"), int(text.size())}}, {buffer->fd()});
            },
            {});
        client->start([](Message&&) {}, {});
        auto reply = client->call({{QStringLiteral("text"), QStringLiteral("hello")}}, 5s);
        QVERIFY(reply);
        QCOMPARE(reply->fds.size(), std::size_t(1));
        QString error;
        auto buffer = SealedBuffer::adopt(std::move(reply->fds[0]), 4096, &error);
        QVERIFY2(buffer, qPrintable(error));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer->data()), 5), QByteArray("hello"));
    }

    // A reply number no call could have is passed over; the call still gets its own reply.
    void replyNumbersOutOfRangeAnswerNoCall_data()
    {
        QTest::addColumn<double>("replyTo");
        QTest::newRow("far above qint64") << 1e300;
        QTest::newRow("far below qint64") << -1e300;
        QTest::newRow("just above qint64") << 9.3e18;
        QTest::newRow("a fraction") << 0.5;
    }

    void replyNumbersOutOfRangeAnswerNoCall()
    {
        QFETCH(double, replyTo);
        SerialQueue serverQueue(QStringLiteral("test.server"));
        SerialQueue clientQueue(QStringLiteral("test.client"));
        auto [a, b] = socketPair();
        auto server = Channel::adopt(std::move(a), serverQueue);
        auto client = Channel::adopt(std::move(b), clientQueue);
        server->start(
            [&](Message&& m) {
                server->send({{QStringLiteral("reply_to"), replyTo},
                              {QStringLiteral("which"), QStringLiteral("stray")}});
                server->reply(m.header, {{QStringLiteral("which"), QStringLiteral("own")}});
            },
            {});
        client->start([](Message&&) {}, {});
        auto reply = client->call({{QStringLiteral("type"), QStringLiteral("x")}}, 5s);
        QVERIFY(reply);
        QCOMPARE(reply->header.value(QStringLiteral("which")).toString(), QStringLiteral("own"));
    }

    void oversizedOrMalformedFrameClosesTheChannel_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray huge(4, 0);
        qToLittleEndian<quint32>(quint32(Channel::kMaximumFrame + 1), huge.data());
        QTest::newRow("oversized") << huge;
        QByteArray garbage(4, 0);
        qToLittleEndian<quint32>(5, garbage.data());
        garbage.append("{nope");
        QTest::newRow("not json") << garbage;
        const QByteArray claimsFds = R"({"fds":3})";
        QByteArray fds(4, 0);
        qToLittleEndian<quint32>(quint32(claimsFds.size()), fds.data());
        fds.append(claimsFds);
        QTest::newRow("descriptors missing") << fds;
    }

    void oversizedOrMalformedFrameClosesTheChannel()
    {
        QFETCH(QByteArray, bytes);
        SerialQueue queue(QStringLiteral("test.server"));
        auto [a, b] = socketPair();
        auto server = Channel::adopt(std::move(a), queue);
        std::atomic<bool> closed{false};
        std::atomic<int> messages{0};
        server->start([&](Message&&) { ++messages; }, [&] { closed = true; });
        QCOMPARE(::write(b.get(), bytes.constData(), std::size_t(bytes.size())), ssize_t(bytes.size()));
        QTRY_VERIFY(closed.load());
        QCOMPARE(messages.load(), 0);
        QVERIFY(!server->isOpen());
    }

    // A same-user peer must not be able to make us hoard descriptors: those a frame does not
    // announce are closed (with the channel), and what a handler leaves is closed too.
    void descriptorsNoFrameClaimsAreClosed_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("sent");
        QTest::addColumn<bool>("staysOpen");
        QTest::newRow("announced, left by the handler") << QByteArray(R"({"fds":2})") << 2 << true;
        QTest::newRow("none announced") << QByteArray(R"({"fds":0})") << 3 << false;
        QTest::newRow("no count") << QByteArray(R"({"type":"x"})") << 1 << false;
        QTest::newRow("more than announced") << QByteArray(R"({"fds":1})") << 4 << false;
    }

    void descriptorsNoFrameClaimsAreClosed()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, sent);
        QFETCH(bool, staysOpen);
        SerialQueue queue(QStringLiteral("test.server"));
        auto [a, b] = socketPair();
        auto server = Channel::adopt(std::move(a), queue);
        std::atomic<int> messages{0};
        std::atomic<bool> closed{false};
        server->start([&](Message&&) { ++messages; }, [&] { closed = true; });

        int pipeFds[2];
        QCOMPARE(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd readEnd(pipeFds[0]);
        {
            UniqueFd writeEnd(pipeFds[1]);
            QVERIFY(sendWithFds(b.get(), frame(json), std::vector<int>(std::size_t(sent), writeEnd.get())));
        }
        QTRY_VERIFY(writersGone(readEnd.get()));
        QCOMPARE(messages.load(), staysOpen ? 1 : 0);
        QCOMPARE(server->isOpen(), staysOpen);
        QCOMPARE(closed.load(), !staysOpen);
    }

    // Thousands of frames that each smuggle descriptors must not run the process out of them.
    void floodOfUnannouncedDescriptorsKeepsNone()
    {
        SerialQueue queue(QStringLiteral("test.server"));
        const int before = int(
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
        int pipeFds[2];
        QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
        UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
        std::vector<std::shared_ptr<Channel>> servers;
        for (int connection = 0; connection < 20; ++connection) {
            auto [a, b] = socketPair();
            auto server = Channel::adopt(std::move(a), queue);
            server->start([](Message&&) {}, {});
            servers.push_back(server);
            for (int i = 0; i < 50; ++i)
                if (!sendWithFds(b.get(), frame(R"({"fds":0})"), std::vector<int>(8, writeEnd.get())))
                    break; // closed by the server
        }
        QTRY_VERIFY(std::all_of(servers.begin(), servers.end(), [](auto& s) { return !s->isOpen(); }));
        queue.sync([] {});
        servers.clear();
        const int after = int(
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
        QVERIFY2(after <= before + 4,
                 qPrintable(QStringLiteral("%1 descriptors open, %2 before").arg(after).arg(before)));
    }

    // Unfinished frames: all connections together hold a bounded amount, and one that stops
    // in the middle of a frame is closed.
    void unfinishedFramesAreBounded()
    {
        SerialQueue queue(QStringLiteral("test.server"));
        std::vector<std::shared_ptr<Channel>> servers;
        std::vector<UniqueFd> peers;
        std::vector<std::thread> writers;
        const std::size_t part = std::size_t(15) << 20; // just under the frame limit
        const int connections = int(Channel::kMaximumBufferedInput / part) + 2;
        for (int i = 0; i < connections; ++i) {
            auto [a, b] = socketPair();
            auto server = Channel::adopt(std::move(a), queue);
            server->start([](Message&&) {}, {});
            servers.push_back(server);
            QByteArray bytes(4, 0);
            qToLittleEndian<quint32>(quint32(Channel::kMaximumFrame), bytes.data());
            bytes.append(QByteArray(int(part), '{'));
            writers.emplace_back([fd = b.get(), bytes] {
                const int flags = ::fcntl(fd, F_GETFL);
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                [[maybe_unused]] const ssize_t n =
                    ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
            });
            peers.push_back(std::move(b));
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            std::count_if(servers.begin(), servers.end(), [](auto& s) { return !s->isOpen(); }) >= 2, 20000);
        queue.sync([] {});
        QVERIFY(Channel::bufferedInputBytes() <= Channel::kMaximumBufferedInput);
        endWriters(servers, writers, peers);
    }

    // Connections holding all but a little of the cap in unfinished frames: a legitimate frame
    // that passes the cap makes room by closing the one that began first, as the connection tables
    // do, instead of being refused each time.
    void aNewFrameMakesRoomFromTheOldestUnfinishedOnes()
    {
        ManualClock clock; // no stall deadline passes meanwhile
        SerialQueue queue(QStringLiteral("test.server"), clock);
        std::vector<std::shared_ptr<Channel>> holders;
        std::vector<UniqueFd> peers;
        std::vector<std::thread> writers;
        const std::size_t each = (Channel::kMaximumBufferedInput - (std::size_t(1) << 19)) / 4; // 63.5 MiB in all
        for (int i = 0; i < 4; ++i) {
            auto [a, b] = socketPair();
            auto server = Channel::adopt(std::move(a), queue);
            server->start([](Message&&) {}, {});
            holders.push_back(server);
            QByteArray bytes(4, 0);
            qToLittleEndian<quint32>(quint32(Channel::kMaximumFrame), bytes.data());
            bytes.append(QByteArray(int(each - 4), '{'));
            writers.emplace_back([fd = b.get(), bytes] {
                const int flags = ::fcntl(fd, F_GETFL);
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                [[maybe_unused]] const ssize_t n = ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
            });
            peers.push_back(std::move(b));
            // One after the other, so that their frames begin in this order.
            QTRY_COMPARE_WITH_TIMEOUT(queue.syncResult([] { return Channel::bufferedInputBytes(); }), each * (i + 1),
                                      20000);
        }
        const QByteArray legitimate =
            frame("{\"type\":\"hello\",\"pad\":\"" + QByteArray(1 << 20, 'x') + "\"}"); // a little over 1 MiB
        int delivered = 0;
        for (int round = 0; round < 12; ++round) {
            auto [a, b] = socketPair();
            std::atomic<int> messages{0};
            auto server = Channel::adopt(std::move(a), queue);
            server->start([&](Message&&) { ++messages; }, {});
            std::thread writer([fd = b.get(), legitimate] {
                const int flags = ::fcntl(fd, F_GETFL);
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                [[maybe_unused]] const ssize_t n =
                    ::send(fd, legitimate.constData(), std::size_t(legitimate.size()), MSG_NOSIGNAL);
            });
            (void)QTest::qWaitFor([&] { return messages.load() > 0 || !server->isOpen(); }, 20000);
            writer.join();
            delivered += messages.load();
            queue.sync([] {});
            QVERIFY(Channel::bufferedInputBytes() <= Channel::kMaximumBufferedInput);
            server->close();
        }
        QCOMPARE(delivered, 12);
        // The first to begin made the room.
        queue.sync([] {});
        QTRY_VERIFY(!holders.front()->isOpen());
        QVERIFY(holders.back()->isOpen());
        endWriters(holders, writers, peers);
    }

    // A frame must be whole within the stall time of its first byte: bytes that keep trickling in
    // do not keep the connection.
    void tricklingFrameClosesTheChannel()
    {
        ManualClock clock;
        SerialQueue queue(QStringLiteral("test.server"), clock);
        auto [a, b] = socketPair();
        auto server = Channel::adopt(std::move(a), queue);
        std::atomic<bool> closed{false};
        std::atomic<int> messages{0};
        server->start([&](Message&&) { ++messages; }, [&] { closed = true; });
        // A whole frame first: a client that spoke once is watched frame by frame all the same.
        const QByteArray hello = frame(R"({"type":"hello"})");
        QCOMPARE(::write(b.get(), hello.constData(), std::size_t(hello.size())), ssize_t(hello.size()));
        QTRY_COMPARE(messages.load(), 1);
        const QByteArray slow = frame(R"({"type":"hello","pad":"0123456789"})");
        qint64 sent = 0;
        for (auto elapsed = 0s; elapsed < Channel::kStallTimeout - 1s; elapsed += 1s) {
            QCOMPARE(::write(b.get(), slow.constData() + sent, 1), ssize_t(1));
            ++sent;
            QTRY_COMPARE(queue.syncResult([&] { return Channel::bufferedInputBytes(); }), std::size_t(sent));
            clock.advance(1s);
            queue.sync([] {});
            QVERIFY(server->isOpen());
        }
        QCOMPARE(::write(b.get(), slow.constData() + sent, 1), ssize_t(1));
        clock.advance(2s);
        QTRY_VERIFY(closed.load());
        QCOMPARE(messages.load(), 1);
        QCOMPARE(Channel::bufferedInputBytes(), std::size_t(0));
    }

    // Who makes room when a table is full: the connection owing a message the longest; an idle
    // client between messages only for a process holding more than the newcomer's would.
    void admissionMakesRoomFromTheLongestWaiting_data()
    {
        using S = OpenConnection::State;
        QTest::addColumn<std::vector<OpenConnection>>("open");
        QTest::addColumn<int>("newcomer");
        QTest::addColumn<bool>("admitted");
        QTest::addColumn<int>("evicted");
        QTest::newRow("room") << std::vector<OpenConnection>{{1, S::waiting, 5ms}} << 9 << true << -1;
        QTest::newRow("full: the oldest waiting goes")
            << std::vector<OpenConnection>{{1, S::idle, 1ms}, {2, S::waiting, 7ms}, {3, S::waiting, 3ms},
                                           {4, S::busy, 0ms}}
            << 9 << true << 2;
        QTest::newRow("full of idle: the richest process's longest idle goes")
            << std::vector<OpenConnection>{{1, S::idle, 1ms}, {2, S::idle, 9ms}, {2, S::idle, 4ms},
                                           {3, S::busy, 0ms}}
            << 9 << true << 2;
        QTest::newRow("full of idle clients of one each: refused")
            << std::vector<OpenConnection>{{1, S::idle, 1ms}, {2, S::idle, 2ms}, {3, S::idle, 3ms},
                                           {4, S::idle, 4ms}}
            << 9 << false << -1;
        QTest::newRow("full of busy: refused")
            << std::vector<OpenConnection>{{1, S::busy, 1ms}, {1, S::busy, 2ms}, {2, S::busy, 3ms},
                                           {2, S::busy, 4ms}}
            << 9 << false << -1;
        QTest::newRow("own cap: its own oldest waiting goes, not another's")
            << std::vector<OpenConnection>{{1, S::waiting, 1ms}, {9, S::waiting, 8ms}, {9, S::waiting, 5ms},
                                           {9, S::idle, 2ms}}
            << 9 << true << 2;
        QTest::newRow("own cap of idle: refused")
            << std::vector<OpenConnection>{{1, S::waiting, 1ms}, {9, S::idle, 8ms}, {9, S::idle, 5ms},
                                           {9, S::idle, 2ms}}
            << 9 << false << -1;
    }
    void admissionMakesRoomFromTheLongestWaiting()
    {
        QFETCH(std::vector<OpenConnection>, open);
        QFETCH(int, newcomer);
        QFETCH(bool, admitted);
        QFETCH(int, evicted);
        const Admission admission = decideAdmission(open, pid_t(newcomer), {4, 3});
        QCOMPARE(admission.admitted, admitted);
        QCOMPARE(admission.evict, evicted);
    }

    void callFailsWhenPeerGoesAway()
    {
        SerialQueue queue(QStringLiteral("test.client"));
        auto [a, b] = socketPair();
        auto client = Channel::adopt(std::move(a), queue);
        client->start([](Message&&) {}, {});
        std::thread closer([fd = std::move(b)]() mutable {
            std::this_thread::sleep_for(50ms);
            fd.reset();
        });
        const auto started = std::chrono::steady_clock::now();
        QVERIFY(!client->call({{QStringLiteral("type"), QStringLiteral("x")}}, 10s));
        QVERIFY(std::chrono::steady_clock::now() - started < 5s);
        closer.join();
    }

    void sealedBufferRefusesUnsafeDescriptors_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("regular file") << "file"
                                      << "not a sealable memfd";
        QTest::newRow("unsealed memfd") << "unsealed"
                                        << "not sealed";
        QTest::newRow("too small") << "small"
                                   << "outside";
        QTest::newRow("pipe") << "pipe"
                              << "not a shared-memory file";
    }

    void sealedBufferRefusesUnsafeDescriptors()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        UniqueFd fd;
        if (kind == QLatin1String("file")) {
            fd.reset(::open(QFile::encodeName(dir.filePath(QStringLiteral("f"))).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            QCOMPARE(::ftruncate(fd.get(), 8192), 0);
        } else if (kind == QLatin1String("unsealed")) {
            fd.reset(::memfd_create("x", MFD_CLOEXEC | MFD_ALLOW_SEALING));
            QCOMPARE(::ftruncate(fd.get(), 8192), 0);
        } else if (kind == QLatin1String("small")) {
            fd.reset(::memfd_create("y", MFD_CLOEXEC | MFD_ALLOW_SEALING));
            QCOMPARE(::ftruncate(fd.get(), 100), 0);
            QCOMPARE(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
        } else {
            int p[2];
            QCOMPARE(::pipe2(p, O_CLOEXEC), 0);
            ::close(p[1]);
            fd.reset(p[0]);
        }
        QString error;
        QVERIFY(!SealedBuffer::adopt(std::move(fd), 4096, &error));
        QVERIFY2(error.contains(expected), qPrintable(error));
    }

    void sealedBufferCannotBeResizedByTheReceiver()
    {
        auto buffer = SealedBuffer::create("x", 8192);
        QVERIFY(buffer);
        QVERIFY(::ftruncate(buffer->fd(), 0) != 0);
        QVERIFY(::ftruncate(buffer->fd(), 1 << 20) != 0);
        QVERIFY(::fcntl(buffer->fd(), F_ADD_SEALS, F_SEAL_WRITE) != 0); // SEAL is sealed too
    }

    void serverListensInPrivateFolderAndReplacesStaleSocket()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("sockets"));
        const QString path = folder + QStringLiteral("/s.sock");
        SerialQueue queue(QStringLiteral("test.server"));
        {
            Server first(queue);
            QVERIFY(first.listen(path));
            struct stat st
            {
            };
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
            QCOMPARE(st.st_mode & 0777, 0700u);
            Server second(queue);
            QString error;
            QVERIFY(!second.listen(path, &error)); // a live socket is not taken over
            QVERIFY(error.contains(QStringLiteral("another process")));
        }
        // A stale socket file (no listener) is replaced.
        {
            UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, QFile::encodeName(path).constData());
            QCOMPARE(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        }
        Server third(queue);
        std::atomic<int> accepted{0};
        third.onConnection = [&](std::shared_ptr<Channel> c) {
            ++accepted;
            c->close();
        };
        QVERIFY(third.listen(path));
        SerialQueue clientQueue(QStringLiteral("test.client"));
        QVERIFY(connectToSocket(path, clientQueue));
        QTRY_COMPARE(accepted.load(), 1);
    }

    // One process cannot take every connection: past its own cap its own longest-waiting one
    // makes room, while another process still gets in.
    void serverCapsConnectionsPerPeerProcess()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s/cap.sock"));
        SerialQueue queue(QStringLiteral("test.server"));
        Server server(queue);
        std::vector<std::shared_ptr<Channel>> kept;
        server.onConnection = [&](std::shared_ptr<Channel> c) {
            c->start([](Message&&) {}, {});
            kept.push_back(c);
        };
        const auto open = [&] {
            return queue.syncResult([&] {
                return int(std::count_if(kept.begin(), kept.end(), [](const auto& c) { return c->isOpen(); }));
            });
        };
        QVERIFY(server.listen(path));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, QFile::encodeName(path).constData());
        std::vector<UniqueFd> clients;
        // As many as the whole server held before: one process dialling and forgetting.
        for (int i = 0; i < 70; ++i) {
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            QCOMPARE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            clients.push_back(std::move(fd));
        }
        const auto closedByServer = [&](int i) {
            char byte;
            return ::recv(clients[std::size_t(i)].get(), &byte, 1, MSG_DONTWAIT) == 0;
        };
        QTRY_COMPARE(queue.syncResult([&] { return int(kept.size()); }), 70);
        QCOMPARE(open(), Server::kMaximumConnectionsPerPeer);
        // The oldest made room; the newest are served.
        QTRY_VERIFY(closedByServer(0));
        QVERIFY(!closedByServer(69));

        // Another process (the application, say) is served all the same.
        int ready[2];
        QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[1]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            char byte = 0;
            (void)::read(ready[0], &byte, 1); // holds the connection until the parent has looked
            ::_exit(connected ? 0 : 1);
        }
        QVERIFY(child > 0);
        QTRY_COMPARE(open(), Server::kMaximumConnectionsPerPeer + 1);
        QCOMPARE(queue.syncResult([&] { return qint64(kept.back()->peer().pid); }), qint64(child));
        ::close(ready[1]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        server.stop();
        queue.sync([&] { kept.clear(); });
    }

    // A connection that never finishes a first message is closed after a while, whether silent or
    // trickling; one that spoke is kept.
    void silentConnectionIsClosed()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s/quiet.sock"));
        ManualClock clock;
        SerialQueue queue(QStringLiteral("test.server"), clock);
        Server server(queue);
        std::vector<std::shared_ptr<Channel>> kept;
        std::atomic<int> messages{0};
        server.onConnection = [&](std::shared_ptr<Channel> c) {
            c->start([&](Message&&) { ++messages; }, {});
            kept.push_back(c);
        };
        QVERIFY(server.listen(path));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, QFile::encodeName(path).constData());
        UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UniqueFd trickling(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UniqueFd speaking(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QCOMPARE(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        QCOMPARE(::connect(trickling.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        QCOMPARE(::connect(speaking.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        const QByteArray hello = frame(R"({"type":"hello"})");
        QCOMPARE(::write(speaking.get(), hello.constData(), std::size_t(hello.size())),
                 ssize_t(hello.size()));
        QTRY_COMPARE(messages.load(), 1);
        QCOMPARE(queue.syncResult([&] { return int(kept.size()); }), 3);
        const auto closedByServer = [](UniqueFd& fd) {
            char byte;
            return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
        };
        // One byte a second never makes a first message.
        const QByteArray slow = frame(R"({"type":"hello","pad":"0123456789"})");
        for (int second = 0; second < int(Server::kFirstMessageTimeout.count()) - 1; ++second) {
            QCOMPARE(::write(trickling.get(), slow.constData() + second, 1), ssize_t(1));
            QTRY_VERIFY(queue.syncResult([&] { return Channel::bufferedInputBytes() == std::size_t(second + 1); }));
            clock.advance(std::chrono::seconds(1));
        }
        queue.sync([] {});
        QVERIFY(!closedByServer(silent));
        QVERIFY(!closedByServer(trickling));
        clock.advance(std::chrono::seconds(2));
        QTRY_VERIFY(closedByServer(silent));
        QTRY_VERIFY(closedByServer(trickling));
        clock.advance(Server::kFirstMessageTimeout * 3);
        queue.sync([] {});
        QVERIFY(!closedByServer(speaking));
        server.stop();
        queue.sync([&] { kept.clear(); });
    }

    // Out of descriptors, a listener must not spin (a core at 100 % and a log line each turn):
    // waiting connections are taken off and closed, and service resumes once descriptors free up.
    // The same for the framed server and the line listener.
    void listenerOutOfDescriptorsDoesNotSpin_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("framed server") << QStringLiteral("server");
        QTest::newRow("line listener") << QStringLiteral("lines");
    }
    void listenerOutOfDescriptorsDoesNotSpin()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers test whether memory is readable through a pipe; with every descriptor in
        // use that fails, and their type checks then report sound objects as broken.
        QSKIP("needs the descriptors the sanitizers' own checks open");
#endif
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s/emfile.sock"));
        SerialQueue queue(QStringLiteral("test.server"));
        std::atomic<int> accepted{0};
        std::vector<std::shared_ptr<Channel>> kept;
        Server server(queue);
        LineListener lines(queue, LineListener::Limits{});
        if (kind == QLatin1String("server")) {
            server.onConnection = [&](std::shared_ptr<Channel> c) {
                ++accepted;
                kept.push_back(c);
            };
            QVERIFY(server.listen(path));
        } else {
            lines.onLine = [&](const QByteArray&, const PeerCredentials&) {
                ++accepted;
                return QByteArray("ok");
            };
            QVERIFY(lines.listen(path));
        }
        std::atomic<int> failures{0};
        const Logger::Sink previous = Logger::setTestSink([&](const LogEntry& e) {
            if (e.message.startsWith(QStringLiteral("accept failed"))) {
                ++failures;
            }
        });
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, QFile::encodeName(path).constData());
        std::vector<UniqueFd> clients;
        for (int i = 0; i < 6; ++i)
            clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        rlimit original{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
        queue.sync([] {});
        // Every descriptor number below the limit in use, as in a process that ran out.
        int highest = 0;
        for (const QString& name :
             QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
            highest = std::max(highest, name.toInt());
        rlimit tight = original;
        tight.rlim_cur = rlim_t(highest + 1);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<UniqueFd> fillers;
        for (UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.isValid();
             fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)))
            fillers.push_back(std::move(fd));
        for (UniqueFd& fd : clients)
            QCOMPARE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        QTest::qWait(1000);
        const int failed = failures.load();
        fillers.clear();
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
        Logger::setTestSink(previous);
        QVERIFY2(failed > 0 && failed <= 20,
                 qPrintable(QStringLiteral("%1 failed accepts in a second").arg(failed)));
        // Service resumes.
        const int before = accepted.load();
        UniqueFd late(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QCOMPARE(::connect(late.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        if (kind == QLatin1String("lines"))
            QCOMPARE(::send(late.get(), "hello\n", 6, MSG_NOSIGNAL), ssize_t(6));
        QTRY_COMPARE(accepted.load(), before + 1);
        server.stop();
        lines.stop();
        queue.sync([&] { kept.clear(); });
    }
};

QTEST_GUILESS_MAIN(ChannelTest)
#include "tst_channel.moc"
