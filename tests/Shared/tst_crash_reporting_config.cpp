/*
 * Runs the crash reporter against a local ingest peer and checks what leaves the process, what is
 * logged and what stays on disk. A typical test puts a fake info dictionary in place of the main
 * bundle's, starts the reporter, captures something, flushes, and then reads the events out of the
 * request bodies the peer recorded. The reporter, the bundle info and the log sink are static
 * state shared by the tests, so init() closes the reporter before each one. The DSN has to be set
 * before start, and flush has to come before the peer is read, because delivery is not finished
 * when a capture returns.
 */
#include "CrashReportingConfig.h"
#include "ReportServerPeer.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "net/URLPolicy.h"

#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

using namespace platform;

// Qt Test calls initTestCase() once, and init() and cleanup() around each test and each data row,
// so a row begins with a stopped reporter and an empty m_lines. The folder and the peer are kept
// for the whole run.
class CrashReportingConfigTest : public QObject
{
    Q_OBJECT
private:
    // Messages of the "CrashReportingConfig" log category since the last init(). Some tests
    // compare by index or as a whole list, so an added log line in the reporter can break them
    // even when it behaves the same.
    QStringList m_lines;
    // A member because XDG_STATE_HOME points here until the run ends; QTemporaryDir deletes the
    // folder when it is destroyed.
    QTemporaryDir m_home;
    // One peer serves the whole run and keeps what it received, so a test that counts requests
    // empties the record first with received(true).
    ReportServerPeer m_peer;

    void configure(const QString& dsn)
    {
        BundleInfo::setMainForTesting(
            {{QStringLiteral("CrashReporterDSN"), dsn},
             {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
             {QStringLiteral("CFBundleVersion"), QStringLiteral("231")}});
    }
    // The path "9" is the project number that comes back in "/api/9/envelope/", where events()
    // looks; change both together. The port is read on each call, so the peer must already be
    // running.
    QString peerDSN() const { return QStringLiteral("http://pubkey@127.0.0.1:%1/9").arg(m_peer.port()); }

    // The events the ingest received, oldest first.
    QList<QJsonObject> events()
    {
        QList<QJsonObject> list;
        for (const QJsonValue& value : m_peer.receivedAt(QStringLiteral("/api/9/envelope/"))) {
            const QList<QByteArray> lines =
                value.toObject().value(QStringLiteral("body")).toString().toUtf8().split('\n');
            // The event is read from the third line of the body, index 2. This relies on its JSON
            // being written on a single line; line breaks inside strings are escaped there and do
            // not split it. Shorter bodies are skipped, so they do not count as events.
            if (lines.size() >= 3)
                list.append(QJsonDocument::fromJson(lines[2]).object());
        }
        return list;
    }

private slots:
    void initTestCase()
    {
        // The crash spool and the log file stay inside the test's own folder.
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_home.path()));
        platform::net::setLoopbackHTTPAllowed(true);
        // REPORT_SERVER is a string macro supplied by the build. When this check fails, Qt Test
        // runs none of the tests.
        QVERIFY(m_peer.start(QStringLiteral(REPORT_SERVER)));
    }

    void init()
    {
        // Closed before the sink is installed, so the "stopped" line of a reporter the previous
        // test left running does not end up in m_lines and shift the indexes.
        CrashReportingConfig::close();
        m_lines.clear();
        Logger::setTestSink([this](const LogEntry& e) {
            if (e.category == QLatin1String("CrashReportingConfig"))
                m_lines << e.message;
        });
    }
    // The sink captures this, so it is taken out after each test and cannot be called once the
    // test object is gone.
    void cleanup() { Logger::setTestSink({}); }

    // Four ways a DSN can be unusable: no key, only white space, a build placeholder that was not
    // replaced, and a value that is not text.
    void unconfiguredDSNSkipsTheReporter_data()
    {
        QTest::addColumn<QVariant>("dsn");
        QTest::newRow("missing") << QVariant();
        QTest::newRow("blanks") << QVariant(QStringLiteral(" \t "));
        QTest::newRow("unexpanded") << QVariant(QStringLiteral("$(CRASH_REPORTER_DSN)"));
        QTest::newRow("not a string") << QVariant(42);
    }

    void unconfiguredDSNSkipsTheReporter()
    {
        QFETCH(QVariant, dsn);
        QVariantMap info{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")}};
        // An invalid QVariant stands for "no such key", which differs from a key that is present
        // with an empty value.
        if (dsn.isValid())
            info.insert(QStringLiteral("CrashReporterDSN"), dsn);
        BundleInfo::setMainForTesting(info);
        CrashReportingConfig::start(CrashReportingConfig::Target::extension);
        QVERIFY(!CrashReportingConfig::isStarted());
        // The order is part of the check: the call is logged first, then the reason for skipping.
        // The second line is compared only by its beginning, so the rest of it may change.
        QCOMPARE(m_lines.value(0), QStringLiteral("start: invoked target=kestrelon-extension isStarted=0"));
        QVERIFY(m_lines.value(1).startsWith(
            QStringLiteral("start: DSN not configured for target=kestrelon-extension")));
        m_lines.clear();
        CrashReportingConfig::close(); // not started: nothing, no log
        QVERIFY(m_lines.isEmpty());
    }

    // A crash an earlier run spooled goes to the ingest with the first start.
    void spooledCrashIsSentByTheFirstStart()
    {
        // For the extension target, start() sends the spooled reports itself; the host test below
        // has to take and capture them by hand.
        const QString spool =
            CrashReportingConfig::crashSpoolDirectory(CrashReportingConfig::Target::extension);
        QVERIFY(QDir().mkpath(spool));
        QFile file(spool + QStringLiteral("/crash-1000-77.crash"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Frames are listed innermost first, and the count after "frames" matches the addresses
        // that follow. The release says build 230 while the running bundle says 231, so the check
        // below can tell which of them the event carries.
        file.write("kestrelon-crash 1\nprocess kestrelon-camera-extension\npid 77\nstarted 1700000000\n"
                   "release kestrelon@0.1.0+230\nsignal 11\nfault_address 0x0\ncrashed 1700000100\nframes 2\n"
                   "0x5000\n0x5100\nsymbols\n/x/ext(crashHere+0x10) [0x5000]\n/x/ext(main+0x20) [0x5100]\n"
                   "maps\n00004000-00006000 r-xp 00001000 08:01 12 /x/ext\nend\n");
        file.close();
        // Has to come before start(), which may already send the spooled crash.
        m_peer.received(true);
        configure(peerDSN());
        CrashReportingConfig::start(CrashReportingConfig::Target::extension);
        QVERIFY(CrashReportingConfig::isStarted());
        CrashReportingConfig::flush(5.0);
        const QList<QJsonObject> sent = events();
        QCOMPARE(sent.size(), 1);
        const QJsonObject exception = sent[0]
                                          .value(QStringLiteral("exception"))
                                          .toObject()
                                          .value(QStringLiteral("values"))
                                          .toArray()[0]
                                          .toObject();
        // Signal 11 in the report becomes the name SIGSEGV.
        QCOMPARE(exception.value(QStringLiteral("type")).toString(), QStringLiteral("SIGSEGV"));
        const QJsonArray frames = exception.value(QStringLiteral("stacktrace"))
                                      .toObject()
                                      .value(QStringLiteral("frames"))
                                      .toArray();
        QCOMPARE(frames.size(), 2);
        // The event turns the order round, outermost frame first, so the first address of the
        // report is the last frame here.
        const QJsonObject innermost = frames[1].toObject();
        QCOMPARE(innermost.value(QStringLiteral("function")).toString(), QStringLiteral("crashHere"));
        // The maps line puts file offset 0x1000 at address 0x4000, so address 0x5000 gives 0x5000
        // - 0x4000 + 0x1000 = 0x2000.
        QCOMPARE(innermost.value(QStringLiteral("addr_offset")).toString(), QStringLiteral("0x2000"));
        // The release that crashed, taken from the report, not the one now running.
        QCOMPARE(sent[0].value(QStringLiteral("release")).toString(), QStringLiteral("kestrelon@0.1.0+230"));
        // Once delivered, the report is deleted, so the next start does not send it again.
        QVERIFY(QDir(spool).entryList(QDir::Files).isEmpty());
        CrashReportingConfig::close();
    }

    // Offline, a spooled crash stays for a later launch; it goes once the server has it.
    void spooledCrashStaysUntilTheServerHasIt()
    {
        const QString spool = CrashReportingConfig::crashSpoolDirectory(CrashReportingConfig::Target::host);
        QVERIFY(QDir().mkpath(spool));
        const QString report = spool + QStringLiteral("/crash-1001-78.crash");
        QFile file(report);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kestrelon-crash 1\nprocess kestrelon\npid 78\nstarted 1700000000\n"
                   "release kestrelon@0.1.0+230\nsignal 6\nfault_address 0x0\ncrashed 1700000100\nframes 1\n"
                   "0x5000\nsymbols\n/x/app(main+0x20) [0x5000]\nmaps\nend\n");
        file.close();
        // An address where nobody answers: the machine is offline.
        QTcpServer closed;
        // Listening and closing at once yields a port that was free a moment ago, so connecting to
        // it is expected to be refused at once instead of running into a timeout.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 deadPort = closed.serverPort();
        closed.close();
        configure(QStringLiteral("http://pubkey@127.0.0.1:%1/9").arg(deadPort));
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        QVERIFY(CrashReportingConfig::isStarted());
        // Who took the report removes it once the tracker settled it: offline it never does.
        std::atomic<int> settled{0}, unsettled{0};
        // Counts how each capture ended. The counters are atomic, so the callback need not run on
        // this thread; they are captured by reference, so the reporter has to be finished with
        // them before the function returns.
        const auto count = [&](bool s) { ++(s ? settled : unsettled); };
        for (const auto& record :
             CrashReportingConfig::takePendingCrashes(CrashReportingConfig::Target::host))
            QVERIFY(CrashReportingConfig::captureCrash(record, count));
        CrashReportingConfig::flush(5.0);
        // Read after flush() because the outcome is known only then. Offline, the callback still
        // runs, once, with false.
        QCOMPARE(unsettled.load(), 1);
        QCOMPARE(settled.load(), 0);
        QVERIFY2(QFileInfo::exists(report), "a report that could not be sent was dropped");
        CrashReportingConfig::close();

        // The next launch, online.
        m_peer.received(true);
        configure(peerDSN());
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        const auto pending = CrashReportingConfig::takePendingCrashes(CrashReportingConfig::Target::host);
        // Taking the report in the earlier session did not use it up: the file is still there, so
        // a new session gets it again.
        QCOMPARE(pending.size(), size_t(1));
        QVERIFY(CrashReportingConfig::captureCrash(pending.front(), count));
        CrashReportingConfig::flush(5.0);
        QCOMPARE(events().size(), 1);
        // The count was 0 after the offline attempt, so this 1 comes from the online one.
        QCOMPARE(settled.load(), 1);
        QVERIFY(QFileInfo::exists(report)); // the caller's to remove
        CrashReportingConfig::close();
    }

    // Nothing reaches the ingest unless started, and what does is scrubbed.
    void eventsLeaveOnlyWhenStartedAndScrubbed()
    {
        m_peer.received(true);
        configure(peerDSN());
        // Builds an event with something to scrub in its URL and headers; the caller supplies the
        // message.
        auto capture = [](const QString& message) {
            platform::crash::Event event;
            event.message = message;
            platform::crash::Request request;
            request.url = QStringLiteral("https://api.example.com/v1/x?token=abc");
            // The same header names appear in different letter case, so a scrubber that compares
            // case exactly, or stops at the first match, fails. "Accept" is the harmless one that
            // has to survive.
            request.headers = {{QStringLiteral("authorization"), QStringLiteral("Bearer t")},
                               {QStringLiteral("Authorization"), QStringLiteral("Bearer t")},
                               {QStringLiteral("COOKIE"), QStringLiteral("s=1")},
                               {QStringLiteral("Cookie"), QStringLiteral("s=1")},
                               {QStringLiteral("x-api-key"), QStringLiteral("k")},
                               {QStringLiteral("Accept"), QStringLiteral("*/*")}};
            event.request = request;
            CrashReportingConfig::captureEvent(event);
        };
        // This breadcrumb and the next capture come before start(), so both must be dropped and
        // not queued for later.
        CrashReportingConfig::breadcrumb(QStringLiteral("meeting.state"), QStringLiteral("before start"));
        capture(QStringLiteral("not started"));
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        CrashReportingConfig::breadcrumb(
            QStringLiteral("meeting.state"), QStringLiteral("idle to foreground"),
            QVariantMap{{QStringLiteral("phase"), QStringLiteral("foreground")}});
        capture(QStringLiteral("failed for jane@example.com with Bearer abc123"));
        CrashReportingConfig::flush(5.0);
        CrashReportingConfig::close();
        capture(QStringLiteral("closed"));
        // Events captured while the reporter is stopped have no flush to wait for. The pause gives
        // one that leaked out time to arrive, so that the count of 1 below means something.
        QTest::qWait(200);

        const QList<QJsonObject> sent = events();
        QCOMPARE(sent.size(), 1);
        const QJsonObject event = sent[0];
        // Both patterns are replaced within the text, and the words around them stay.
        QCOMPARE(
            event.value(QStringLiteral("message")).toObject().value(QStringLiteral("formatted")).toString(),
            QStringLiteral("failed for [email] with Bearer [redacted]"));
        const QJsonObject request = event.value(QStringLiteral("request")).toObject();
        QCOMPARE(request.value(QStringLiteral("headers")).toObject().keys(),
                 QStringList{QStringLiteral("Accept")});
        // The whole query string is cut off, not just the value of the token.
        QCOMPARE(request.value(QStringLiteral("url")).toString(),
                 QStringLiteral("https://api.example.com/v1/x"));
        QCOMPARE(event.value(QStringLiteral("tags")).toObject().value(QStringLiteral("target")).toString(),
                 QStringLiteral("kestrelon-host"));
        // The bundle dictionary names no environment, so this is the value used without one.
        QCOMPARE(event.value(QStringLiteral("environment")).toString(), QStringLiteral("production"));
        QCOMPARE(event.value(QStringLiteral("release")).toString(), QStringLiteral("kestrelon@0.1.0+231"));
        QCOMPARE(event.value(QStringLiteral("dist")).toString(), QStringLiteral("231"));
        const QJsonArray crumbs =
            event.value(QStringLiteral("breadcrumbs")).toObject().value(QStringLiteral("values")).toArray();
        QCOMPARE(crumbs.size(), 1); // the one left before start is not kept
        QCOMPARE(crumbs[0].toObject().value(QStringLiteral("category")).toString(),
                 QStringLiteral("meeting.state"));
        QCOMPARE(crumbs[0].toObject().value(QStringLiteral("level")).toString(), QStringLiteral("info"));
        // The log gets the category and the message but not the data map; contains() on a string
        // list compares whole entries.
        QVERIFY(m_lines.contains(QStringLiteral("breadcrumb: meeting.state — idle to foreground")));
    }

    void nothingIsSentWithoutADSN()
    {
        m_peer.received(true);
        // Here the key is present with a null string, unlike the "missing" row above, where it is
        // left out.
        configure(QString());
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        QVERIFY(!CrashReportingConfig::isStarted());
        platform::crash::Event event;
        event.message = QStringLiteral("x");
        // From here to flush(), the calls must do nothing while the reporter is stopped: no
        // request, no log line, no crash.
        CrashReportingConfig::captureEvent(event);
        CrashReportingConfig::breadcrumb(QStringLiteral("diagnostic"), QStringLiteral("opened"));
        CrashReportingConfig::setUser(QStringLiteral("u"), QStringLiteral("u@example.com"));
        CrashReportingConfig::clearUser();
        CrashReportingConfig::flush(1.0);
        QTest::qWait(200);
        // Looks at requests on any path, not only the envelopes that events() picks out.
        QVERIFY(m_peer.received().isEmpty());
        QCOMPARE(m_lines.size(), 2); // the start lines only
    }

    // The limit of 50 ms is inclusive and is compared with the unrounded time; only the message
    // text is rounded. So 49 leaves nothing, 50 and 50.2 both read "50 ms", and 812.6 reads "813
    // ms".
    void slowMainThreadWork_data()
    {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<QString>("message"); // empty: no breadcrumb
        QTest::newRow("49 ms") << 49.0 << QString();
        QTest::newRow("exactly 50 ms") << 50.0 << "slow main-thread: refresh took 50 ms";
        QTest::newRow("50.2 ms") << 50.2 << "slow main-thread: refresh took 50 ms";
        QTest::newRow("812.6 ms") << 812.6 << "slow main-thread: refresh took 813 ms";
    }
    void slowMainThreadWork()
    {
        QFETCH(double, elapsed);
        QFETCH(QString, message);
        m_peer.received(true);
        configure(peerDSN());
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        CrashReportingConfig::recordMainThreadTiming(QStringLiteral("hud.coach"), QStringLiteral("refresh"),
                                                     50, elapsed);
        // Breadcrumbs travel inside an event, so an empty one is captured to carry them to the
        // peer.
        CrashReportingConfig::captureEvent(platform::crash::Event{});
        CrashReportingConfig::flush(5.0);
        CrashReportingConfig::close();
        const QList<QJsonObject> sent = events();
        QCOMPARE(sent.size(), 1);
        const QJsonArray crumbs =
            sent[0].value(QStringLiteral("breadcrumbs")).toObject().value(QStringLiteral("values")).toArray();
        if (message.isEmpty()) {
            QVERIFY(crumbs.isEmpty());
            return;
        }
        QCOMPARE(crumbs.size(), 1);
        const QJsonObject crumb = crumbs[0].toObject();
        QCOMPARE(crumb.value(QStringLiteral("message")).toString(), message);
        // The data keeps the exact time: 812.6 here, where the message says 813.
        QCOMPARE(crumb.value(QStringLiteral("data")).toObject().value(QStringLiteral("ms")).toDouble(),
                 elapsed);
        QCOMPARE(
            crumb.value(QStringLiteral("data")).toObject().value(QStringLiteral("threshold_ms")).toDouble(),
            50.0);
    }

    // The reporter is stopped throughout: init() closed it and nothing here starts it. The block
    // must run all the same, since callers depend on its work and its result.
    void timedBlockRunsAndReturnsWhetherStartedOrNot()
    {
        configure(QString());
        int runs = 0;
        // The result also shows how often the block ran: once gives 1 * 7 = 7, twice would give
        // 14.
        const int result = CrashReportingConfig::timeMainThread(QStringLiteral("hud.x"), QStringLiteral("l"),
                                                                50, [&] { return ++runs * 7; });
        QCOMPARE(result, 7);
        // A block that returns nothing has to work too; it brings the count to 2.
        CrashReportingConfig::timeMainThread(QStringLiteral("hud.x"), QStringLiteral("l"), 50,
                                             [&] { ++runs; });
        QCOMPARE(runs, 2);
    }

    void userOnLaterEvents()
    {
        m_peer.received(true);
        configure(peerDSN());
        CrashReportingConfig::setUser(QStringLiteral("u-1"),
                                      QStringLiteral("a@b.example")); // not started: nothing
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        // Numbers the events through their message, so that they can be put back in order after
        // delivery.
        auto capture = [](const char* order) {
            platform::crash::Event event;
            event.message = QString::fromLatin1(order);
            CrashReportingConfig::captureEvent(event);
        };
        // Event "1" must have no user, which covers this call without an id as well as the one
        // made before start().
        CrashReportingConfig::setUser(QString(), QStringLiteral("a@b.example")); // no id: nothing
        capture("1");
        // A blank address is left out, not sent as an empty string; the id alone is enough.
        CrashReportingConfig::setUser(QStringLiteral("u-2"), QStringLiteral("  \n"));
        capture("2");
        // The address is sent with the surrounding spaces trimmed.
        CrashReportingConfig::setUser(QStringLiteral("u-3"), QStringLiteral(" jane@example.com "));
        capture("3");
        CrashReportingConfig::clearUser();
        capture("4");
        CrashReportingConfig::flush(5.0);
        CrashReportingConfig::close();
        QList<QJsonObject> sent = events();
        QCOMPARE(sent.size(), 4);
        auto order = [](const QJsonObject& event) {
            return event.value(QStringLiteral("message"))
                .toObject()
                .value(QStringLiteral("formatted"))
                .toString();
        };
        // Sorted by message, so the checks by index do not depend on the order of arrival.
        std::sort(sent.begin(), sent.end(),
                  [&](const QJsonObject& a, const QJsonObject& b) { return order(a) < order(b); });
        QVERIFY(!sent[0].contains(QStringLiteral("user")));
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(sent[1].value(QStringLiteral("user")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), QStringLiteral("u-2")}}));
        QCOMPARE(sent[2].value(QStringLiteral("user")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), QStringLiteral("u-3")},
                              {QStringLiteral("email"), QStringLiteral("jane@example.com")}}));
        QVERIFY(!sent[3].contains(QStringLiteral("user")));
        // The address never reaches the log, which bug reports carry away.
        QVERIFY(m_lines.contains(QStringLiteral("setUser: userID=u-3 email=<redacted>")));
        QVERIFY(m_lines.contains(QStringLiteral("clearUser")));
        for (const QString& line : std::as_const(m_lines))
            QVERIFY2(!line.contains(QStringLiteral("example.com")), qPrintable(line));
    }

    void startsOnceAndClosesAgain()
    {
        // Blanks around the DSN must be trimmed. The host ends in ".invalid", a reserved domain
        // that does not resolve, so this test needs no peer.
        BundleInfo::setMainForTesting(
            {{QStringLiteral("CrashReporterDSN"), QStringLiteral("  https://key@reports.invalid/1 ")},
             {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
             {QStringLiteral("CFBundleVersion"), QStringLiteral("231")}});
        QCOMPARE(CrashReportingConfig::configuredDSN(), QStringLiteral("https://key@reports.invalid/1"));
        CrashReportingConfig::start(CrashReportingConfig::Target::extension);
        // A second start is logged but changes nothing, even with another target: no second
        // "started" line follows. Only close() makes a new start possible.
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        QVERIFY(CrashReportingConfig::isStarted());
        QCOMPARE(m_lines,
                 (QStringList{QStringLiteral("start: invoked target=kestrelon-extension isStarted=0"),
                              QStringLiteral(
                                  "started target=kestrelon-extension release=kestrelon@0.1.0+231 build=231"),
                              QStringLiteral("start: invoked target=kestrelon-host isStarted=1")}));
        CrashReportingConfig::close();
        QVERIFY(!CrashReportingConfig::isStarted());
        QCOMPARE(m_lines.last(), QStringLiteral("stopped"));
        CrashReportingConfig::start(CrashReportingConfig::Target::extension);
        // Left running on purpose of the check; the init() of the next test closes it.
        QVERIFY(CrashReportingConfig::isStarted());
    }

    // With an empty dictionary, the version falls back to 0.0.0 and the build to 0, so the tag
    // keeps its shape.
    void releaseTagWithoutVersionKeys()
    {
        BundleInfo::setMainForTesting({});
        QCOMPARE(CrashReportingConfig::releaseTag(), QStringLiteral("kestrelon@0.0.0+0"));
        QCOMPARE(CrashReportingConfig::buildNumber(), QStringLiteral("0"));
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(CrashReportingConfigTest)
#include "tst_crash_reporting_config.moc"
