// Widget layout updates against a loopback backend that records what it receives.
#include "WidgetUpdateClient.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "net/URLPolicy.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

// The tests share one backend process, and its output and the log lines pile up over the whole
// run. Checks therefore count from a starting point or look for an id or text that no other test
// produces.
class TestWidgetUpdate : public QObject
{
    Q_OBJECT
    QProcess m_peer;
    QString m_base;
    // Keeps what the peer has printed so far, since reading from the process removes it there.
    QByteArray m_output;
    std::optional<QString> m_token = QStringLiteral("tok-123");
    // Guards m_lines, because the log sink can be called from the thread that sends the updates.
    std::mutex m_mutex;
    QStringList m_lines;

    // The callbacks read the members when they are called, so a test can change the token or the
    // address without building a new environment.
    WidgetUpdateClient::Environment environment()
    {
        return {[this] { return m_token; }, [this] { return m_base; }};
    }
    // Parses the collected output anew and returns the requests since the peer started, without
    // the eight characters of "REQUEST ". Output arrives a little after the answer, so callers
    // poll for an expected line.
    QStringList requests()
    {
        m_output += m_peer.readAllStandardOutput();
        QStringList lines;
        for (const QByteArray& line : m_output.split('\n'))
            if (line.startsWith("REQUEST "))
                lines << QString::fromUtf8(line.mid(8));
        return lines;
    }
    // The -f option makes curl fail on an HTTP error, so a switch the peer refused fails the
    // check. The setting lasts until the next call.
    void setStatus(const QString& status)
    {
        // The peer's own switch, over plain loopback.
        QCOMPARE(QProcess::execute(QStringLiteral("curl"),
                                   {"-sf", "-o", "/dev/null", m_base + "/status/" + status}),
                 0);
    }
    int logged(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(),
                                 [&](const QString& l) { return l.contains(text); }));
    }

private slots:
    void initTestCase()
    {
        net::setLoopbackHTTPAllowed(true);
        Logger::setTestSink([this](const LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
        m_peer.start(QStringLiteral(BACKEND_PEER), {});
        QVERIFY(m_peer.waitForReadyRead(10000));
        const QByteArray first = m_peer.readLine().trimmed();
        QVERIFY(first.startsWith("PORT "));
        m_base = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(first.mid(5));
    }
    void cleanupTestCase()
    {
        m_peer.kill();
        m_peer.waitForFinished();
        // The sink captures this object, so it is taken out before the object goes.
        Logger::setTestSink(nullptr);
    }
    // Undoes the 401, 500 or "hang" that an earlier test or data row left in the peer.
    void init() { setStatus(QStringLiteral("204")); }

    void roundsToTwoDecimalsHalvesAwayFromZero_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("sent");
        // 0.125 is exact in binary and thus a true tie: away from zero gives 0.13, where rounding
        // to even would give 0.12. The negative row mirrors it.
        QTest::newRow("0.125") << 0.125 << 0.13;
        QTest::newRow("0.3349") << 0.3349 << 0.33;
        QTest::newRow("-0.125") << -0.125 << -0.13;
        QTest::newRow("0.5") << 0.5 << 0.5;
    }
    void roundsToTwoDecimalsHalvesAwayFromZero()
    {
        QFETCH(double, value);
        QFETCH(double, sent);
        QCOMPARE(WidgetUpdateClient::rounded(value), sent);
    }

    void sendsOnePatchWithTheTokenAndTheRoundedGeometry()
    {
        WidgetUpdateClient client(environment());
        // Earlier tests have left requests behind, so the new one is counted from here.
        const int before = int(requests().size());
        QVERIFY(client.updateLayoutAndWait(QStringLiteral("callout-1"), 0.125, 0.5, 0.3349, 0.2));
        QTRY_COMPARE(requests().size(), before + 1);
        // The body carries the rounded numbers, 0.13 for 0.125 and 0.33 for 0.3349, and its keys
        // are in alphabetical order.
        QCOMPARE(
            requests().last(),
            QStringLiteral("PATCH /api/v1/agent/widgets/callout-1 | Bearer tok-123 | application/json | "
                           "application/json | {\"position\":{\"x\":0.13,\"y\":0.5},\"size\":{\"height\":0.2,"
                           "\"width\":0.33}}"));
        QCOMPARE(logged(QStringLiteral(
                     "PATCH /widgets/callout-1 ok — pos=(0.130000,0.500000) size=(0.330000,0.200000)")),
                 1);
    }

    void theIdTravelsAsOnePathSegment()
    {
        WidgetUpdateClient client(environment());
        // Left as it is, the slash would split the id into two path segments; it has to travel as
        // %2F and the space as %20.
        QVERIFY(client.updateLayoutAndWait(QStringLiteral("a/b c"), 0, 0, 0.1, 0.1));
        QTRY_VERIFY(requests().last().startsWith(QStringLiteral("PATCH /api/v1/agent/widgets/a%2Fb%20c |")));
        // A dot segment would name the collection itself: nothing is sent.
        QVERIFY(!client.updateLayoutAndWait(QStringLiteral(".."), 0, 0, 0.1, 0.1));
        // Gives a request sent by mistake time to show up before its absence is checked.
        QTest::qWait(200);
        // Looks for the path both as written and with the dots resolved, since "widgets/.."
        // shortens to the parent path.
        for (const QString& line : requests())
            QVERIFY(!line.startsWith(QLatin1String("PATCH /api/v1/agent/widgets/.. ")) &&
                    !line.startsWith(QLatin1String("PATCH /api/v1/agent/ ")));
    }

    void refusalsAndMissingTokensEndInFalse_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("line");
        QTest::newRow("401") << "401"
                             << "PATCH /widgets/w failed: HTTP 401";
        QTest::newRow("500") << "500"
                             << "PATCH /widgets/w failed: HTTP 500";
    }
    void refusalsAndMissingTokensEndInFalse()
    {
        QFETCH(QString, status);
        QFETCH(QString, line);
        setStatus(status);
        WidgetUpdateClient client(environment());
        QVERIFY(!client.updateLayoutAndWait(QStringLiteral("w"), 0.1, 0.1, 0.2, 0.2));
        // The refusal is logged once, with the status the peer was told to send.
        QCOMPARE(logged(line), 1);
    }

    void withoutATokenNothingIsSent()
    {
        m_token.reset();
        WidgetUpdateClient client(environment());
        QVERIFY(!client.updateLayoutAndWait(QStringLiteral("no-token"), 0.1, 0.1, 0.2, 0.2));
        QCOMPARE(logged(QStringLiteral("No agent token — cannot PATCH widget no-token")), 1);
        QTest::qWait(200);
        for (const QString& line : requests())
            QVERIFY(!line.contains(QLatin1String("no-token")));
        // Put back because the tests that follow read the same member.
        m_token = QStringLiteral("tok-123");
    }

    void theTokenNeverGoesOutOverPlainHttpToAnotherHost()
    {
        // The .invalid ending is reserved and does not resolve, so even a request that went out
        // would reach no real host.
        WidgetUpdateClient client({[] { return std::optional<QString>(QStringLiteral("secret")); },
                                   [] { return QStringLiteral("http://backend.invalid"); }});
        QVERIFY(!client.updateLayoutAndWait(QStringLiteral("w"), 0.1, 0.1, 0.2, 0.2));
        QCOMPARE(logged(QStringLiteral("PATCH /widgets/w error:")), 1);
    }

    // Updates still queued when the client goes run against a client that is still whole.
    void updatesQueuedWhenTheClientGoesStillRunWhole()
    {
        // Both values are atomic because the token callback runs on the client's own thread while
        // this one and the releaser use them too.
        std::atomic<bool> release{false};
        std::atomic<int> tokenReads{0};
        auto client = std::make_unique<WidgetUpdateClient>(
            WidgetUpdateClient::Environment{[&] {
                                                ++tokenReads;
                                                // Holds the first update inside the token callback,
                                                // so the second is still waiting when the client
                                                // goes.
                                                while (!release.load())
                                                    std::this_thread::sleep_for(1ms);
                                                return m_token;
                                            },
                                            [this] { return m_base; }});
        for (const char* id : {"first", "second"})
            client->updateLayout(QString::fromLatin1(id), 0.1, 0.1, 0.2, 0.2);
        // Released once the client is being torn down, with the second update still queued.
        std::thread releaser([&release] {
            // The release needs its own thread, because reset() below blocks this one until the
            // updates have run. The delay lets the teardown begin first.
            std::this_thread::sleep_for(200ms);
            release = true;
        });
        client.reset();
        releaser.join();
        // One read per update: a client that dropped its queue on the way out would stop at 1.
        QCOMPARE(tokenReads.load(), 2);
    }

    void aSilentBackendTimesOutAfterEightSeconds()
    {
        setStatus(QStringLiteral("hang"));
        // The timeout follows this clock, so eight seconds pass without being waited for.
        ManualClock clock;
        WidgetUpdateClient client(environment(), clock);
        // -1 means no answer yet, 0 a failure and 1 a success.
        std::atomic<int> result{-1};
        client.updateLayout(QStringLiteral("slow"), 0.1, 0.1, 0.2, 0.2,
                            [&](bool ok) { result = ok ? 1 : 0; });
        // Lets the request get under way first, so that its eight seconds count from before the
        // clock moves.
        QTest::qWait(200);
        clock.advance(7999ms);
        QTest::qWait(100);
        // At 7999 ms the update must still be open; the one millisecond added next makes 8000 and
        // ends it as a failure.
        QCOMPARE(result.load(), -1);
        clock.advance(1ms);
        QTRY_COMPARE(result.load(), 0);
        QCOMPARE(logged(QStringLiteral("PATCH /widgets/slow error:")), 1);
    }
};

QTEST_MAIN(TestWidgetUpdate)
#include "tst_widget_update.moc"
