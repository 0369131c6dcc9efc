// The model processes' socket server, over a real socket, against peers that hold connections.
#include "DialSocket.h"
#include "EngineGate.h"
#include "FloodPrograms.h"
#include "LineServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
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

// A ping on a fresh connection: its reply, as replyWithin gives it.
std::optional<QByteArray> ping(const QString& path, std::chrono::milliseconds timeout)
{
    const int fd = dialUnixSocket(path);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> reply;
    if (::send(fd, pingLine.constData(), size_t(pingLine.size()), MSG_NOSIGNAL) == ssize_t(pingLine.size()))
        reply = replyWithin(fd, timeout);
    ::close(fd);
    return reply;
}

// Until the gate has count requests waiting: the order of requests is the order they were seen
// queued, never the order of sleeps.
bool queued(EngineGate& gate, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (gate.waitingCount() != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Requests at one gate, each on its own thread: a request notes its turn and holds the engine
// until the test lets it go. Every request is let go when the recorder goes, also on a failure.
class TurnRecorder
{
public:
    explicit TurnRecorder(EngineGate& gate) : m_gate(gate) {}
    ~TurnRecorder()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = 1000;
        }
        m_changed.notify_all();
        for (auto& r : m_requests)
            r.wait();
    }

    // Queues a request of client and waits until the gate holds it.
    bool request(qint64 client, const QString& name, bool application = false,
                 EngineGate::Entry entry = EngineGate::Entry::fresh)
    {
        const std::size_t before = m_gate.waitingCount();
        m_requests.push_back(std::async(std::launch::async, [this, client, name, application, entry] {
            ClientWatch watch([] { return false; }, client, application);
            try {
                EngineGate::Turn t = m_gate.enter(watch, entry);
                std::unique_lock lock(m_mutex);
                m_served << name;
                const int mine = int(m_served.size());
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released >= mine; });
                return QStringLiteral("served");
            } catch (const RequestError& e) {
                return e.message();
            }
        }));
        return queued(m_gate, before + 1);
    }
    bool waitServed(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_served.size() >= count; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        ++m_released;
        m_changed.notify_all();
    }
    // Lets every request through as its turn comes, and gives what each one ended with.
    QStringList finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = 1000;
        }
        m_changed.notify_all();
        QStringList outcomes;
        for (auto& r : m_requests)
            outcomes << r.get();
        m_requests.clear();
        return outcomes;
    }
    QStringList served()
    {
        std::lock_guard lock(m_mutex);
        return m_served;
    }

private:
    EngineGate& m_gate;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QStringList m_served;
    int m_released = 0;
    std::vector<std::future<QString>> m_requests;
};

} // namespace

class LineServerTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir{QStringLiteral("/tmp/kls-XXXXXX")};
    static constexpr auto deadline = 600ms;
    // The server and what its handler reads live as long as the process: its accept loop and
    // serving threads are detached and may still run while the test object goes.
    struct Served
    {
        // "hold" requests are served until the test lets them go (or their client leaves).
        std::atomic<bool> holding{false};
        std::atomic<int> held{0};
    };
    Served& m_served = *new Served;
    LineServer* m_server = nullptr;
    QString m_path;

private slots:
    void initTestCase()
    {
        m_server = new LineServer(
            [&served = m_served](const QString& kind, const QJsonObject&) {
                if (kind == QLatin1String("hold")) {
                    const auto gone = LineServer::clientGoneCheck();
                    ++served.held;
                    while (served.holding && !gone())
                        std::this_thread::sleep_for(10ms);
                    --served.held;
                    return QJsonObject();
                }
                if (kind != QLatin1String("ping"))
                    throw RequestError(QStringLiteral("unknown kind"));
                return QJsonObject{{QStringLiteral("pid"), qint64(::getpid())}};
            },
            deadline);
        m_path = m_dir.path() + QStringLiteral("/s/ml.sock");
        QString error;
        QVERIFY2(m_server->listen(m_path, &error), qPrintable(error));
        std::thread([server = m_server] { server->run(); }).detach();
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
        const auto answer = ping(m_path, 5s);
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
        QStringList outcomes; // in the order dialled, to tell a failure apart
        for (const int fd : held) {
            const auto reply = replyWithin(fd, 2s);
            if (reply && reply->isEmpty())
                ++refused;
            outcomes << (!reply ? QStringLiteral("none") : reply->isEmpty() ? QStringLiteral("closed")
                                                                             : QString::fromUtf8(reply->trimmed()));
        }
        QVERIFY2(refused == int(held.size()) - LineServer::maxConnectionsPerPeer,
                 qPrintable(QStringLiteral("%1 of %2 closed unanswered:\n").arg(refused).arg(held.size()) +
                            outcomes.join(QLatin1Char('\n'))));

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

    // Four other programs hold every slot with idle or trickling connections: a newcomer is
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
        const QStringList programs =
            floodPrograms(QStringLiteral(SOCKET_FLOOD), m_dir.filePath(QStringLiteral("bin")),
                          LineServer::maxConnections / LineServer::maxConnectionsPerPeer);
        QVERIFY(!programs.isEmpty());
        for (const QString& program : programs) {
            auto peer = std::make_unique<QProcess>();
            peer->start(program, {m_path, QString::number(LineServer::maxConnectionsPerPeer), mode,
                                  QStringLiteral("50")});
            flood.push_back(std::move(peer));
        }
        for (auto& peer : flood)
            QVERIFY(peer->waitForReadyRead(10000) && peer->readAll().contains("ready"));
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto began = std::chrono::steady_clock::now();
            const auto reply = ping(m_path, 2s);
            QVERIFY2(reply && reply->contains("\"ok\":true"),
                     reply ? reply->constData() : "no reply within 2 s");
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
        QVERIFY(queued(gate, 2));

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

    // A client's bound of waiting requests holds also while the engine is free between two turns,
    // before the waiter whose turn it is has taken it.
    void aClientsWaitingRequestsStayBoundedBetweenTurns()
    {
        constexpr int bound = 2;
        EngineGate gate(QStringLiteral("speech engine"), bound);
        constexpr qint64 client = 100, other = 200;
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        std::mutex mutex;
        QSet<QString> refusals;
        // The client's requests from many threads at once, each served in its turn or refused.
        std::vector<std::future<void>> callers;
        for (int i = 0; i < 8; ++i) {
            callers.push_back(std::async(std::launch::async, [&] {
                while (!done) {
                    ClientWatch watch([] { return false; }, client);
                    try {
                        EngineGate::Turn turn = gate.enter(watch);
                    } catch (const RequestError& error) {
                        ++refused;
                        std::lock_guard lock(mutex);
                        refusals.insert(error.message());
                    }
                    std::this_thread::sleep_for(20us); // room for the other client's turns
                }
            }));
        }
        // Another client's requests one after the other: the engine is free between every two
        // turns, many times while the client's requests are refused.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (int turns = 0; (turns < 3000 || refused < 100) && std::chrono::steady_clock::now() < deadline;
             ++turns) {
            ClientWatch watch([] { return false; }, other);
            EngineGate::Turn turn = gate.enter(watch);
        }
        done = true;
        for (auto& caller : callers)
            caller.get();
        QVERIFY(refused >= 100);
        QCOMPARE(refusals.values(),
                 QStringList{QStringLiteral("the speech engine is busy: 2 requests are waiting")});
    }

    // Clients take turns at the engine: one program's queue of six neither turns another
    // program's request away nor keeps it waiting behind all six.
    void clientsTakeTurnsAtTheEngine()
    {
        EngineGate gate(QStringLiteral("speech engine"), 6);
        constexpr qint64 one = 100, other = 200;
        TurnRecorder requests(gate); // before the turn: on a failure the turn goes first
        ClientWatch running([] { return false; }, other);
        std::optional<EngineGate::Turn> turn(gate.enter(running));

        for (int i = 1; i <= 6; ++i)
            QVERIFY(requests.request(other, QStringLiteral("other%1").arg(i)));
        ClientWatch seventh([] { return false; }, other);
        QVERIFY_THROWS_EXCEPTION(RequestError, gate.enter(seventh));
        // A request that had its turn and goes on with its next part is not one too many.
        QVERIFY(requests.request(other, QStringLiteral("other-again"), false, EngineGate::Entry::nextPart));
        QVERIFY(requests.request(one, QStringLiteral("one1")));

        turn.reset();
        QVERIFY(requests.waitServed(1));
        // Its next request arrives while its first is served.
        QVERIFY(requests.request(one, QStringLiteral("one2")));
        QCOMPARE(requests.finish(), QStringList(9, QStringLiteral("served")));
        QCOMPARE(requests.served(), QStringList({"one1", "other1", "one2", "other2", "other3", "other4",
                                                 "other5", "other6", "other-again"}));
    }

    // The application that started the process goes before every other program, and another
    // program's request holding the engine is asked to give way while one of it waits; one of the
    // application's own is not.
    void theApplicationGoesFirstAndOthersGiveWay()
    {
        EngineGate gate(QStringLiteral("speech engine"), 6);
        constexpr qint64 app = 100, first = 200, second = 300;
        TurnRecorder requests(gate); // before the turn: on a failure the turn goes first
        ClientWatch running([] { return false; }, first);
        std::optional<EngineGate::Turn> turn(gate.enter(running));

        QVERIFY(requests.request(second, QStringLiteral("second1")));
        QVERIFY(requests.request(first, QStringLiteral("first1")));
        QVERIFY(!gate.yieldRequested()); // other programs take their turns in order
        QVERIFY(requests.request(app, QStringLiteral("window1"), true));
        QVERIFY(gate.yieldRequested());

        turn.reset();
        QVERIFY(requests.waitServed(1));
        QVERIFY(!gate.yieldRequested());
        QVERIFY(requests.request(app, QStringLiteral("window2"), true));
        QVERIFY(!gate.yieldRequested()); // the application's own request runs to its end
        requests.release();
        QVERIFY(requests.waitServed(2));
        requests.release();
        QVERIFY(requests.waitServed(3));
        // Another program's request holds it now: the next window asks it to give way.
        QVERIFY(requests.request(app, QStringLiteral("window3"), true));
        QVERIFY(gate.yieldRequested());
        QCOMPARE(requests.finish(), QStringList(5, QStringLiteral("served")));
        QVERIFY(!gate.yieldRequested());
        QCOMPARE(requests.served(), QStringList({"window1", "window2", "second1", "window3", "first1"}));
    }

    // Another program's request that gave the engine up to the application carries on before any
    // other program's starts: only one of theirs is under way at a time, with its model and work
    // in memory, however many programs wait.
    void aRequestThatGaveWayCarriesOnBeforeOtherPrograms()
    {
        EngineGate gate(QStringLiteral("language engine"), 6);
        constexpr qint64 app = 100, first = 200, second = 300, third = 400;
        TurnRecorder requests(gate); // before the turn: on a failure the turn goes first
        ClientWatch running([] { return false; }, first);
        std::optional<EngineGate::Turn> turn(gate.enter(running));
        QVERIFY(requests.request(second, QStringLiteral("second1")));
        QVERIFY(requests.request(third, QStringLiteral("third1")));
        QVERIFY(requests.request(app, QStringLiteral("window"), true));
        QVERIFY(gate.yieldRequested());

        turn.reset(); // the first program's request gives way ...
        QVERIFY(requests.waitServed(1));
        // ... and takes its turn again once the window is done.
        QVERIFY(requests.request(first, QStringLiteral("first1 resumed"), false, EngineGate::Entry::resume));
        QCOMPARE(requests.finish(), QStringList(4, QStringLiteral("served")));
        QCOMPARE(requests.served(), QStringList({"window", "first1 resumed", "second1", "third1"}));
    }

    // Lines that are no request get an error reply, and the server serves on.
    void malformedLinesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty line") << QByteArray("\n")
                                    << QStringLiteral("request line is not a JSON object");
        QTest::newRow("not JSON") << QByteArray("ping\n")
                                  << QStringLiteral("request line is not a JSON object");
        QTest::newRow("no kind") << QByteArray("{\"request_id\":\"x\"}\n")
                                 << QStringLiteral("request without a kind");
    }
    void malformedLinesAreRefused()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        const int fd = dialUnixSocket(m_path);
        QVERIFY(fd >= 0);
        QCOMPARE(::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL), ssize_t(line.size()));
        const auto reply = replyWithin(fd, 5s);
        ::close(fd);
        QVERIFY(reply);
        const QJsonObject envelope = QJsonDocument::fromJson(*reply).object();
        QCOMPARE(envelope.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(envelope.value(QStringLiteral("error")).toString(), error);

        const auto answer = ping(m_path, 5s);
        QVERIFY(answer && answer->contains("\"ok\":true"));
    }

    // A program that forks a process per request is one client, also when it runs from a copy
    // deleted since it started (as a program started before an upgrade of it does): its requests
    // being served take no more than one client's share of the connections, and another client is
    // still served.
    void aForkingProgramIsOneClient_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("installed") << false;
        QTest::newRow("deleted since it started") << true;
    }
    void aForkingProgramIsOneClient()
    {
        QFETCH(bool, deleted);
        QString program = QStringLiteral(SOCKET_FLOOD);
        int copy = -1;
        const auto closeCopy = qScopeGuard([&] { ::close(copy); });
        if (deleted) {
            // Started through a descriptor of a copy deleted first, so that every process of it
            // connects as one of a deleted program.
            const QString path =
                floodPrograms(program, m_dir.filePath(QStringLiteral("deleted")), 1).value(0);
            copy = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(copy >= 0 && QFile::remove(path));
            program = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(copy);
        }
        QFile line(m_dir.filePath(QStringLiteral("hold.line")));
        QVERIFY(line.open(QIODevice::WriteOnly));
        line.write("{\"request_id\":\"h\",\"kind\":\"hold\"}\n");
        line.close();
        m_served.holding = true;
        QProcess peer;
        const auto stop = qScopeGuard([&] {
            m_served.holding = false;
            peer.kill();
            peer.waitForFinished(2000);
        });
        peer.start(program, {m_path, QString::number(LineServer::maxConnections),
                             QStringLiteral("forked-request"), line.fileName()});
        QVERIFY(peer.waitForReadyRead(10000) && peer.readAll().contains("ready"));
        QTRY_VERIFY_WITH_TIMEOUT(m_served.held.load() >= LineServer::maxConnectionsPerPeer, 10000);

        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto reply = ping(m_path, 2s);
            QVERIFY2(reply && reply->contains("\"ok\":true"),
                     reply ? reply->constData() : "no reply within 2 s");
        }
        QVERIFY2(m_served.held.load() <= LineServer::maxConnectionsPerPeer,
                 qPrintable(QString::number(m_served.held.load())));
    }
};

QTEST_GUILESS_MAIN(LineServerTest)
#include "tst_line_server.moc"
