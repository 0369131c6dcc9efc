#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/Channel.h"
#include "ipc/SealedBuffer.h"
#include "ipc/Server.h"

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::pair<UniqueFd, UniqueFd> socketPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace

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
};

QTEST_GUILESS_MAIN(ChannelTest)
#include "tst_channel.moc"
