// The model processes' socket server, over a real socket, against peers that hold connections.
#include "DialSocket.h"
#include "EngineGate.h"
#include "LineServer.h"

#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// What the server sends before it closes, waiting at most timeout; nullopt while it keeps the
// connection open and silent.
std::optional<QByteArray> replyWithin(int fd, std::chrono::milliseconds timeout)
{
    QByteArray reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return reply;
        reply.append(buffer, int(n));
        if (reply.endsWith('\n'))
            return reply;
    }
}

const QByteArray pingLine = "{\"request_id\":\"r1\",\"kind\":\"ping\"}\n";

} // namespace

class LineServerTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir{QStringLiteral("/tmp/kls-XXXXXX")};
    static constexpr auto deadline = 600ms;
    std::unique_ptr<LineServer> m_server;
    QString m_path;

private slots:
    void initTestCase()
    {
        m_server = std::make_unique<LineServer>(
            [](const QString& kind, const QJsonObject&) {
                if (kind != QLatin1String("ping"))
                    throw RequestError(QStringLiteral("unknown kind"));
                return QJsonObject{{QStringLiteral("pid"), qint64(::getpid())}};
            },
            deadline);
        m_path = m_dir.path() + QStringLiteral("/s/ml.sock");
        QString error;
        QVERIFY2(m_server->listen(m_path, &error), qPrintable(error));
        std::thread([server = m_server.get()] { server->run(); }).detach();
    }

    // One byte now and then used to restart the read time-out, holding the slot for ever.
    void tricklingLineGetsOneDeadlineFromAccept()
    {
        const int fd = dialUnixSocket(m_path);
        QVERIFY(fd >= 0);
        const QByteArray partial = "{\"request_id\":\"slow\",\"kind\":\"pi";
        std::optional<QByteArray> reply;
        const auto began = std::chrono::steady_clock::now();
        for (const char c : partial) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                break;
            reply = replyWithin(fd, deadline / 4);
            if (reply)
                break;
        }
        const auto took = std::chrono::steady_clock::now() - began;
        ::close(fd);
        QVERIFY2(reply, "a trickling peer kept its connection past the deadline");
        QVERIFY(took >= deadline - 50ms);
        QVERIFY(reply->contains("\"ok\":false"));
        QVERIFY2(reply->contains("not received within"), reply->constData());

        // A prompt request is answered as ever.
        const int quick = dialUnixSocket(m_path);
        QCOMPARE(::send(quick, pingLine.constData(), size_t(pingLine.size()), MSG_NOSIGNAL),
                 ssize_t(pingLine.size()));
        const auto answer = replyWithin(quick, 5s);
        ::close(quick);
        QVERIFY(answer && answer->contains("\"ok\":true"));
    }

    // One process holding every connection it can must leave room for another process.
    void onePeerCannotTakeEverySlot()
    {
        std::vector<int> held;
        for (int i = 0; i < LineServer::maxConnections + 4; ++i) {
            const int fd = dialUnixSocket(m_path);
            if (fd >= 0)
                held.push_back(fd);
        }
        // Those over this process's share are closed unanswered (its longest waiting make room);
        // the rest are answered, at the latest when their deadline passes.
        int refused = 0;
        for (const int fd : held) {
            const auto reply = replyWithin(fd, 2s);
            if (reply && reply->isEmpty())
                ++refused;
        }
        QCOMPARE(refused, int(held.size()) - LineServer::maxConnectionsPerPeer);

        int answered[2];
        QCOMPARE(::pipe2(answered, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = dialUnixSocket(m_path);
            bool ok = fd >= 0 && ::send(fd, pingLine.constData(), size_t(pingLine.size()), MSG_NOSIGNAL) ==
                                     ssize_t(pingLine.size());
            char buffer[512];
            ssize_t n = ok ? ::recv(fd, buffer, sizeof buffer - 1, 0) : -1;
            ok = n > 0 && std::strstr((buffer[n] = 0, buffer), "\"ok\":true");
            const char verdict = ok ? 'y' : 'n';
            (void)::write(answered[1], &verdict, 1);
            ::_exit(0);
        }
        QVERIFY(child > 0);
        ::close(answered[1]);
        char verdict = 0;
        QCOMPARE(::read(answered[0], &verdict, 1), ssize_t(1));
        ::close(answered[0]);
        ::waitpid(child, nullptr, 0);
        for (const int fd : held)
            ::close(fd);
        QCOMPARE(verdict, 'y');
    }

    // Four other processes hold every slot with idle or trickling connections: a newcomer is
    // still answered within 2 s, the one waiting longest making room.
    void aClientIsServedWhileOthersHoldEverySlot_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("idle") << QStringLiteral("idle");
        QTest::newRow("trickling") << QStringLiteral("trickle-line");
    }
    void aClientIsServedWhileOthersHoldEverySlot()
    {
        QFETCH(QString, mode);
        std::vector<std::unique_ptr<QProcess>> flood;
        for (int i = 0; i < LineServer::maxConnections / LineServer::maxConnectionsPerPeer; ++i) {
            auto peer = std::make_unique<QProcess>();
            peer->start(QStringLiteral(SOCKET_FLOOD),
                        {m_path, QString::number(LineServer::maxConnectionsPerPeer), mode, QStringLiteral("50")});
            flood.push_back(std::move(peer));
        }
        for (auto& peer : flood)
            QVERIFY(peer->waitForReadyRead(10000) && peer->readAll().contains("ready"));
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto began = std::chrono::steady_clock::now();
            const int fd = dialUnixSocket(m_path);
            QVERIFY(fd >= 0);
            QCOMPARE(::send(fd, pingLine.constData(), size_t(pingLine.size()), MSG_NOSIGNAL), ssize_t(pingLine.size()));
            const auto reply = replyWithin(fd, 2s);
            ::close(fd);
            QVERIFY2(reply && reply->contains("\"ok\":true"), reply ? reply->constData() : "no reply within 2 s");
            QVERIFY(std::chrono::steady_clock::now() - began < 2s);
        }
        for (auto& peer : flood) {
            peer->kill();
            peer->waitForFinished(2000);
        }
    }

    // Callers that gave up while waiting for the engine leave the queue at once for whoever comes
    // next, not when their own threads next wake; a live queue that is full still turns one away.
    void waitersWhoseClientsLeftDoNotFillTheEngineQueue()
    {
        EngineGate gate(QStringLiteral("speech engine"), 2);
        ClientWatch running([] { return false; });
        std::optional<EngineGate::Turn> turn(gate.enter(running));

        std::atomic<bool> leftA{false};
        ClientWatch a([&] { return leftA.load(); });
        ClientWatch b([] { return false; });
        auto waitingA = std::async(std::launch::async, [&] {
            try {
                EngineGate::Turn t = gate.enter(a);
                return QStringLiteral("served");
            } catch (const RequestError& e) {
                return e.message();
            }
        });
        auto waitingB = std::async(std::launch::async, [&] {
            EngineGate::Turn t = gate.enter(b);
            return QStringLiteral("served");
        });
        std::this_thread::sleep_for(200ms); // both are queued

        ClientWatch refused([] { return false; });
        QVERIFY_THROWS_EXCEPTION(RequestError, gate.enter(refused));

        ClientWatch next([] { return false; });
        auto nextCaller = std::async(std::launch::async, [&] {
            leftA = true; // A gives up just before the newcomer arrives
            try {
                EngineGate::Turn t = gate.enter(next);
                return QStringLiteral("served");
            } catch (const RequestError& e) {
                return e.message();
            }
        });
        std::this_thread::sleep_for(20ms); // the newcomer is queued behind B, A's thread still asleep
        turn.reset();
        QCOMPARE(waitingB.get(), QStringLiteral("served"));
        QCOMPARE(nextCaller.get(), QStringLiteral("served"));
        QVERIFY(waitingA.get().contains(QStringLiteral("went away")));
    }

    // Clients take turns at the engine: another program's queue of six neither turns the
    // application's request away nor keeps it waiting behind all six.
    void clientsTakeTurnsAtTheEngine()
    {
        EngineGate gate(QStringLiteral("speech engine"), 6);
        constexpr qint64 app = 100, other = 200;
        ClientWatch running([] { return false; }, other);
        std::optional<EngineGate::Turn> turn(gate.enter(running));

        std::mutex mutex;
        std::condition_variable changed;
        QStringList served;
        int released = 0;
        // Each request notes its turn and holds the engine until the test lets it go.
        const auto request = [&](qint64 client, const QString& name) {
            return std::async(std::launch::async, [&, client, name] {
                ClientWatch watch([] { return false; }, client);
                try {
                    EngineGate::Turn t = gate.enter(watch);
                    std::unique_lock lock(mutex);
                    served << name;
                    const int mine = int(served.size());
                    changed.notify_all();
                    changed.wait(lock, [&] { return released >= mine; });
                    return QStringLiteral("served");
                } catch (const RequestError& e) {
                    return e.message();
                }
            });
        };
        const auto waitServed = [&](int count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [&] { return served.size() >= count; });
        };
        const auto release = [&] {
            std::lock_guard lock(mutex);
            ++released;
            changed.notify_all();
        };
        // Declared after what the requests use: on a failure every request is let go before it goes.
        std::vector<std::future<QString>> others;
        std::future<QString> firstWindow, secondWindow;
        const auto letAllGo = qScopeGuard([&] {
            {
                std::lock_guard lock(mutex);
                released = 1000;
            }
            changed.notify_all();
            turn.reset();
        });

        for (int i = 1; i <= 6; ++i) {
            others.push_back(request(other, QStringLiteral("other%1").arg(i)));
            std::this_thread::sleep_for(20ms); // queued in this order
        }
        ClientWatch seventh([] { return false; }, other);
        QVERIFY_THROWS_EXCEPTION(RequestError, gate.enter(seventh));
        firstWindow = request(app, QStringLiteral("app1"));
        std::this_thread::sleep_for(20ms);

        turn.reset();
        QVERIFY(waitServed(1));
        // The application's next window arrives while its first is transcribed.
        secondWindow = request(app, QStringLiteral("app2"));
        std::this_thread::sleep_for(20ms);
        for (int done = 1; done < 8; ++done) {
            release();
            QVERIFY(waitServed(done + 1));
        }
        release();
        QCOMPARE(firstWindow.get(), QStringLiteral("served"));
        QCOMPARE(secondWindow.get(), QStringLiteral("served"));
        for (auto& o : others)
            QCOMPARE(o.get(), QStringLiteral("served"));
        QCOMPARE(served,
                 QStringList({"app1", "other1", "app2", "other2", "other3", "other4", "other5", "other6"}));
    }
};

QTEST_GUILESS_MAIN(LineServerTest)
#include "tst_line_server.moc"
