/*
 * Runs a supervisor against real recorder processes and checks what it launches, ends and logs.
 * Evidence comes from two places: the file to which each launched recorder writes its lines, and
 * the supervisor's log messages, collected through a test sink. Time for the back-off comes from a
 * ManualClock and moves only on advance(), while processes start and die in real time, so the
 * tests poll for those with the QTRY macros. init() gives a test a new recorder file and an empty
 * message list before any supervisor exists, and cleanup() takes the sink away again.
 */
#include "AgentSupervisor.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <mutex>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Alive and not a zombie waiting for a reaper.
bool alive(qint64 pid)
{
    // The second field of this file is the program name in parentheses, which may itself hold
    // spaces and parentheses. Searching for the last one is therefore needed: in "12 (a) b) S 1"
    // the state letter S stands two characters after it.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that has ended and been reaped has no entry, so a failed open means not alive.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int paren = line.lastIndexOf(')');
    return paren > 0 && line.size() > paren + 2 && line.at(paren + 2) != 'Z';
}

} // namespace

// Each test declares its clock before its supervisor, so the clock is destroyed after the
// supervisor that was given it.
class AgentSupervisorTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Handed to the recorder through AGENT_PEER_LOG in options() and read back by starts().
    QString m_log;
    // Guards m_lines, which the log sink appends to and the test functions read.
    std::mutex m_linesMutex;
    QStringList m_lines;

    // The recorder's "start <pid> <url>" lines, in order.
    QStringList starts() const
    {
        // The file does not exist until a recorder has written to it. An empty list is then the
        // right answer, and a polling caller simply asks again.
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // The recorder also writes "child" lines, which must not count as launches.
            if (line.startsWith("start "))
                result << QString::fromUtf8(line);
        }
        return result;
    }
    qint64 pidOfStart(int index) const { return starts().value(index).section(u' ', 1, 1).toLongLong(); }
    QStringList logLines()
    {
        std::lock_guard lock(m_linesMutex);
        return m_lines;
    }
    // Matches part of a message, so a check can leave out a variable tail such as the reason of a
    // failed launch.
    bool logged(const QString& text)
    {
        std::lock_guard lock(m_linesMutex);
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const QString& l) { return l.contains(text); });
    }
    AgentSupervisor::Options options(const QMap<QString, QString>& env = {})
    {
        AgentSupervisor::Options o;
        o.agentPath = QStringLiteral(AGENT_RECORDER);
        o.baseEnvironment = QProcessEnvironment::systemEnvironment();
        o.baseEnvironment.insert(QStringLiteral("AGENT_PEER_LOG"), m_log);
        // Differs from backend() on purpose, so that a recorder reporting this address would show
        // that the inherited value got through.
        o.baseEnvironment.insert(QStringLiteral("BACKEND_URL"), QStringLiteral("https://inherited.invalid"));
        // Inserted last, so a test's own values win over the ones above.
        for (auto it = env.begin(); it != env.end(); ++it)
            o.baseEnvironment.insert(it.key(), it.value());
        // Shorter than the 500 ms that agentIgnoringTerminateIsNotDoubled waits, so that the grace
        // period has passed when it looks.
        o.stopGrace = 300ms;
        return o;
    }
    static QString backend() { return QStringLiteral("https://backend.test"); }

private slots:
    void init()
    {
        // The time in the name separates these launches from those of earlier tests in the same
        // folder, as the tests compare absolute counts.
        m_log = m_dir.filePath(QStringLiteral("agent-%1.log").arg(QDateTime::currentMSecsSinceEpoch()));
        {
            std::lock_guard lock(m_linesMutex);
            m_lines.clear();
        }
        Logger::setTestSink([this](const LogEntry& entry) {
            if (entry.category == u"AgentSupervisor") {
                std::lock_guard lock(m_linesMutex);
                m_lines << entry.message;
            }
        });
    }
    // The sink captures this object, so it must not stay installed after the tests.
    void cleanup() { Logger::setTestSink(nullptr); }

    void startsWithTheConfiguredBackendURL()
    {
        ManualClock clock;
        AgentSupervisor supervisor(backend, clock, options());
        QVERIFY(!supervisor.isRunning());
        QCOMPARE(supervisor.agentPID(), 0);
        supervisor.start();
        // The recorder writes its line some time after start() returns, hence the polling.
        QTRY_COMPARE(starts().size(), 1);
        // The inherited BACKEND_URL is replaced.
        QVERIFY2(starts().first().endsWith(u" https://backend.test"), qPrintable(starts().first()));
        QVERIFY(supervisor.isRunning());
        QCOMPARE(supervisor.agentPID(), pidOfStart(0));
        QVERIFY(
            logged(QStringLiteral("Agent started — pid %1 exec=%2").arg(pidOfStart(0)).arg(AGENT_RECORDER)));

        // A second start while running does nothing and logs nothing.
        const int lines = logLines().size();
        supervisor.start();
        QVERIFY(supervisor.isRunning()); // a synchronous hop: the start above has run
        QCOMPARE(starts().size(), 1);
        QCOMPARE(logLines().size(), lines);
    }

    void restartsNoSoonerThanThreeSecondsAfterTheLastLaunch()
    {
        ManualClock clock;
        AgentSupervisor supervisor(backend, clock, options());
        supervisor.start();
        QTRY_COMPARE(starts().size(), 1);

        // Dies 1 s after its launch: relaunched 2 s after the exit.
        clock.advance(1000ms);
        ::kill(pid_t(pidOfStart(0)), SIGKILL);
        // For an agent killed by a signal the reported status is the signal number, here 9.
        QTRY_VERIFY(
            logged(QStringLiteral("Agent exited unexpectedly (status %1) — restarting").arg(SIGKILL)));
        // 3 s minus the 1 s the agent lived leaves 2.0 s.
        QTRY_VERIFY(logged(QStringLiteral("Backoff 2.0s before restart")));
        QVERIFY(!supervisor.isRunning());
        clock.advance(1999ms);
        // 1000 ms + 1999 ms is 2999 ms since the launch, one short of the limit. The real wait
        // gives a launch that came too early time to reach the file.
        QTest::qWait(50);
        QCOMPARE(starts().size(), 1);
        clock.advance(1ms);
        QTRY_COMPARE(starts().size(), 2);
        QVERIFY(supervisor.isRunning());

        // Dies 10 s after its launch: relaunched at once.
        clock.advance(10s);
        ::kill(pid_t(pidOfStart(1)), SIGKILL);
        // 10 s is already past the 3 s spacing, so the clock need not move again.
        QTRY_COMPARE(starts().size(), 3);
        QCOMPARE(supervisor.agentPID(), pidOfStart(2));
    }

    void exitWithStatusZeroIsRestartedToo()
    {
        ManualClock clock;
        AgentSupervisor supervisor(backend, clock,
                                   options({{QStringLiteral("AGENT_PEER_EXIT_CODE"), QStringLiteral("0")}}));
        supervisor.start();
        // The recorder exits by itself while the clock stands still, so none of the 3 s has been
        // used up.
        QTRY_VERIFY(logged(QStringLiteral("Backoff 3.0s before restart")));
        QCOMPARE(starts().size(), 1);
        clock.advance(3s);
        QTRY_COMPARE(starts().size(), 2);

        // stop() withdraws a start that is waiting out the back-off.
        QTRY_COMPARE(logLines().count(QStringLiteral("Backoff 3.0s before restart")), 2);
        supervisor.stop();
        QVERIFY(!supervisor.isRunning());
        // The pending timer itself must be gone, not merely fire without effect.
        QCOMPARE(clock.pendingCount(), 0);
        clock.advance(10s);
        QTest::qWait(50);
        QCOMPARE(starts().size(), 2);
    }

    void stopEndsTheAgentWithoutRestart()
    {
        ManualClock clock;
        AgentSupervisor supervisor(backend, clock, options());
        supervisor.start();
        QTRY_COMPARE(starts().size(), 1);
        supervisor.stop();
        // The recorder ends normally when asked to terminate, hence status 0.
        QTRY_VERIFY(logged(QStringLiteral("Agent exited during shutdown (status 0)")));
        QVERIFY(logged(QStringLiteral("Terminating agent pid %1").arg(pidOfStart(0))));
        QVERIFY(!supervisor.isRunning());
        clock.advance(10s);
        QTest::qWait(50);
        QCOMPARE(starts().size(), 1);
        QCOMPARE(clock.pendingCount(), 0);

        // A start after stop launches, but that agent is not restarted.
        supervisor.start();
        QTRY_COMPARE(starts().size(), 2);
        ::kill(pid_t(pidOfStart(1)), SIGKILL);
        QTRY_VERIFY(!supervisor.isRunning());
        clock.advance(10s);
        QTest::qWait(50);
        QCOMPARE(starts().size(), 2);
    }

    void restartWhileRunningLaunchesExactlyOneNewAgent()
    {
        ManualClock clock;
        AgentSupervisor supervisor(backend, clock, options());
        supervisor.start();
        QTRY_COMPARE(starts().size(), 1);
        // Moves past the 3 s spacing, so that restart() has no back-off to wait for.
        clock.advance(5s);
        supervisor.restart();
        QTRY_COMPARE(starts().size(), 2);
        QTRY_VERIFY(supervisor.isRunning());
        QVERIFY(!alive(pidOfStart(0)));
        // Leaves time for a second launch, which would appear if both the exit and the restart
        // request started an agent.
        QTest::qWait(100);
        QCOMPARE(starts().size(), 2);
    }

    void agentIgnoringTerminateIsNotDoubled()
    {
        ManualClock clock;
        AgentSupervisor supervisor(
            backend, clock, options({{QStringLiteral("AGENT_PEER_IGNORE_TERM"), QStringLiteral("1")}}));
        supervisor.start();
        QTRY_COMPARE(starts().size(), 1);
        clock.advance(5s);
        supervisor.restart();
        // The old agent ignores the request to end and keeps running, so a new one beside it would
        // be a duplicate.
        QTest::qWait(500);
        QVERIFY(supervisor.isRunning());
        QCOMPARE(starts().size(), 1);
        QCOMPARE(supervisor.agentPID(), pidOfStart(0));
    }

    void findsTheAgentInTheExecutableFolder()
    {
        // Tests run from the build tree, whose staged layout holds the stand-in agent.
        const auto agent = AgentSupervisor::bundledAgentURL();
        QVERIFY(agent);
        QCOMPARE(*agent,
                 platform::paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-agent"));
        QVERIFY(QFileInfo(*agent).isExecutable());
    }

    void missingExecutableLaunchesNothing()
    {
        ManualClock clock;
        auto o = options();
        o.agentPath = m_dir.filePath(QStringLiteral("no-such-dir/kestrelon-agent"));
        AgentSupervisor supervisor(backend, clock, o);
        supervisor.start();
        // isRunning() returns only after the queued start has run, so the log can be checked next
        // without polling.
        QVERIFY(!supervisor.isRunning());
        QVERIFY(logged(QStringLiteral("Bundled agent not found — skipping supervisor start (dev build?)")));
        QCOMPARE(clock.pendingCount(), 0);
        clock.advance(10s);
        QVERIFY(!supervisor.isRunning());
    }

    void failedLaunchIsNotRetriedButCountsForTheBackoff()
    {
        const QString bogus = m_dir.filePath(QStringLiteral("kestrelon-agent"));
        QFile file(bogus);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program\n");
        file.close();
        // With the execute permission set the file is found as an agent, and it is the launch that
        // fails.
        QVERIFY(
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        ManualClock clock;
        auto o = options();
        o.agentPath = bogus;
        AgentSupervisor supervisor(backend, clock, o);
        supervisor.start();
        QVERIFY(!supervisor.isRunning());
        QVERIFY(logged(QStringLiteral("Failed to launch agent: ")));
        QCOMPARE(clock.pendingCount(), 0);
        supervisor.start();
        QVERIFY(!supervisor.isRunning());
        // The clock has not moved since the failed attempt, so the full 3.0 s remain.
        QVERIFY(logged(QStringLiteral("Backoff 3.0s before restart")));
    }

    void stopAndWaitLeavesNoOrphan_data()
    {
        QTest::addColumn<bool>("viaDestructor");
        QTest::newRow("stopAndWait") << false;
        QTest::newRow("destructor") << true;
    }
    void stopAndWaitLeavesNoOrphan()
    {
        QFETCH(bool, viaDestructor);
        ManualClock clock;
        // Held by pointer so that the destructor row can destroy it in mid-test.
        auto supervisor = std::make_unique<AgentSupervisor>(
            backend, clock,
            options({{QStringLiteral("AGENT_PEER_IGNORE_TERM"), QStringLiteral("1")},
                     {QStringLiteral("AGENT_PEER_SPAWN_CHILD"), QStringLiteral("1")}}));
        supervisor->start();
        qint64 child = 0;
        // The child's pid is known only from the recorder's file, so the file is read again until
        // a "child" line gives a number above 0.
        QTRY_VERIFY([&] {
            QFile file(m_log);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray& line : file.readAll().split('\n'))
                if (line.startsWith("child "))
                    child = line.mid(6).toLongLong();
            return child > 0;
        }());
        const qint64 agent = pidOfStart(0);
        QVERIFY(alive(agent) && alive(child));

        if (viaDestructor) {
            supervisor.reset();
        } else {
            supervisor->stopAndWait();
            QVERIFY(!supervisor->isRunning());
        }
        // Gone as soon as the call returns, its own child with it.
        QVERIFY(!alive(agent));
        // Polled, unlike the agent: the child belongs to the agent, not to this process, so its
        // entry may vanish a little later.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(child), 2000);
        // Null in the destructor row, where nothing is left that could launch again.
        if (supervisor) {
            clock.advance(10s);
            QTest::qWait(50);
            QCOMPARE(starts().size(), 1);
        }
    }
};

// No widgets are used, so a core application with its event loop is enough.
QTEST_GUILESS_MAIN(AgentSupervisorTest)
#include "tst_agent_supervisor.moc"
