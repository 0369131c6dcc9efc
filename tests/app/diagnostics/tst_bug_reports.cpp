/*
 * Checks what the reporting code puts on the wire and what it logs when a send fails, against a
 * local server peer that records requests and answers with scripted status codes. Reports go
 * through BugReportClient, either directly by way of sendAndWait() or from CrashReporter, and
 * heartbeats come from HostHealthReporter with counts taken from two shared stores. init()
 * restores the token, backend, answers and error list before each test or data row. The manual
 * clock and the shared stores carry over between tests, so the order of the test functions
 * matters.
 */
#include "BugReportClient.h"
#include "CrashReporter.h"
#include "FeatureCounterStore.h"
#include "HostHealthReporter.h"
#include "ReportServerPeer.h"
#include "WidgetActivityStore.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "net/URLPolicy.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace std::chrono_literals;

namespace {

// Unpacks the body that the peer stores as a string within its record of a request. Text that does
// not parse gives an empty object, so the checks on its values then fail.
QJsonObject bodyOf(const QJsonValue& request)
{
    return QJsonDocument::fromJson(request.toObject().value(QStringLiteral("body")).toString().toUtf8())
        .object();
}

} // namespace

// Exported, so the hang report's stack can name it.
extern "C" __attribute__((noinline)) void kestrelonTestHoldMainThread(unsigned long ms)
{
    // Sleeps without running the event loop, which is what makes the main thread look hung.
    QThread::msleep(ms);
    // Something must follow the sleep. Were it the last step, it could become a tail call, and
    // this function would be missing from the captured stack.
    asm volatile("");
}

class BugReportsTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;
    // Answers with whatever status was last scripted for a path and records what it gets;
    // received(true) also empties that record.
    ReportServerPeer m_peer;
    QString m_tokenFile;
    QString m_backend;
    // reportShape() expects exactly this time as captured_at, so it must run before anything moves
    // the clock. heartbeats() later advances it by 1200 s in all and nothing sets it back. Qt Test
    // runs the functions in the order they are declared.
    platform::ManualClock m_clock{QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC)};
    // Filled by the log sink with messages of level Error. Several tests compare the whole list,
    // so one unexpected error is enough to fail them.
    QStringList m_errors;

    // Overwrites the token file; the content reaches the disk when the QFile is destroyed at the
    // end of the function.
    void writeToken(const QByteArray& content)
    {
        QFile file(m_tokenFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    void useEnvironment()
    {
        // The token path and backend are looked up on each call of the lambdas, so changing
        // m_backend or the file takes effect without another call here.
        BugReportClient::setEnvironment(
            {[this] { return std::optional<QString>(m_tokenFile); }, [this] { return m_backend; }, &m_clock});
    }
    // Sends one report and waits for its outcome.
    bool sendAndWait(BugReportKind kind, const std::optional<QString>& description,
                     const QJsonObject& extra = {})
    {
        // -1 means no answer yet, 0 refused and 1 accepted. Waiting through qWaitFor() keeps the
        // event loop running, so replies can be handled meanwhile.
        std::atomic<int> result{-1};
        BugReportClient::send(kind, description, extra, [&](bool accepted) { result = accepted ? 1 : 0; });
        // A timeout returns false just as a refusal does. Tests that expect false therefore check
        // m_errors as well, to tell the two apart.
        if (!QTest::qWaitFor([&] { return result.load() >= 0; }, 20000))
            return false;
        return result == 1;
    }

private slots:
    void initTestCase()
    {
        // Points the state directory into the temporary home, and does so first, before the code
        // under test gets a chance to look it up.
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("state"))));
        platform::net::setLoopbackHTTPAllowed(true);
        QVERIFY(m_peer.start(QStringLiteral(REPORT_SERVER)));
        m_tokenFile = m_home.filePath(QStringLiteral("agent-token"));
        platform::BundleInfo::setMainForTesting(
            {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
             {QStringLiteral("CFBundleVersion"), QStringLiteral("231")}});
        // Stays installed for the whole run; init() empties the list between tests.
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            if (entry.level == platform::LogLevel::Error)
                m_errors << entry.message;
        });
    }
    // The loopback switch and the bundle version are not restored here, so a test that changes
    // either has to put it back itself.
    void init()
    {
        m_backend = m_peer.base();
        writeToken("tok-123\n");
        useEnvironment();
        m_peer.received(true);
        m_peer.script(QStringLiteral("/api/v1/bug-reports"), 200);
        m_peer.script(QStringLiteral("/api/v1/host-health"), 200);
        m_errors.clear();
    }

    void reportShape()
    {
        // With no description given, the field must still be sent, as an empty string.
        QVERIFY(sendAndWait(BugReportKind::userReport, std::nullopt,
                            QJsonObject{{QStringLiteral("locale"), QStringLiteral("xx_YY")},
                                        {QStringLiteral("recent_logs"), QStringLiteral("[A] b")}}));
        const QJsonArray received = m_peer.receivedAt(QStringLiteral("/api/v1/bug-reports"));
        QCOMPARE(received.size(), 1);
        const QJsonObject request = received[0].toObject();
        // The token file ends in a line break, which must not end up in the header.
        QCOMPARE(request.value(QStringLiteral("authorization")).toString(), QStringLiteral("Bearer tok-123"));
        QCOMPARE(request.value(QStringLiteral("content_type")).toString(),
                 QStringLiteral("application/json"));
        QVERIFY(!request.value(QStringLiteral("body")).toString().contains(u'\n')); // compact
        const QJsonObject body = bodyOf(request);
        // keys() is sorted, and comparing the full list also catches a field that should not be
        // there.
        QCOMPARE(body.keys(), (QStringList{QStringLiteral("build"), QStringLiteral("context"),
                                           QStringLiteral("description"), QStringLiteral("kind"),
                                           QStringLiteral("os_version")}));
        QCOMPARE(body.value(QStringLiteral("kind")).toString(), QStringLiteral("user_report"));
        // toString() returns an empty string for null or a missing field too, so the type is
        // checked on its own.
        QVERIFY(body.value(QStringLiteral("description")).isString());
        QCOMPARE(body.value(QStringLiteral("description")).toString(), QString());
        QCOMPARE(body.value(QStringLiteral("build")).toString(), QStringLiteral("0.1.0 (231)"));
        QVERIFY(body.value(QStringLiteral("os_version")).toString().contains(QStringLiteral("; Linux ")));
        // The caller's locale and recent_logs share this object with captured_at and hardware,
        // which the client adds itself.
        const QJsonObject context = body.value(QStringLiteral("context")).toObject();
        QCOMPARE(context.value(QStringLiteral("locale")).toString(), QStringLiteral("xx_YY"));
        QCOMPARE(context.value(QStringLiteral("captured_at")).toString(),
                 QStringLiteral("2026-03-04T05:06:07Z"));
        QCOMPARE(context.value(QStringLiteral("recent_logs")).toString(), QStringLiteral("[A] b"));
        const QJsonObject hardware = context.value(QStringLiteral("hardware")).toObject();
        // A missing number reads as 0, so these bounds also prove that the fields exist.
        QVERIFY(hardware.value(QStringLiteral("physicalMemory")).toInteger() > 0);
        QVERIFY(hardware.value(QStringLiteral("processorCount")).toInteger() >= 1);
    }

    void buildWithoutVersion()
    {
        // Each call replaces the whole set of bundle values. Leaving out the build number gives
        // "0.1.0 (?)", and an empty set gives "? (?)".
        platform::BundleInfo::setMainForTesting(
            {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")}});
        QCOMPARE(BugReportClient::buildString(), QStringLiteral("0.1.0 (?)"));
        platform::BundleInfo::setMainForTesting({});
        QCOMPARE(BugReportClient::buildString(), QStringLiteral("? (?)"));
        // initTestCase() sets these values once, and heartbeats() still expects "0.1.0 (231)"
        // later on.
        platform::BundleInfo::setMainForTesting(
            {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
             {QStringLiteral("CFBundleVersion"), QStringLiteral("231")}});
    }

    void noTokenNoRequest_data()
    {
        QTest::addColumn<QByteArray>("content"); // "-": no file
        QTest::newRow("no file") << QByteArray("-");
        QTest::newRow("blank") << QByteArray("  \n");
        // The bytes ff and fe do not occur in valid UTF-8.
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe");
        // The token is copied into a header line, where a line break would start a second header.
        // Such a token is refused whole rather than shortened to its first line.
        QTest::newRow("line break inside") << QByteArray("a\r\nX-Evil: 1");
    }
    void noTokenNoRequest()
    {
        QFETCH(QByteArray, content);
        if (content == "-")
            QFile::remove(m_tokenFile);
        else
            writeToken(content);
        QVERIFY(!sendAndWait(BugReportKind::crash, QStringLiteral("x")));
        // All four rows end in the same single message: an unusable token is treated like a
        // missing one.
        QCOMPARE(m_errors, QStringList{QStringLiteral("No agent token — cannot send bug report")});
        // The callback has already reported failure, but a request sent regardless would need a
        // moment to show up at the peer.
        QTest::qWait(100);
        QVERIFY(m_peer.received().isEmpty());
    }

    void backendAnswers_data()
    {
        // Success is not tied to 200, as 204 counts too. The two refusals stand for a client and a
        // server error.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("204") << 204 << true;
        QTest::newRow("401") << 401 << false;
        QTest::newRow("500") << 500 << false;
    }
    void backendAnswers()
    {
        QFETCH(int, status);
        QFETCH(bool, accepted);
        m_peer.script(QStringLiteral("/api/v1/bug-reports"), status);
        QCOMPARE(sendAndWait(BugReportKind::hang, QStringLiteral("d")), accepted);
        // The status code has to appear in the log, for example "Bug report POST failed: 401".
        if (!accepted)
            QCOMPARE(m_errors, QStringList{QStringLiteral("Bug report POST failed: %1").arg(status)});
    }

    void transportFailure()
    {
        m_backend = QStringLiteral("http://127.0.0.1:1"); // nobody listens
        QVERIFY(!sendAndWait(BugReportKind::userReport, QStringLiteral("d")));
        QCOMPARE(m_errors.size(), 1);
        // Only the prefix is fixed, since the rest describes the transport error. The next check
        // makes sure that text does not carry the token into the log.
        QVERIFY(m_errors[0].startsWith(QStringLiteral("Bug report POST error: ")));
        QVERIFY(!m_errors[0].contains(QStringLiteral("tok-123")));
    }

    // The token only travels over https: a plain-http backend gets nothing.
    void plainHTTPBackendGetsNoToken()
    {
        // With the exception for loopback turned off, the peer's own address becomes a plain-http
        // backend that must be refused.
        platform::net::setLoopbackHTTPAllowed(false);
        QVERIFY(!sendAndWait(BugReportKind::userReport, QStringLiteral("d")));
        // Turned on again straight after the send, because init() does not do it and the tests
        // that follow need the peer.
        platform::net::setLoopbackHTTPAllowed(true);
        QVERIFY(m_peer.received().isEmpty());
        QCOMPARE(m_errors.size(), 1);
        QVERIFY(m_errors[0].contains(QStringLiteral("not https")));
    }

    void baseWithTrailingSlashIsUsedAsWritten()
    {
        m_backend = m_peer.base() + QLatin1Char('/');
        // The base ends in a slash and the path begins with one; the two are joined as they are,
        // which gives the double slash.
        QCOMPARE(BugReportClient::endpoint(QStringLiteral("/api/v1/bug-reports"))->path(),
                 QStringLiteral("//api/v1/bug-reports"));
        QVERIFY(sendAndWait(BugReportKind::userReport, QStringLiteral("d")));
        // Counts requests to any path, as this one need not be recorded under the usual
        // single-slash path.
        QCOMPARE(m_peer.received().size(), 1);
    }

    void diagnosticsBecomeOneReportEach()
    {
        const QDateTime begin(QDate(2026, 3, 4), QTime(1, 0), Qt::UTC);
        const QDateTime end(QDate(2026, 3, 4), QTime(2, 0), Qt::UTC);
        DiagnosticPayload first;
        first.windowBegin = begin;
        first.windowEnd = end;
        // The second entry is not JSON on purpose. It must still produce a crash report, with an
        // empty metric_kit, rather than be dropped.
        first.crashes = {"{\"signal\":11}", "not json"};
        first.hangs = {"{\"duration_ms\":3000}"};
        // A payload with a time window but no crashes or hangs adds no report.
        DiagnosticPayload empty;
        empty.windowBegin = begin;
        empty.windowEnd = end;
        CrashReporter::shared().didReceive({first, empty});
        // Two crashes and one hang from the first payload and none from the second make three.
        // They may arrive in any order, so the kinds are sorted and the kits are looked up with
        // contains().
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.received().size(), 3, 10000);
        QStringList kinds;
        QList<QJsonObject> metricKits;
        for (const QJsonValue& request : m_peer.received()) {
            const QJsonObject body = bodyOf(request);
            kinds << body.value(QStringLiteral("kind")).toString();
            const QJsonObject context = body.value(QStringLiteral("context")).toObject();
            QCOMPARE(context.value(QStringLiteral("window_begin")).toString(),
                     QStringLiteral("2026-03-04T01:00:00Z"));
            QCOMPARE(context.value(QStringLiteral("window_end")).toString(),
                     QStringLiteral("2026-03-04T02:00:00Z"));
            QCOMPARE(body.value(QStringLiteral("description")).toString(), QString());
            metricKits << context.value(QStringLiteral("metric_kit")).toObject();
        }
        kinds.sort();
        QCOMPARE(kinds,
                 (QStringList{QStringLiteral("crash"), QStringLiteral("crash"), QStringLiteral("hang")}));
        QVERIFY(metricKits.contains(QJsonObject()));
        QVERIFY(metricKits.contains(QJsonObject{{QStringLiteral("signal"), 11}}));
    }

    // A blocked main thread becomes a "hang" report with the main thread's stack.
    void blockedMainThreadIsReported()
    {
        // Anything that holds the main thread for 300 ms or longer now counts as a hang.
        CrashReporter::shared().start(300ms);
        // Longer than the limit, but qWait() keeps the event loop running, so no report may come
        // of it.
        QTest::qWait(400);
        QVERIFY(m_peer.receivedAt(QStringLiteral("/api/v1/bug-reports")).isEmpty());
        // Four times the limit, to leave ample room for the hang to be noticed and the stack taken
        // while this function is still on it.
        kestrelonTestHoldMainThread(1200);
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.receivedAt(QStringLiteral("/api/v1/bug-reports")).size(), 1, 10000);
        const QJsonObject body = bodyOf(m_peer.receivedAt(QStringLiteral("/api/v1/bug-reports"))[0]);
        QCOMPARE(body.value(QStringLiteral("kind")).toString(), QStringLiteral("hang"));
        const QJsonObject hang =
            body.value(QStringLiteral("context")).toObject().value(QStringLiteral("metric_kit")).toObject();
        QVERIFY(hang.value(QStringLiteral("duration_ms")).toInteger() >= 300);
        QVERIFY(QJsonDocument(hang).toJson().contains("kestrelonTestHoldMainThread"));
    }

    void heartbeats()
    {
        // Both stores are shared by the whole process, so counts left by earlier code are thrown
        // away before the exact comparisons below.
        FeatureCounterStore::shared().snapshotAndReset();
        WidgetActivityStore::shared().snapshotAndReset();
        HostHealthReporter reporter(m_clock);
        // The three values show up in the heartbeat as extension_version, device_visible and
        // frames_flowing.
        reporter.extensionState = [] {
            return ExtensionState::activated(QStringLiteral("231"), true, false);
        };
        bool agentRunning = true;
        // Captures the flag by reference, so flipping it later changes what the next heartbeat
        // says.
        reporter.agentRunning = [&] { return std::optional<bool>(agentRunning); };
        FeatureCounterStore::shared().increment(FeatureCounter::wrapUpSent, 2);
        WidgetActivityStore::shared().recordDismiss(QStringLiteral("agenda"));
        // The same dismissal is also recorded in the widget store above. The heartbeat is expected
        // to say 7 for this key, so the raw count wins and the two are not added up.
        FeatureCounterStore::shared().incrementRaw(QStringLiteral("widget_dismiss_agenda"), 7);

        reporter.start();
        reporter.start(); // no second heartbeat, no second timer
        // The clock has not moved, so the first heartbeat goes out at start and does not wait for
        // the interval.
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.receivedAt(QStringLiteral("/api/v1/host-health")).size(), 1, 10000);
        QJsonObject first = bodyOf(m_peer.receivedAt(QStringLiteral("/api/v1/host-health"))[0]);
        QCOMPARE(m_peer.receivedAt(QStringLiteral("/api/v1/host-health"))[0]
                     .toObject()
                     .value(QStringLiteral("authorization"))
                     .toString(),
                 QStringLiteral("Bearer tok-123"));
        QCOMPARE(first.value(QStringLiteral("extension_state")).toString(), QStringLiteral("activated"));
        QCOMPARE(first.value(QStringLiteral("extension_version")).toString(), QStringLiteral("231"));
        QCOMPARE(first.value(QStringLiteral("device_visible")).toBool(), true);
        QCOMPARE(first.value(QStringLiteral("frames_flowing")).toBool(), false);
        QCOMPARE(first.value(QStringLiteral("agent_running")).toBool(), true);
        QCOMPARE(first.value(QStringLiteral("build")).toString(), QStringLiteral("0.1.0 (231)"));
        QCOMPARE(
            first.value(QStringLiteral("feature_counters")).toObject(),
            (QJsonObject{{QStringLiteral("wrap_up_sent"), 2}, {QStringLiteral("widget_dismiss_agenda"), 7}}));

        // Nothing counted: exactly seven keys. The failed state's reason is not sent.
        m_peer.received(true);
        reporter.extensionState = [] { return ExtensionState::failed(QStringLiteral("secret reason")); };
        agentRunning = false;
        // 299 s must be too early and one more second, 300 in all, must trigger the next
        // heartbeat. The short real wait in between would let an early one reach the peer.
        m_clock.advance(299s);
        QTest::qWait(200);
        QVERIFY(m_peer.received().isEmpty());
        m_clock.advance(1s);
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.received().size(), 1, 10000);
        const QJsonObject second = bodyOf(m_peer.received()[0]);
        QCOMPARE(second.size(), 7);
        QVERIFY(!second.contains(QStringLiteral("feature_counters")));
        QCOMPARE(second.value(QStringLiteral("extension_state")).toString(), QStringLiteral("failed"));
        QCOMPARE(second.value(QStringLiteral("extension_version")).toString(), QString());
        QCOMPARE(second.value(QStringLiteral("agent_running")).toBool(), false);

        // Without a token nothing is sent and the counts wait in their store.
        m_peer.received(true);
        QFile::remove(m_tokenFile);
        FeatureCounterStore::shared().increment(FeatureCounter::hudUserPaused, 1);
        m_clock.advance(300s);
        QTest::qWait(200);
        QVERIFY(m_peer.received().isEmpty());
        // One count before the skipped heartbeat and one after it. The next body must say 2, which
        // proves that the first was not taken out of the store when there was no token.
        FeatureCounterStore::shared().increment(FeatureCounter::hudUserPaused, 1);

        // A backend failure costs that interval's counts.
        writeToken("tok-123\n");
        m_peer.script(QStringLiteral("/api/v1/host-health"), 500);
        m_clock.advance(300s);
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.receivedAt(QStringLiteral("/api/v1/host-health")).size(), 1, 10000);
        QCOMPARE(bodyOf(m_peer.receivedAt(QStringLiteral("/api/v1/host-health"))[0])
                     .value(QStringLiteral("feature_counters"))
                     .toObject(),
                 (QJsonObject{{QStringLiteral("hud_user_paused"), 2}}));
        // Waits until the failure has been handled before the answer is changed back to 200 and
        // the next interval begins.
        QTRY_VERIFY_WITH_TIMEOUT(m_errors.contains(QStringLiteral("Heartbeat POST failed: 500")), 5000);
        m_peer.received(true);
        m_peer.script(QStringLiteral("/api/v1/host-health"), 200);
        m_clock.advance(300s);
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.received().size(), 1, 10000);
        // The 2 went out with the refused heartbeat and is not sent again.
        QVERIFY(!bodyOf(m_peer.received()[0]).contains(QStringLiteral("feature_counters")));
    }

    void noSupervisorMeansAgentNotRunning()
    {
        HostHealthReporter reporter(m_clock);
        const QJsonObject snapshot = reporter.currentSnapshot();
        // The default of true matters: a missing field would read as true and fail, so false must
        // really be in the snapshot. The reporter was neither started nor given any callbacks.
        QCOMPARE(snapshot.value(QStringLiteral("agent_running")).toBool(true), false);
        QCOMPARE(snapshot.value(QStringLiteral("extension_state")).toString(), QStringLiteral("unknown"));
    }
};

// As the test class is defined in this .cpp file, its generated code has to be included below for
// the program to link.
QTEST_MAIN(BugReportsTest)
#include "tst_bug_reports.moc"
