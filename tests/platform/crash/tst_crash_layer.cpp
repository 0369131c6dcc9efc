#include "ReportServerPeer.h"
#include "core/Logger.h"
#include "crash/CrashSpool.h"
#include "crash/DSN.h"
#include "crash/HangWatchdog.h"
#include "crash/Reporter.h"
#include "crash/Scrub.h"
#include "crash/SystemIdentity.h"
#include "net/URLPolicy.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <csignal>

using namespace platform::crash;
using namespace std::chrono_literals;

namespace {

// The event inside an envelope: header line, item header, payload.
QJsonObject eventOfEnvelope(const QByteArray& envelope)
{
    const QList<QByteArray> lines = envelope.split('\n');
    if (lines.size() < 3)
        return {};
    const QJsonObject item = QJsonDocument::fromJson(lines[1]).object();
    const QByteArray payload = lines[2];
    if (item.value(QStringLiteral("type")).toString() != QLatin1String("event") ||
        item.value(QStringLiteral("length")).toInteger() != payload.size())
        return {};
    return QJsonDocument::fromJson(payload).object();
}

bool stackNames(const std::vector<Frame>& frames, const QString& function)
{
    for (const Frame& frame : frames)
        if (frame.function.contains(function))
            return true;
    return false;
}

// Under the sanitizers the crash child's own handler must see the signal, not theirs.
QProcessEnvironment crashChildEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(
        QStringLiteral("ASAN_OPTIONS"),
        QStringLiteral("handle_segv=0:handle_abort=0:allow_user_segv_handler=1:detect_stack_use_after_return=0"));
    return env;
}

} // namespace

// Exported, so the hang's stack can name it.
extern "C" __attribute__((noinline)) void kestrelonTestBlockMainThread(unsigned long ms)
{
    QThread::msleep(ms);
    asm volatile(""); // no tail call: keep this frame on the stack
}

class CrashLayerTest : public QObject
{
    Q_OBJECT
    ReportServerPeer m_peer;

private slots:
    void initTestCase()
    {
        platform::net::setLoopbackHTTPAllowed(true);
        QVERIFY(m_peer.start(QStringLiteral(REPORT_SERVER)));
    }

    void dsnParsing_data()
    {
        QTest::addColumn<QString>("dsn");
        QTest::addColumn<bool>("loopbackAllowed");
        QTest::addColumn<QString>("envelope"); // empty: refused
        QTest::newRow("https") << "https://abc123@errors.example.com/42" << false
                               << "https://errors.example.com/api/42/envelope/";
        QTest::newRow("path prefix and port") << "https://abc@errors.example.com:9000/tracker/7/" << false
                                              << "https://errors.example.com:9000/tracker/api/7/envelope/";
        QTest::newRow("plain http elsewhere") << "http://abc@errors.example.com/42" << true << "";
        QTest::newRow("loopback http in tests")
            << "http://abc@127.0.0.1:8000/3" << true << "http://127.0.0.1:8000/api/3/envelope/";
        QTest::newRow("loopback http outside tests") << "http://abc@127.0.0.1:8000/3" << false << "";
        QTest::newRow("no key") << "https://errors.example.com/42" << false << "";
        QTest::newRow("no project") << "https://abc@errors.example.com/" << false << "";
        QTest::newRow("query") << "https://abc@errors.example.com/42?x=1" << false << "";
        QTest::newRow("not a URL") << "abc" << false << "";
    }
    void dsnParsing()
    {
        QFETCH(QString, dsn);
        QFETCH(bool, loopbackAllowed);
        QFETCH(QString, envelope);
        platform::net::setLoopbackHTTPAllowed(loopbackAllowed);
        const std::optional<DSN> parsed = DSN::parse(dsn);
        platform::net::setLoopbackHTTPAllowed(true);
        QCOMPARE(parsed.has_value(), !envelope.isEmpty());
        if (parsed)
            QCOMPARE(parsed->envelopeURL.toString(), envelope);
    }

    void scrubbingText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("scrubbed");
        QTest::newRow("e-mail") << "sent to Jane.Doe+x@mail.example.co.uk today"
                                << "sent to [email] today";
        QTest::newRow("bearer") << "header Bearer abc.DEF-123_x= sent"
                                << "header Bearer [redacted] sent";
        QTest::newRow("authorization line") << "AUTHORIZATION: Basic dXNlcjpwdw==\nnext"
                                            << "AUTHORIZATION: [redacted]\nnext";
        QTest::newRow("cookie line") << "cookie: session=1; theme=dark"
                                     << "cookie: [redacted]";
        QTest::newRow("token query") << "GET /x?token=s3cr3t&page=2"
                                     << "GET /x?token=[redacted]&page=2";
        QTest::newRow("api key query") << "u?API_KEY=zzz"
                                       << "u?API_KEY=[redacted]";
        QTest::newRow("provider key") << "key sk-ant-api03-abcdefghijklmnop used"
                                      << "key [redacted] used";
        QTest::newRow("web token") << "jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f end"
                                   << "jwt [redacted] end";
        QTest::newRow("plain text stays") << "camera started at 30 fps"
                                          << "camera started at 30 fps";
    }
    void scrubbingText()
    {
        QFETCH(QString, text);
        QFETCH(QString, scrubbed);
        QCOMPARE(scrubText(text), scrubbed);
    }

    void scrubbingAnEvent()
    {
        Event event;
        Request request;
        request.url = QStringLiteral("https://user:pw@api.example.com/v1/items?token=abc#frag");
        request.headers = {{QStringLiteral("authorization"), QStringLiteral("Bearer t1")},
                           {QStringLiteral("AUTHORIZATION"), QStringLiteral("Bearer t2")},
                           {QStringLiteral("Cookie"), QStringLiteral("a=b")},
                           {QStringLiteral("coOKie"), QStringLiteral("c=d")},
                           {QStringLiteral("Set-Cookie"), QStringLiteral("e=f")},
                           {QStringLiteral("X-Api-Key"), QStringLiteral("k")},
                           {QStringLiteral("Proxy-Authorization"), QStringLiteral("p")},
                           {QStringLiteral("Accept"), QStringLiteral("application/json")}};
        request.queryString = QStringLiteral("token=abc");
        request.cookies = QStringLiteral("a=b");
        event.request = request;
        event.message = QStringLiteral("failed for bob@example.com");
        Breadcrumb crumb;
        crumb.message = QStringLiteral("signed in as bob@example.com");
        crumb.data = {{QStringLiteral("Authorization"), QStringLiteral("Bearer x")},
                      {QStringLiteral("note"), QStringLiteral("token=abc")}};
        event.breadcrumbs.push_back(crumb);
        scrubEvent(event);

        QVERIFY(event.request);
        QCOMPARE(event.request->headers.size(), 1);
        QCOMPARE(event.request->headers.first().first, QStringLiteral("Accept"));
        QCOMPARE(event.request->url, QStringLiteral("https://api.example.com/v1/items"));
        QVERIFY(event.request->queryString.isEmpty());
        QVERIFY(event.request->cookies.isEmpty());
        QCOMPARE(event.message, QStringLiteral("failed for [email]"));
        QCOMPARE(event.breadcrumbs[0].message, QStringLiteral("signed in as [email]"));
        QCOMPARE(event.breadcrumbs[0].data.value(QStringLiteral("Authorization")).toString(),
                 QStringLiteral("[redacted]"));
        QCOMPARE(event.breadcrumbs[0].data.value(QStringLiteral("note")).toString(),
                 QStringLiteral("token=[redacted]"));
    }

    void osRelease()
    {
        const SystemIdentity identity =
            SystemIdentity::fromOSRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
                                          "GNU/Linux\"\nVERSION_ID=\"12\"\n# c\n",
                                          QStringLiteral("6.1.0-18-amd64"));
        QCOMPARE(identity.distributionName, QStringLiteral("Debian GNU/Linux"));
        QCOMPARE(identity.distributionVersion, QStringLiteral("12"));
        QCOMPARE(identity.prettyName, QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
        const SystemIdentity bare = SystemIdentity::fromOSRelease({}, QStringLiteral("6.1"));
        QCOMPARE(bare.prettyName, QStringLiteral("Linux"));
    }

    // Envelopes reach the ingest with the key in the auth header, the scope's breadcrumbs,
    // user and tags, and what before-send made of the event.
    void reporterSendsEnvelopes()
    {
        m_peer.received(true);
        Reporter reporter;
        QVERIFY(!reporter.capture(Event{}).has_value()); // not started: nothing
        ReporterOptions options;
        options.dsn = QStringLiteral("http://pubkey@127.0.0.1:%1/5").arg(m_peer.port());
        options.environment = QStringLiteral("production");
        options.releaseName = QStringLiteral("kestrelon@0.1.0+7");
        options.dist = QStringLiteral("7");
        options.maxBreadcrumbs = 2;
        options.initialScope = [](Scope& scope) {
            scope.tags.insert(QStringLiteral("target"), QStringLiteral("t"));
        };
        options.beforeSend = [](Event event) -> std::optional<Event> {
            if (event.message == QLatin1String("drop me"))
                return std::nullopt;
            event.tags.insert(QStringLiteral("seen"), QStringLiteral("yes"));
            return event;
        };
        QVERIFY(reporter.start(options));
        for (const char* message : {"one", "two", "three"}) {
            Breadcrumb crumb;
            crumb.category = QStringLiteral("test");
            crumb.message = QString::fromLatin1(message);
            reporter.addBreadcrumb(crumb);
        }
        reporter.setUser(User{QStringLiteral("u-1"), QStringLiteral("u@example.com")});
        Event dropped;
        dropped.message = QStringLiteral("drop me");
        QVERIFY(!reporter.capture(dropped).has_value());
        Event event;
        event.message = QStringLiteral("hello");
        event.exceptionType = QStringLiteral("SIGSEGV");
        event.frames = {Frame{0x1000, QStringLiteral("/usr/bin/x"), 0x10, QStringLiteral("inner")},
                        Frame{0x2000, QStringLiteral("/usr/bin/x"), 0x20, QStringLiteral("outer")}};
        const std::optional<QString> id = reporter.capture(event);
        QVERIFY(id.has_value());
        QVERIFY(reporter.flush(5s));

        const QJsonArray received = m_peer.receivedAt(QStringLiteral("/api/5/envelope/"));
        QCOMPARE(received.size(), 1);
        const QJsonObject request = received[0].toObject();
        QVERIFY(request.value(QStringLiteral("sentry_auth"))
                    .toString()
                    .contains(QStringLiteral("sentry_key=pubkey")));
        const QJsonObject sent = eventOfEnvelope(request.value(QStringLiteral("body")).toString().toUtf8());
        QCOMPARE(sent.value(QStringLiteral("event_id")).toString(), *id);
        QCOMPARE(sent.value(QStringLiteral("release")).toString(), QStringLiteral("kestrelon@0.1.0+7"));
        QCOMPARE(sent.value(QStringLiteral("dist")).toString(), QStringLiteral("7"));
        QCOMPARE(sent.value(QStringLiteral("environment")).toString(), QStringLiteral("production"));
        QCOMPARE(sent.value(QStringLiteral("tags")).toObject().value(QStringLiteral("target")).toString(),
                 QStringLiteral("t"));
        QCOMPARE(sent.value(QStringLiteral("tags")).toObject().value(QStringLiteral("seen")).toString(),
                 QStringLiteral("yes"));
        QCOMPARE(sent.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString(),
                 QStringLiteral("u-1"));
        const QJsonArray crumbs =
            sent.value(QStringLiteral("breadcrumbs")).toObject().value(QStringLiteral("values")).toArray();
        QCOMPARE(crumbs.size(), 2); // the oldest fell out
        QCOMPARE(crumbs[0].toObject().value(QStringLiteral("message")).toString(), QStringLiteral("two"));
        const QJsonArray frames = sent.value(QStringLiteral("exception"))
                                      .toObject()
                                      .value(QStringLiteral("values"))
                                      .toArray()[0]
                                      .toObject()
                                      .value(QStringLiteral("stacktrace"))
                                      .toObject()
                                      .value(QStringLiteral("frames"))
                                      .toArray();
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames[1].toObject().value(QStringLiteral("function")).toString(), QStringLiteral("inner"));
        QCOMPARE(frames[1].toObject().value(QStringLiteral("instruction_addr")).toString(),
                 QStringLiteral("0x1000"));
        QVERIFY(!sent.value(QStringLiteral("contexts"))
                     .toObject()
                     .value(QStringLiteral("os"))
                     .toObject()
                     .isEmpty());

        reporter.close();
        QVERIFY(!reporter.capture(event).has_value());
        QVERIFY(!reporter.start(ReporterOptions{})); // no DSN: stays off
    }

    void crashesLeaveACompleteSpoolFile_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("function");
        QTest::newRow("null write") << "segv" << int(SIGSEGV) << "kestrelonTestCrashByNullWrite";
        QTest::newRow("abort") << "abort" << int(SIGABRT) << "";
        QTest::newRow("stack overflow") << "overflow" << int(SIGSEGV) << "kestrelonTestRecurse";
    }
    void crashesLeaveACompleteSpoolFile()
    {
        QFETCH(QString, mode);
        QFETCH(int, signal);
        QFETCH(QString, function);
        QTemporaryDir dir;
        const QString spool = dir.path() + QStringLiteral("/spool");
        QProcess child;
        child.setProcessEnvironment(crashChildEnvironment());
        child.start(QStringLiteral(CRASH_CHILD), {spool, mode});
        QVERIFY(child.waitForStarted());
        const qint64 pid = child.processId();
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(QDir(spool).entryList({QStringLiteral("*.crash")}, QDir::Files).size(), 1);
        QVERIFY(QDir(spool).entryList({QStringLiteral("*.partial")}, QDir::Files).isEmpty());
        QCOMPARE(QFileInfo(spool).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());

        const std::vector<CrashRecord> records = CrashSpool::takePending(spool);
        QCOMPARE(records.size(), size_t(1));
        const CrashRecord& record = records[0];
        QCOMPARE(record.signal, signal);
        QCOMPARE(record.process, QStringLiteral("crash-child"));
        QCOMPARE(record.release, QStringLiteral("test@1+2"));
        QCOMPARE(record.pid, pid);
        QVERIFY(record.crashTime.isValid() && record.crashTime >= record.processStart);
        QVERIFY(!record.frames.empty());
        bool inChild = false;
        for (const Frame& frame : record.frames)
            inChild |= frame.module.endsWith(QStringLiteral("/crash-child")) && frame.offset > 0;
        QVERIFY2(inChild, "no frame resolved to the crashed executable");
        if (!function.isEmpty())
            QVERIFY2(stackNames(record.frames, function), qPrintable(function));
        // The breadcrumbs of the moment of the crash, in order.
        QCOMPARE(record.breadcrumbs.size(), size_t(2));
        QCOMPARE(record.breadcrumbs[0].message, QStringLiteral("T1: idle → preMeeting"));
        QCOMPARE(record.breadcrumbs[1].message, QStringLiteral("T3: preMeeting → foreground"));
        QCOMPARE(record.breadcrumbs[1].category, QStringLiteral("meeting.state"));
        QCOMPARE(record.breadcrumbs[1].data.value(QStringLiteral("cam")).toBool(), true);
        QVERIFY(record.breadcrumbs[1].timestamp.isValid() &&
                record.breadcrumbs[1].timestamp <= record.crashTime.addSecs(1));
        // Kept until the server has it; once removed, the next launch does not send it again.
        QCOMPARE(CrashSpool::takePending(spool).size(), size_t(1));
        CrashSpool::remove(record.path);
        QVERIFY(CrashSpool::takePending(spool).empty());
    }

    // A partial report is a write a kill interrupted: removed. A damaged report may be the only
    // trace of a crash: kept aside whole and logged, never listed again.
    void brokenSpoolFilesAreKeptAsideOrDropped()
    {
        QTemporaryDir dir;
        QStringList lines;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) { lines << entry.message; });
        const auto unset = qScopeGuard([] { platform::Logger::setTestSink(nullptr); });
        QFile partial(dir.filePath(QStringLiteral("crash-1-2.partial")));
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.write("kestrelon-crash 1\nprocess x\n");
        partial.close();
        const QByteArray damaged("kestrelon-crash 1\nprocess x\nsignal 11\nframes 3\n0x1\n");
        QFile cut(dir.filePath(QStringLiteral("crash-2-3.crash")));
        QVERIFY(cut.open(QIODevice::WriteOnly));
        cut.write(damaged);
        cut.close();
        QVERIFY(CrashSpool::takePending(dir.path()).empty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                 QStringList({QStringLiteral("crash-2-3.crash.unreadable")}));
        QFile kept(dir.filePath(QStringLiteral("crash-2-3.crash.unreadable")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), damaged);
        QCOMPARE(lines.filter(QStringLiteral("crash-2-3.crash.unreadable")).size(), 1);
        QVERIFY(CrashSpool::takePending(dir.path()).empty());
        QCOMPARE(lines.size(), 1);
    }

    // Launch after launch of damaged reports: the spool keeps at most its bound of reports and of
    // reports kept aside, the newest, and says how many older ones it removed. A process whose
    // reports nobody reads (the camera service without an error-tracker address) that crashes at
    // every start keeps the same bound.
    void whatTheSpoolKeepsIsBounded_data()
    {
        QTest::addColumn<bool>("readAtLaunch");
        QTest::newRow("read at every launch") << true;
        QTest::newRow("never read, crashing at start") << false;
    }
    void whatTheSpoolKeepsIsBounded()
    {
        QFETCH(bool, readAtLaunch);
        QTemporaryDir dir;
        QStringList lines;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) { lines << entry.message; });
        const auto unset = qScopeGuard([] { platform::Logger::setTestSink(nullptr); });
        const auto damage = [&](int first, int count) {
            for (int n = first; n < first + count; ++n) {
                QFile report(dir.filePath(QStringLiteral("crash-%1-7.crash").arg(n)));
                QVERIFY(report.open(QIODevice::WriteOnly));
                report.write("kestrelon-crash 1\nprocess x\nsignal 11\nframes 3\n");
            }
        };
        const auto left = [&] {
            return QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        };
        if (!readAtLaunch) {
            damage(1, 25);
            QProcess child;
            QProcessEnvironment env = crashChildEnvironment();
            env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
            child.setProcessEnvironment(env);
            child.start(QStringLiteral(CRASH_CHILD), {dir.path(), QStringLiteral("segv")});
            QVERIFY(child.waitForStarted());
            const qint64 pid = child.processId();
            QVERIFY(child.waitForFinished(20000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            QVERIFY(child.readAllStandardError().contains("removed the 5 oldest crash reports"));
            // The newest reports and this start's own, nothing else.
            QStringList reports = left().filter(QStringLiteral(".crash"));
            QCOMPARE(reports.size(), CrashSpool::maxKeptReports + 1);
            for (int n = 6; n <= 25; ++n)
                QVERIFY(reports.removeOne(QStringLiteral("crash-%1-7.crash").arg(n)));
            QVERIFY2(reports.first().endsWith(QStringLiteral("-%1.crash").arg(pid)),
                     qPrintable(reports.first()));
            return;
        }
        damage(1, 25);
        QVERIFY(CrashSpool::takePending(dir.path()).empty());
        damage(26, 25);
        QVERIFY(CrashSpool::takePending(dir.path()).empty());

        QCOMPARE(left().size(), CrashSpool::maxKeptUnreadable);
        for (const QString& name : left())
            QVERIFY2(name.endsWith(QLatin1String(".unreadable")) && name.section(u'-', 1, 1).toInt() > 30,
                     qPrintable(left().join(u' ')));
        QCOMPARE(lines.filter(QStringLiteral("removed the 5 oldest crash reports")).size(), 2);
        QCOMPARE(
            lines.filter(QStringLiteral("removed the 20 oldest unreadable crash reports kept aside")).size(),
            1);
    }

    void blockedMainThreadIsReportedOnce()
    {
        std::mutex mutex;
        std::vector<HangRecord> hangs;
        HangWatchdog watchdog(200ms, [&](const HangRecord& record) {
            std::lock_guard lock(mutex);
            hangs.push_back(record);
        });
        watchdog.start();
        QTest::qWait(300); // an answering loop is no hang
        {
            std::lock_guard lock(mutex);
            QVERIFY(hangs.empty());
        }
        kestrelonTestBlockMainThread(900);
        QTest::qWait(300);
        watchdog.stop();
        std::lock_guard lock(mutex);
        QCOMPARE(hangs.size(), size_t(1));
        QVERIFY(hangs[0].duration >= 200ms);
        QVERIFY(hangs[0].began < hangs[0].detected);
        QVERIFY2(stackNames(hangs[0].frames, QStringLiteral("kestrelonTestBlockMainThread")),
                 "the hang's stack does not show the blocking call");
    }
};

QTEST_GUILESS_MAIN(CrashLayerTest)
#include "tst_crash_layer.moc"
