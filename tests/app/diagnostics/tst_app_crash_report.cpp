// The application itself: a crash leaves a spool file that the next launch reports, and a
// blocked main thread becomes a hang report. The executable runs from a private installation
// whose information list points at the loopback ingest and backend; the session's calendar
// store gives it a meeting.
#include "EDSTestCalendar.h"
#include "ReportServerPeer.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <unistd.h>

// Runs the real executable as a child process and checks what reaches a local report server after
// a crash or a hang. initTestCase() starts that server and builds the installation once, and the
// tests share both along with one home directory. A crash test sets the opt-in, empties the
// server's log, provokes the crash through an environment variable and launches again without it
// to see the report sent. The spool on disk carries the crash from one launch to the next, so each
// crash test waits for it to be empty before it ends.
class AppCrashReportTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;
    // Outlives the single tests and data rows, so a test calls received(true) before it counts
    // requests.
    ReportServerPeer m_peer;
    QString m_program;

    QString path(const QString& under) const { return m_home.filePath(under); }

    // Starts from the system environment, so that the child still reaches the session's services,
    // and then moves its home and XDG directories into the temporary tree. With an empty trigger
    // KESTRELON_TEST_CRASH isn't set here, which makes a plain launch.
    QProcessEnvironment environment(const QString& trigger) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("home/.config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("home/.local/share")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("home/.local/state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        // Qt's offscreen platform lets the application run without a display server.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KESTRELON_TEST_ALLOW_LOOPBACK_HTTP"), QStringLiteral("1"));
        env.insert(QStringLiteral("KESTRELON_CAMERA_SOURCE"), QStringLiteral("none"));
        // A short hang limit only where a hang is provoked: on a loaded machine a launch can stall
        // half a second on its own, and that report would come on top of the crash's.
        env.insert(QStringLiteral("KESTRELON_TEST_HANG_LIMIT_MS"), trigger.startsWith(QLatin1String("hang"))
                                                                       ? QStringLiteral("500")
                                                                       : QStringLiteral("60000"));
        if (!trigger.isEmpty())
            env.insert(QStringLiteral("KESTRELON_TEST_CRASH"), trigger);
        return env;
    }

    // Written by the test and read by the child. That works because initTestCase() gives the test
    // process the same config and data directories as environment() gives the child. sync() puts
    // the value on disk before the child starts.
    void setOptIn(bool on)
    {
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelonCrashReportsOptIn"), on);
        platform::UserDefaults::standard().sync();
    }

    // Spelled out from the XDG_STATE_HOME that environment() sets, since the test process doesn't
    // set that variable for itself. QDir lists nothing for a directory that doesn't exist, so a
    // wrong path here would look like an empty spool.
    QString spoolDirectory() const
    {
        return path(QStringLiteral("home/.local/state/kestrelon/crash-spool/kestrelon-host"));
    }

    // Runs the application until it dies by itself.
    void runUntilCrash(const QString& trigger)
    {
        // A failed check leaves only this helper and not the test that called it, so callers check
        // the spool themselves afterwards.
        QProcess app;
        app.setProcessEnvironment(environment(trigger));
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(m_program, {});
        QVERIFY(app.waitForStarted());
        QVERIFY(app.waitForFinished(30000));
        // Qt reports CrashExit for a process ended by a signal, so the application must still die
        // of the signal after it has written its spool file.
        QCOMPARE(app.exitStatus(), QProcess::CrashExit);
    }

    // Reads the server's log anew on each call, so the QTRY macros can poll it. The body is logged
    // as a string that holds JSON, hence the second parse. Crashes and hangs arrive at the same
    // address and are told apart by kind; a body that isn't JSON has no kind and drops out.
    QList<QJsonObject> bugReports(const QString& kind)
    {
        QList<QJsonObject> list;
        for (const QJsonValue& request : m_peer.receivedAt(QStringLiteral("/api/v1/bug-reports"))) {
            const QJsonObject body =
                QJsonDocument::fromJson(request.toObject().value(QStringLiteral("body")).toString().toUtf8())
                    .object();
            if (body.value(QStringLiteral("kind")).toString() == kind)
                list.append(body);
        }
        return list;
    }
    // Starts the application, waits until the backend has n crash reports, and ends it.
    void launchUntilCrashReports(int n)
    {
        QProcess app;
        app.setProcessEnvironment(environment(QString()));
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(m_program, {});
        QVERIFY(app.waitForStarted());
        // n is the total since the log was last emptied, not what this launch sends. After one
        // refused delivery the second launch therefore waits for 2.
        QTRY_COMPARE_WITH_TIMEOUT(bugReports(QStringLiteral("crash")).size(), n, 20000);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(20000));
        // The application has to handle SIGTERM and exit by itself; if the signal killed it, this
        // would be CrashExit.
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    }
    int spooled() const
    {
        return int(QDir(spoolDirectory()).entryList({QStringLiteral("*.crash")}, QDir::Files).size());
    }

    // An envelope is a series of lines: its own header, the header of the first item, then that
    // item's payload, so the event is at index 2. Shorter bodies are skipped, and further items in
    // the same envelope aren't looked at.
    QList<QJsonObject> ingestEvents()
    {
        QList<QJsonObject> list;
        for (const QJsonValue& request : m_peer.receivedAt(QStringLiteral("/api/9/envelope/"))) {
            const QList<QByteArray> lines =
                request.toObject().value(QStringLiteral("body")).toString().toUtf8().split('\n');
            if (lines.size() >= 3)
                list.append(QJsonDocument::fromJson(lines[2]).object());
        }
        return list;
    }

private slots:
    void initTestCase()
    {
        // The test writes preferences and a token that the child reads, so both processes need the
        // same directories. This has to happen before the first use of the defaults or the
        // container path.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("home/.config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path(QStringLiteral("home/.local/share"))));
        // A runtime directory must be accessible to its owner alone, so a plain mkpath() wouldn't
        // do.
        QVERIFY(platform::paths::ensurePrivateDirectory(path(QStringLiteral("runtime"))));
        // Started before the information list is written, because the server's port and base
        // address go into it.
        QVERIFY(m_peer.start(QStringLiteral(REPORT_SERVER)));

        // A private installation: the executable (linked, so /proc/self/exe names this copy)
        // and its information list.
        QVERIFY(QDir().mkpath(path(QStringLiteral("prefix/bin"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("prefix/share/kestrelon"))));
        m_program = path(QStringLiteral("prefix/bin/kestrelon"));
        // A hard link can't cross file systems, for instance from a build directory to a temporary
        // one in memory; the copy covers that case. A symbolic link wouldn't serve, since
        // /proc/self/exe would name its target.
        if (::link(KESTRELON_EXECUTABLE, QFile::encodeName(m_program).constData()) != 0)
            QVERIFY(QFile::copy(QStringLiteral(KESTRELON_EXECUTABLE), m_program));
        QFile info(path(QStringLiteral("prefix/share/kestrelon/Info.json")));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(
            QJsonDocument(
                QJsonObject{{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.kestrelon.app")},
                            {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
                            {QStringLiteral("CFBundleVersion"), QStringLiteral("77")},
                            {QStringLiteral("CrashReporterDSN"),
                             QStringLiteral("http://key9@127.0.0.1:%1/9").arg(m_peer.port())},
                            {QStringLiteral("KestrelonBackendURL"), m_peer.base()}})
                .toJson());
        info.close();

        // Resolved after the XDG variables are set, so that it is the container the child looks in
        // too.
        const QString container =
            platform::paths::appGroupContainerDirectory(QStringLiteral("QX4TMW7RZ2.com.kestrelon.app"));
        QVERIFY(platform::paths::ensurePrivateDirectory(container));
        QFile token(container + QStringLiteral("/agent-token"));
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.write("tok-e2e\n");
    }

    // The backend gets the report in both rows; the opt-in decides only whether the tracker gets
    // it as well.
    void crashIsReportedByTheNextLaunch_data()
    {
        QTest::addColumn<bool>("optIn");
        QTest::newRow("opted in") << true;
        QTest::newRow("not opted in") << false;
    }
    void crashIsReportedByTheNextLaunch()
    {
        QFETCH(bool, optIn);
        setOptIn(optIn);
        m_peer.received(true);
        runUntilCrash(QStringLiteral("segv"));
        QCOMPARE(QDir(spoolDirectory()).entryList({QStringLiteral("*.crash")}, QDir::Files).size(), 1);

        // Launched here and not through launchUntilCrashReports(), because the application must
        // stay up while the tracker's event and the spool are awaited.
        QProcess app;
        app.setProcessEnvironment(environment(QString()));
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(m_program, {});
        QVERIFY(app.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(bugReports(QStringLiteral("crash")).size(), 1, 20000);
        const QJsonObject report = bugReports(QStringLiteral("crash"))[0];
        const QJsonObject crash =
            report.value(QStringLiteral("context")).toObject().value(QStringLiteral("metric_kit")).toObject();
        QCOMPARE(crash.value(QStringLiteral("signal_name")).toString(), QStringLiteral("SIGSEGV"));
        QCOMPARE(crash.value(QStringLiteral("release")).toString(), QStringLiteral("kestrelon@0.1.0+77"));
        const QJsonArray frames = crash.value(QStringLiteral("frames")).toArray();
        QVERIFY(!frames.isEmpty());
        bool inApplication = false;
        // One frame inside the application is enough, as others may lie in system libraries.
        // Module and offset have to match in the same frame.
        for (const QJsonValue& frame : frames)
            inApplication |=
                frame.toObject().value(QStringLiteral("module")).toString() == QLatin1String("kestrelon") &&
                frame.toObject().value(QStringLiteral("offset")).toString().startsWith(QStringLiteral("0x"));
        QVERIFY2(inApplication, "no frame addressed inside the application");

        if (optIn) {
            QTRY_COMPARE_WITH_TIMEOUT(ingestEvents().size(), 1, 20000);
            const QJsonObject event = ingestEvents()[0];
            const QJsonObject exception = event.value(QStringLiteral("exception"))
                                              .toObject()
                                              .value(QStringLiteral("values"))
                                              .toArray()[0]
                                              .toObject();
            QCOMPARE(exception.value(QStringLiteral("type")).toString(), QStringLiteral("SIGSEGV"));
            QVERIFY(!exception.value(QStringLiteral("stacktrace"))
                         .toObject()
                         .value(QStringLiteral("frames"))
                         .toArray()
                         .isEmpty());
            QCOMPARE(
                event.value(QStringLiteral("tags")).toObject().value(QStringLiteral("target")).toString(),
                QStringLiteral("kestrelon-host"));
        }
        // The next launch sends it once, and the spool is empty again once the ingest has it.
        QTRY_VERIFY_WITH_TIMEOUT(
            QDir(spoolDirectory()).entryList({QStringLiteral("*.crash")}, QDir::Files).isEmpty(), 20000);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(20000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        // Checked only after the process has ended. Before that, an empty list could just mean
        // that nothing was sent yet.
        if (!optIn)
            QVERIFY(ingestEvents().isEmpty());
        // Counted again at the end, so a second delivery by the same launch would show.
        QCOMPARE(bugReports(QStringLiteral("crash")).size(), 1);
    }

    // A report leaves the spool only once the backend has it: a failing backend (500) keeps it
    // for the next launch, without the tracker opt-in too.
    void aCrashReportStaysUntilTheBackendHasIt()
    {
        setOptIn(false);
        m_peer.received(true);
        runUntilCrash(QStringLiteral("segv"));
        QCOMPARE(spooled(), 1);

        // The server logs the request although it answers 500, so the launch below sees its one
        // report while the file stays in the spool.
        m_peer.script(QStringLiteral("/api/v1/bug-reports"), 500);
        launchUntilCrashReports(1);
        QCOMPARE(spooled(), 1);

        m_peer.script(QStringLiteral("/api/v1/bug-reports"), 200);
        // The log wasn't emptied in between, so 2 stands for the refused delivery plus the
        // accepted one.
        launchUntilCrashReports(2);
        QTRY_COMPARE(spooled(), 0);
        const QList<QJsonObject> reports = bugReports(QStringLiteral("crash"));
        // Both deliveries have to carry the same crash, which shows that the second is the kept
        // report and not a new one.
        QCOMPARE(reports[0].value(QStringLiteral("context")).toObject().value(QStringLiteral("metric_kit")),
                 reports[1].value(QStringLiteral("context")).toObject().value(QStringLiteral("metric_kit")));
    }

    // Opted in, a real crash during a meeting's pre-meeting phase reaches the tracker with the
    // phase changes that led to it, although the next launch's reporter starts empty.
    void aCrashCarriesTheMeetingPhaseTrail()
    {
        QString error;
        const QString calendar = EDSTestCalendar::create(QStringLiteral("Crash trail"), &error);
        QVERIFY2(!calendar.isEmpty(), qPrintable(error));
        // Covers the early return of a failed check; on the normal path it is dismissed and the
        // calendar removed by hand.
        auto removeCalendar = qScopeGuard([&] { EDSTestCalendar::remove(calendar); });
        // Three minutes ahead, so that the launched application finds the meeting near enough to
        // enter the preMeeting phase, where the trigger crashes it.
        const QDateTime starts = QDateTime::currentDateTimeUtc().addSecs(180);
        // The UTC form of iCalendar, with the T and Z quoted so that Qt takes them as plain
        // letters: a start at 09:05:00 ends in T090500Z.
        const auto stamp = [](const QDateTime& t) {
            return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
        };
        // iCalendar wants CR LF at the end of each line. The meeting lasts 1800 seconds, half an
        // hour.
        const QByteArray event = "BEGIN:VEVENT\r\nUID:crash-trail\r\nDTSTAMP:" + stamp(starts) +
                                 "\r\nDTSTART:" + stamp(starts) + "\r\nDTEND:" + stamp(starts.addSecs(1800)) +
                                 "\r\nSUMMARY:Trail sync\r\nEND:VEVENT\r\n";
        QVERIFY2(EDSTestCalendar::put(calendar, event, false, &error), qPrintable(error));
        setOptIn(true);
        // Synced before the launch, as the child is a separate process. It isn't set back, so
        // tests that run after this one have it on too.
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelonPreMeetingBriefing"), true);
        platform::UserDefaults::standard().sync();
        m_peer.received(true);

        runUntilCrash(QStringLiteral("segv@preMeeting"));
        QCOMPARE(spooled(), 1);
        // The next launch sees no meeting: whatever trail the report has, the crashed run left.
        removeCalendar.dismiss();
        // Comes after the guard is dismissed, so the calendar is removed once and a failure to
        // remove it is noticed.
        QVERIFY(EDSTestCalendar::remove(calendar));

        launchUntilCrashReports(1);
        QTRY_COMPARE_WITH_TIMEOUT(ingestEvents().size(), 1, 20000);
        QStringList trail;
        // The trail may hold entries of other categories, so only the phase changes are collected.
        for (const QJsonValue& crumb : ingestEvents()[0]
                                           .value(QStringLiteral("breadcrumbs"))
                                           .toObject()
                                           .value(QStringLiteral("values"))
                                           .toArray())
            if (crumb.toObject().value(QStringLiteral("category")).toString() == QLatin1String("meeting.state"))
                trail << crumb.toObject().value(QStringLiteral("message")).toString();
        // The crash comes on entering the phase, so there is exactly one change. Only the end of
        // the message is compared, which leaves room for text before it.
        QCOMPARE(trail.size(), 1);
        QVERIFY2(trail.first().endsWith(QStringLiteral("idle → preMeeting")), qPrintable(trail.first()));
        QTRY_COMPARE(spooled(), 0);
    }

    void blockedMainThreadIsAHangReport()
    {
        setOptIn(true);
        m_peer.received(true);
        QProcess app;
        // The trigger starts with "hang", so environment() sets the limit to 500 ms, and that is
        // the shortest duration the report may give below.
        app.setProcessEnvironment(environment(QStringLiteral("hang:2500")));
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(m_program, {});
        QVERIFY(app.waitForStarted());
        // Unlike a crash, a hang is reported by the process that had it, so there is no second
        // launch.
        QTRY_COMPARE_WITH_TIMEOUT(bugReports(QStringLiteral("hang")).size(), 1, 20000);
        const QJsonObject hang = bugReports(QStringLiteral("hang"))[0]
                                     .value(QStringLiteral("context"))
                                     .toObject()
                                     .value(QStringLiteral("metric_kit"))
                                     .toObject();
        QVERIFY(hang.value(QStringLiteral("duration_ms")).toInteger() >= 500);
        QVERIFY(!hang.value(QStringLiteral("frames")).toArray().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!ingestEvents().isEmpty(), 20000);
        QCOMPARE(ingestEvents()[0]
                     .value(QStringLiteral("tags"))
                     .toObject()
                     .value(QStringLiteral("kind"))
                     .toString(),
                 QStringLiteral("hang"));
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(20000));
        // Counted after the process has ended, when no further report can arrive.
        QCOMPARE(bugReports(QStringLiteral("hang")).size(), 1); // reported once
    }
};

// The test shows no window itself, so a QCoreApplication is enough; the application under test has
// its own process and platform setting.
QTEST_GUILESS_MAIN(AppCrashReportTest)
#include "tst_app_crash_report.moc"
