/*
 * Runs real programs to check Process, startDaemon() and dieWithParent(), and reads back what
 * Logger writes. Process reports the end of a child through onTerminated, so those slots spin the
 * event loop with the QTRY macros until the callback has set a local variable. The daemon and
 * orphan slots look at the kernel's view instead, through /proc, sessions and wait calls. Logger
 * settings are global to the process, so sinks and clocks that are locals of a slot are taken out
 * again before they go.
 */
#include "LinkTarget.h"
#include "core/Logger.h"
#include "core/Process.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

class ProcessTest : public QObject
{
    Q_OBJECT
private slots:
    void runsWithArgumentsAndEnvironment()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("out"));
        Process process;
        // The exit code comes from the callback, so starting at -1 makes a 0 proof that it ran.
        int code = -1;
        process.onTerminated = [&](int exitCode, bool) { code = exitCode; };
        QProcessEnvironment env;
        // In the command below the word after the script becomes $0, so the text with shell syntax
        // is $1 and the output path is $2.
        env.insert(QStringLiteral("BACKEND_URL"), QStringLiteral("https://example.invalid"));
        // The argument with shell syntax must arrive as one literal argument.
        QVERIFY(process.start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"),
                               QStringLiteral("printf '%s|%s' \"$BACKEND_URL\" \"$1\" > \"$2\""),
                               QStringLiteral("sh"), QStringLiteral("$(touch pwned); x"), out},
                              env));
        QTRY_COMPARE(code, 0);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("https://example.invalid|$(touch pwned); x"));
    }

    void stopEscalatesToKill()
    {
        Process process;
        bool crashed = false;
        bool done = false;
        process.onTerminated = [&](int, bool c) {
            crashed = c;
            done = true;
        };
        // An ignored SIGTERM stays ignored across exec, so sleep inherits it from the shell and
        // only SIGKILL can end either of them early.
        QVERIFY(process.start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("trap '' TERM; sleep 30")},
                              QProcessEnvironment::systemEnvironment()));
        // Leaves the shell time to set the trap. A SIGTERM before that would end it at once, and
        // the escalation would go untested.
        QTest::qWait(100);
        process.stop(200ms);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        // Death by a signal is reported through the callback's second argument, which tells it
        // apart from a normal exit.
        QVERIFY(crashed);
        QVERIFY(!process.isRunning());
    }

    void stopAndWaitReaps()
    {
        Process process;
        QVERIFY(process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, QProcessEnvironment()));
        const qint64 pid = process.pid();
        QVERIFY(process.stopAndWait(1s));
        // Signal 0 sends nothing and only asks whether the pid exists. It would still succeed for
        // a zombie, so the failure shows that the child was reaped and not merely killed.
        QVERIFY(::kill(pid_t(pid), 0) != 0);
    }

    void missingProgramFails()
    {
        Process process;
        QString error;
        QVERIFY(!process.start(QStringLiteral("/nonexistent/kestrelon-agent"), {}, QProcessEnvironment(),
                               &error));
        QVERIFY(!error.isEmpty());
    }

    // A service we start outlives us: not our child, a session of its own, output on /dev/null
    // and none of our descriptors (a test runner waits for its output pipe to close). A program
    // that cannot run is reported, not counted as started.
    void aDaemonTakesNothingOfOurs()
    {
        int output[2];
        // pipe() makes descriptors that survive exec, so the daemon would inherit both ends unless
        // startDaemon() prevents it.
        QCOMPARE(::pipe(output), 0);
        const auto closePipe = qScopeGuard([&] {
            ::close(output[0]);
            ::close(output[1]);
        });
        const QString ours = linkTarget(QStringLiteral("/proc/self/fd/%1").arg(output[1]));

        qint64 pid = 0;
        QString error;
        QVERIFY2(startDaemon(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, &pid, &error), qPrintable(error));
        // The daemon is meant to outlive its starter, so it is killed here however the slot ends.
        const auto stop = qScopeGuard([pid] { ::kill(pid_t(pid), SIGKILL); });
        QVERIFY(pid > 0);
        // Until exec has happened the link still names the test program, hence the polling. It
        // gives the resolved path, so /bin/sleep shows up under /usr/bin.
        QTRY_COMPARE(linkTarget(QStringLiteral("/proc/%1/exe").arg(pid)), QStringLiteral("/usr/bin/sleep"));
        QVERIFY(::getsid(pid_t(pid)) > 0 && ::getsid(pid_t(pid)) != ::getsid(0));
        // ECHILD means the daemon is not a child of this process, so there is no zombie for us to
        // reap.
        QVERIFY(::waitpid(pid_t(pid), nullptr, WNOHANG) < 0 && errno == ECHILD);
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // Once it sleeps: while the new program starts, its loader opens libraries and locale
        // files on descriptors of its own.
        const auto state = [pid] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
            // The program name stands in parentheses and may itself contain spaces or parentheses,
            // so the search starts from the last one. In "42 (sleep) S 1" it is at index 9 and the
            // state letter at 11. An unreadable file gives '?', and the caller keeps polling.
            const qsizetype end = line.lastIndexOf(')');
            return end >= 0 && end + 2 < line.size() ? line.at(end + 2) : '?';
        };
        QTRY_COMPARE(state(), 'S');
        // Descriptor entries are links to devices or pipes here, which QDir lists only with the
        // System filter.
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            QVERIFY2(fd.toInt() <= 2, qPrintable(fd + QLatin1Char(' ') + linkTarget(fds.filePath(fd))));
            QCOMPARE(linkTarget(fds.filePath(fd)), QStringLiteral("/dev/null"));
        }
        QVERIFY(linkTarget(fds.filePath(QStringLiteral("1"))) != ours);

        QVERIFY(!startDaemon(QStringLiteral("/nonexistent/kestrelon-agent"), {}, &pid, &error));
        // The reason for the failed exec has to come back to the caller as the system's error
        // text.
        QVERIFY(error.contains(QStringLiteral("No such file")));
    }

    // A child whose parent died before it could ask to die with it must not run on as an
    // orphan (an agent outliving a crashed application for an hour).
    void childExitsWhenItsParentIsAlreadyGone_data()
    {
        QTest::addColumn<bool>("parentGone");
        QTest::addColumn<int>("expectedStatus");
        QTest::newRow("parent alive") << false << 0;
        // 127 can only come from dieWithParent(), because the child's own way out is _exit(0).
        QTest::newRow("parent gone before the child got going") << true << 127;
    }

    void childExitsWhenItsParentIsAlreadyGone()
    {
        QFETCH(bool, parentGone);
        QFETCH(int, expectedStatus);
        // Orphans come to us, so their exit status can be read.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The setting covers the whole process; left on, it would make later orphans our children
        // too.
        const auto restore = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
        int report[2];
        QCOMPARE(::pipe(report), 0);
        const pid_t middle = ::fork();
        QVERIFY(middle >= 0);
        if (middle == 0) {
            // Taken before the fork, since a child that asks for its parent later may already see
            // the new one.
            const pid_t parent = ::getpid();
            const pid_t child = ::fork();
            if (child == 0) {
                // Waits until the kernel has given the child a new parent, so dieWithParent()
                // certainly starts too late.
                if (parentGone)
                    while (::getppid() == parent)
                        ::usleep(1000);
                dieWithParent(parent);
                ::_exit(0);
            }
            // The child is a grandchild of the test, which needs its pid to wait for it by number.
            [[maybe_unused]] const ssize_t n = ::write(report[1], &child, sizeof(child));
            if (!parentGone) {
                // While the parent lives, only it can wait for the child, so it passes the status
                // on as its own; 99 stands for an end by signal.
                int status = 0;
                ::waitpid(child, &status, 0);
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
            }
            ::_exit(0);
        }
        ::close(report[1]);
        pid_t child = 0;
        // Our own write end is closed by now, so if nothing was sent, the read returns 0 once the
        // other holders exit, and the comparison fails instead of hanging.
        QCOMPARE(::read(report[0], &child, sizeof(child)), ssize_t(sizeof(child)));
        ::close(report[0]);
        int status = 0;
        // The order matters: the child becomes ours only when the middle process has ended, and
        // waiting for it earlier would fail.
        QCOMPARE(::waitpid(middle, &status, 0), middle);
        if (parentGone) {
            QCOMPARE(::waitpid(child, &status, 0), child);
        }
        // Here status is the child's own in the orphan case and the copy passed on by the middle
        // process in the other.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), expectedStatus);
    }

    void loggerKeepsRecentEntriesAndFeedsTheSink()
    {
        QTemporaryDir dir;
        // Nothing here creates the logs folder, so the logger has to do it for the file to open
        // below.
        Logger::setLogFile(dir.filePath(QStringLiteral("logs/test.log")));
        std::vector<LogEntry> seen;
        Logger::setTestSink([&](const LogEntry& e) { seen.push_back(e); });
        Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("ProcessTest"));
        log.notice(QStringLiteral("hello %1").arg(7));
        // The sink refers to a local vector and has to be removed before that goes out of scope.
        Logger::setTestSink(nullptr);
        QCOMPARE(seen.size(), size_t(1));
        QCOMPARE(seen[0].category, QStringLiteral("ProcessTest"));
        const auto recent = Logger::recentEntries(std::chrono::minutes(5));
        QVERIFY(!recent.empty());
        // Entries are ordered oldest first, so the latest one is at the back.
        QCOMPARE(recent.back().message, QStringLiteral("hello 7"));
        QFile file(dir.filePath(QStringLiteral("logs/test.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("[com.kestrelon.app:ProcessTest] notice: hello 7"));
    }

    // A peer refused thousands of times a second must not rotate the real log away: each source
    // writes a bounded number of lines per window, then one line with the count of the rest.
    void floodingSourceIsSummedUpInOneLine()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("logs/flood.log"));
        Logger::setLogFile(path);
        ManualClock clock;
        Logger::setRateClock(&clock);
        // Declared after the clock, so it runs first and the logger does not keep a pointer to a
        // destroyed clock.
        const auto restore = qScopeGuard([] { Logger::setRateClock(nullptr); });
        Logger flood(QStringLiteral("com.kestrelon.app"), QStringLiteral("SurfaceService"));
        Logger quiet(QStringLiteral("com.kestrelon.app"), QStringLiteral("AgentSupervisor"));
        // The clock stands still during the loop, so the 5000 lines fall into one window however
        // slowly they are written. Each text differs, so the limit has to count by source and not
        // by repeated message.
        for (int i = 0; i < 5000; ++i)
            flood.error(QStringLiteral("refused peer pid=%1").arg(1000 + i));
        // Shares the subsystem but not the category, and must get through although the other
        // source has used up its share.
        quiet.notice(QStringLiteral("agent running"));
        clock.advance(Logger::kRateWindow);
        // The first line of the next window brings out the summary of the last one and is written
        // itself, which accounts for the + 1 below.
        flood.error(QStringLiteral("refused peer pid=42"));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        const auto count = [&](const char* text) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const QByteArray& l) { return l.contains(text); });
        };
        QCOMPARE(count("refused peer pid="), Logger::kLinesPerWindow + 1);
        QCOMPARE(count(QByteArray::number(5000 - Logger::kLinesPerWindow) +
                       " more lines of this source were dropped"),
                 1);
        QCOMPARE(count("[com.kestrelon.app:AgentSupervisor] notice: agent running"), 1);
        // With a limit of L the file has L + 1 flood lines, one summary, one quiet line and the
        // empty piece after the last newline: L + 4 in all.
        QVERIFY(lines.size() < 2 * Logger::kLinesPerWindow);
    }
};

QTEST_GUILESS_MAIN(ProcessTest)
#include "tst_process.moc"
