// The supervisor against the fake model processes of tests/peers/fake-ml.
#include "MLSupervisor.h"
#include "TestFiles.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "ipc/SocketPath.h"
#include "ipc/UniqueFd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Reports whether a process still runs, from the state letter in /proc/<pid>/stat. A zombie counts
// as dead: it has ended and only waits to be reaped. A pid with no such file counts as dead too.
bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The process name stands in parentheses and may itself hold spaces or a closing one, so the
    // last ')' is taken. In "123 (kestrelon-ml) S 1" it is at index 17 and the state letter at 19.
    const int paren = line.lastIndexOf(')');
    return paren > 0 && line.size() > paren + 2 && line.at(paren + 2) != 'Z';
}

// A socket file with nobody listening behind it.
void bindWithoutListener(const QString& path)
{
    // bind() creates the socket file and close() does not remove it, so the file outlives its
    // descriptor and a connect to it is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    // The braces above zeroed the address, so the name copied in below, without its terminator,
    // still ends in a null byte.
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    ::close(fd);
}

} // namespace

// Each case builds a supervisor on a fresh temporary folder, in which the fake program lies under
// the names of both real binaries, and lets it start real child processes. Environment variables
// tell the fake how to behave, and its log file tells the test what was started and what was
// received. Cases about waiting and back-off pass a manual clock, which driveClock moves while the
// supervisor blocks on a worker thread; the others run in real time. A case must choose its mode
// before it starts a process.
class MLSupervisorTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // The folder the supervisor looks for its executables in; it holds two links to one fake
    // program.
    QString m_bin;
    // The folder of the sockets. The supervisor gets it through options() and the fake through the
    // environment, and the two must name the same folder for them to meet.
    QString m_container;
    // Written by the fake processes and read back by starts() and requests(). It lies in the
    // temporary folder, so counts begin at zero in each case.
    QString m_log;

    // The mode travels in the environment, and a process keeps the environment it was started
    // with. A change therefore shows only in the next process, not in one already running.
    void setMode(const QByteArray& mode) { qputenv("KESTRELON_FAKE_ML_MODE", mode); }

    // Options that point the supervisor at this case's folders. Without a clock of the test's own
    // the pointer stays null and the case runs in real time.
    MLSupervisor::Options options(platform::Clock* clock = nullptr) const
    {
        MLSupervisor::Options o;
        o.executableDirectory = m_bin;
        // The lambda below captures this copy and not the test object, so the options do not
        // depend on the member later.
        const QString container = m_container;
        o.container = [container] { return std::optional<QString>(container); };
        o.clock = clock;
        return o;
    }

    // The "start " lines of the log, one for each process started; their count shows whether a
    // supervisor launched again or kept its child. A log that does not exist yet gives an empty
    // list.
    QStringList starts() const
    {
        QFile file(m_log);
        QStringList result;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (line.startsWith("start "))
                    result << QString::fromUtf8(line);
        return result;
    }

    // The lines that are not starts, in the order they were written. Splitting at the newlines
    // leaves an empty piece after the last one, which is dropped here so that it does not count as
    // a request.
    QList<QByteArray> requests() const
    {
        QFile file(m_log);
        QList<QByteArray> result;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty() && !line.startsWith("start "))
                    result << line;
        return result;
    }

    // Runs fn on a worker thread while the manual clock moves in 100 ms steps; the readiness
    // poll and the 5 s wait run on that clock.
    template <typename F>
    auto driveClock(platform::ManualClock& clock, F fn, std::chrono::milliseconds realStep = 20ms)
    {
        // The launch policy forces a real thread. A deferred call would run only inside get(),
        // when the clock no longer moves, and would wait there for a deadline that cannot come.
        auto future = std::async(std::launch::async, fn);
        std::chrono::milliseconds moved{0};
        // Each round gives the worker realStep of real time before the clock moves 100 ms. A 5 s
        // wait thus takes 50 rounds, about one real second at the default 20 ms. The 20 s bound
        // ends the driving after 200 rounds.
        while (future.wait_for(realStep) != std::future_status::ready && moved < 20s) {
            clock.advance(100ms);
            moved += 100ms;
        }
        // Hands on the result of fn, or throws again here what fn threw on the worker, so a caller
        // can catch supervisor errors as if it had made the call itself.
        return future.get();
    }

private slots:
    // Qt Test runs this before each test function and each data row, so no case sees the files of
    // another.
    void init()
    {
        // Assigning the new folder destroys the previous one, which removes its files from the
        // disk.
        m_dir = std::make_unique<QTemporaryDir>();
        m_bin = m_dir->path() + QStringLiteral("/libexec");
        m_container = m_dir->path() + QStringLiteral("/group");
        m_log = m_dir->path() + QStringLiteral("/requests.log");
        QDir().mkpath(m_bin);
        QDir().mkpath(m_container);
        // mkpath leaves the mode to the umask; this makes the folder the owner's alone whatever
        // the umask is.
        QFile::setPermissions(m_container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Both names lead to one program. The name it was called by ends its "start " line, which
        // is how a case can tell which of the two was launched.
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + QStringLiteral("/kestrelon-ml")));
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + QStringLiteral("/kestrelon-ml-llama")));
        // Set again for each case because the environment belongs to the whole test process: some
        // cases point the socket folder elsewhere and do not put it back.
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(m_container));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(m_log));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(m_dir->path() + QStringLiteral("/models")));
        setMode("normal");
    }

    // The two binaries have different socket names in one container, so both can run at once.
    // Nothing is started here; the paths alone are compared.
    void namesAndSocketPaths()
    {
        MLSupervisor whisper(MLSupervisor::Binary::whisper, options());
        MLSupervisor llama(MLSupervisor::Binary::llama, options());
        QCOMPARE(whisper.socketPath().value(), m_container + QStringLiteral("/ml.sock"));
        QCOMPARE(llama.socketPath().value(), m_container + QStringLiteral("/ml-llama.sock"));
        QCOMPARE(llama.bundledBinaryURL().value(), m_bin + QStringLiteral("/kestrelon-ml-llama"));
    }

    void startsOnDemandAndAnswers()
    {
        MLSupervisor supervisor(MLSupervisor::Binary::llama, options());
        // Zero stands for no process held: building a supervisor launches nothing.
        QCOMPARE(supervisor.heldProcessID(), 0);
        supervisor.ensureRunning();
        QVERIFY(supervisor.heldProcessID() > 0);
        const auto ping =
            supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10);
        // The reply carries the pid of the process that wrote it, which proves that the answer
        // came from the child held here and not from some other listener.
        QCOMPARE(ping.pid, supervisor.heldProcessID());
        QCOMPARE(starts().size(), 1);
        QVERIFY(starts().first().endsWith(QStringLiteral("kestrelon-ml-llama")));

        // Held: a second ensureRunning starts nothing.
        supervisor.ensureRunning();
        MLGenerateRequest request;
        request.model_path = QStringLiteral("/m.gguf");
        request.prompt = QStringLiteral("Hi\n");
        request.max_tokens = 5;
        request.temperature = 0.7f;
        request.stop = {QStringLiteral("<|im_end|>")};
        QCOMPARE(supervisor.sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 10).text,
                 QStringLiteral("ok"));
        QCOMPARE(starts().size(), 1);
        const QList<QByteArray> lines = requests();
        // The ping and the generate request, in that order, so the second line is the one with the
        // temperature.
        QCOMPARE(lines.size(), 2);
        // 0.7f widened to a double would print as 0.699999988..., so the pattern wants the short
        // form, with a comma or a closing brace right after the 7.
        QVERIFY(QRegularExpression(QStringLiteral("\"temperature\":0\\.7[,}]"))
                    .match(QString::fromUtf8(lines[1]))
                    .hasMatch());
    }

    // What is at the socket's name before the supervisor starts its process: a socket its owner
    // left is removed; another process listening there (another program's, one left by an older
    // build) and whatever is no socket (a folder, a fifo, a link) are kept aside, the listener
    // sent nothing. The process started here listens there and answers.
    void whatIsAtTheSocketsNameMakesWayForOurProcess_data()
    {
        QTest::addColumn<QString>("found");
        QTest::newRow("a socket its owner left") << QStringLiteral("stale socket");
        QTest::newRow("another process listening") << QStringLiteral("listener");
        QTest::newRow("a folder") << QStringLiteral("folder");
        QTest::newRow("a fifo") << QStringLiteral("fifo");
        QTest::newRow("a link to a file") << QStringLiteral("link");
    }
    void whatIsAtTheSocketsNameMakesWayForOurProcess()
    {
        QFETCH(QString, found);
        const QString socket = m_container + QStringLiteral("/ml.sock");
        const QByteArray name = QFile::encodeName(socket);
        // The target of the link row. Its five bytes are counted again at the end, to show that
        // moving the link aside did not touch the file it points to.
        const QString target = m_dir->path() + QStringLiteral("/a-file");
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("kept\n") == 5);
        file.close();
        QProcess external;
        // Runs on each way out, failed checks included, so the second process does not outlive the
        // case. In rows that never start it, both calls have nothing to act on.
        const auto stop = qScopeGuard([&] {
            external.kill();
            external.waitForFinished();
        });
        if (found == "stale socket") {
            bindWithoutListener(socket);
        } else if (found == "listener") {
            // The same fake, started by the test and not by the supervisor. It takes its socket
            // folder from the same environment, so it listens under the very name the supervisor
            // wants.
            external.setProgram(m_bin + QStringLiteral("/kestrelon-ml"));
            external.start();
            QVERIFY(external.waitForStarted());
            // The external process needs time to bind and listen. Without this wait the supervisor
            // could find the name free and the row would test nothing.
            QTRY_VERIFY(MLSupervisor::isSocketAlive(socket));
        } else if (found == "folder") {
            // The folder is not empty, so a plain rmdir could not clear it; it has to be moved to
            // free the name.
            QVERIFY(QDir().mkpath(socket + QStringLiteral("/inside")));
        } else if (found == "fifo") {
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else {
            QVERIFY(QFile::link(target, socket));
        }
        // The word struct is needed, since stat also names a function. The inode and type recorded
        // here identify the object again after the supervisor has moved it.
        struct stat planted
        {
        };
        // lstat looks at the link itself; stat would follow it and record the target file instead.
        QCOMPARE(::lstat(name.constData(), &planted), 0);

        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options());
        qint64 answeredBy = 0;
        try {
            supervisor.ensureRunning();
            answeredBy =
                supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;
        } catch (const MLSupervisorError& error) {
            QFAIL(qPrintable(error.errorDescription()));
        }
        QVERIFY(answeredBy > 0);
        QCOMPARE(answeredBy, supervisor.heldProcessID());
        // In rows without an external process its id is 0, so the check above already settles this
        // one. It matters for the listener row, where both processes could have answered.
        QVERIFY(answeredBy != external.processId());
        // One request line in all, the ping ours answered: the other listener was only dialled to
        // ask who it is.
        QList<QByteArray> sent = requests();
        sent.removeIf([](const QByteArray& line) { return line.startsWith(' '); });
        QCOMPARE(sent.size(), 1);
        const QString kept = m_container + QStringLiteral("/ml.unusable.sock");
        struct stat aside
        {
        };
        // A stale socket has no owner and nothing worth keeping, so it must be gone with no copy
        // left aside. The checks below are for the objects that are kept.
        if (found == "stale socket") {
            QVERIFY(!QFileInfo::exists(kept));
            return;
        }
        QCOMPARE(::lstat(QFile::encodeName(kept).constData(), &aside), 0);
        // The same inode and the same file type mean that the object was renamed, not copied or
        // made anew under the other name.
        QCOMPARE(aside.st_ino, planted.st_ino);
        QCOMPARE(aside.st_mode & S_IFMT, planted.st_mode & S_IFMT);
        QVERIFY(QFileInfo(target).size() == 5);
    }

    void refusedConnectionRetriesOnceThenReportsBackoff()
    {
        // The process binds its socket but never listens: every connect is refused.
        setMode("bound_no_listen");
        platform::ManualClock clock;
        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options(&clock));
        // This returns although nothing listens yet: a process that has bound its socket but
        // refuses connections does not make ensureRunning throw.
        driveClock(clock, [&] { supervisor.ensureRunning(); });
        const qint64 first = supervisor.heldProcessID();
        QVERIFY(first > 0);
        // Less than the 3 s back-off has gone by on this clock, so the restart that the refused
        // request asks for must still be held back.
        QVERIFY(clock.uptime() < 3000ms);
        try {
            // Called without driveClock, so the clock stands still: the retry has to be turned
            // down at once and may not wait for time to pass.
            supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10);
            QFAIL("a refused connection was answered");
        } catch (const MLSupervisorError& error) {
            // The caller is told of the back-off, not of the refused connect that led to it.
            QCOMPARE(error.errorCase(), MLSupervisorError::Case::readyTimeout);
            QVERIFY2(error.errorDescription().startsWith(
                         QStringLiteral("ML binary is restarting: kestrelon-ml was started ")),
                     qPrintable(error.errorDescription()));
            QVERIFY2(error.errorDescription().contains(
                         QStringLiteral(" s ago and did not answer; next start in ")),
                     qPrintable(error.errorDescription()));
        }
        // One start in all: the retry asked for a new process and the back-off refused it.
        QCOMPARE(starts().size(), 1);
        QVERIFY(!QFileInfo::exists(m_container + QStringLiteral("/ml.sock")));
        // The dropped child is ended, not left holding its memory.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(first), 5000);
    }

    void processThatCannotListenIsNamedDuringTheBackOff_data()
    {
        // An empty folder name means that the one from init() stays, and the case kills the
        // process itself.
        QTest::addColumn<QByteArray>("socketDirectory");
        QTest::addColumn<QString>("says");
        // The process finds no folder to listen in.
        QTest::newRow("cannot listen") << QByteArray("/nonexistent/folder")
                                       << QStringLiteral("kestrelon-ml-llama cannot listen on its socket ");
        QTest::newRow("killed") << QByteArray()
                                << QStringLiteral("kestrelon-ml-llama was killed by SIGKILL ");
    }

    void processThatCannotListenIsNamedDuringTheBackOff()
    {
        QFETCH(QByteArray, socketDirectory);
        QFETCH(QString, says);
        if (!socketDirectory.isEmpty())
            qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", socketDirectory);
        // No manual clock here, so the elapsed time measured below is real time.
        MLSupervisor supervisor(MLSupervisor::Binary::llama, options());
        QElapsedTimer waited;
        waited.start();
        // Returns without an error even when the process has already given up. The reason is kept
        // and told by the request further down.
        supervisor.ensureRunning();
        if (socketDirectory.isEmpty()) {
            ::kill(pid_t(supervisor.heldProcessID()), SIGKILL);
        } else {
            // Released once the process is gone, not after the whole 5 s.
            QVERIFY(waited.elapsed() < 4000);
        }
        // The supervisor learns of the death a little later, so this polls until it has let go of
        // the pid. A request sent sooner could meet the old state.
        QTRY_COMPARE(supervisor.heldProcessID(), 0);
        try {
            supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10);
            QFAIL("a process that is gone answered");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorCase(), MLSupervisorError::Case::readyTimeout);
            // The message has two halves: what became of the last process, which differs by row,
            // and when the next start is allowed, checked below.
            QVERIFY2(error.errorDescription().startsWith(QStringLiteral("ML binary is restarting: ") + says),
                     qPrintable(error.errorDescription()));
            QVERIFY2(error.errorDescription().contains(QStringLiteral("; next start in ")),
                     qPrintable(error.errorDescription()));
        }
        QCOMPARE(starts().size(), 1);
    }

    // With default options the container is not given, so the supervisor picks the folder itself.
    // Only paths are computed; no process starts.
    void defaultSocketsLieInTheRuntimeFolderWhateverTheHome()
    {
        // A long home (and data folder) must not push the sockets past the socket address.
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray data = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->path() + QStringLiteral("/run")));
        // Adds 60 characters to the data folder. A socket path built on it would grow by as much,
        // while the expected path below has no trace of it.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->path() + QStringLiteral("/") + QString(60, u'h')));
        for (const auto binary : {MLSupervisor::Binary::whisper, MLSupervisor::Binary::llama}) {
            MLSupervisor supervisor(binary, MLSupervisor::Options());
            QCOMPARE(supervisor.socketPath().value(), m_dir->path() + QStringLiteral("/run/kestrelon/") +
                                                          MLSupervisor::socketFileName(binary));
        }
        // The variables belong to the whole test process and init() does not set them, so later
        // cases would inherit the changed values.
        qputenv("XDG_RUNTIME_DIR", runtime);
        qputenv("XDG_DATA_HOME", data);
    }

    void neverCreatedSocketWaitsRespawnsAndFails()
    {
        setMode("socket_never");
        platform::ManualClock clock;
        MLSupervisor supervisor(MLSupervisor::Binary::llama, options(&clock));
        const auto began = clock.uptime();
        driveClock(clock, [&] { supervisor.ensureRunning(); });
        // The process never makes its socket, so the first call uses up the whole 5 s wait on the
        // manual clock and then returns without throwing.
        QVERIFY(clock.uptime() - began >= 5000ms);
        // The request starts a process again and waits for it, so it needs the moving clock too.
        // The error is returned as a value because the checks belong on the test's own thread; an
        // empty result means that the request succeeded.
        const auto failure = driveClock(clock, [&]() -> std::optional<MLSupervisorError> {
            try {
                supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10);
            } catch (const MLSupervisorError& error) {
                return error;
            }
            return std::nullopt;
        });
        QVERIFY(failure);
        QCOMPARE(failure->errorCase(), MLSupervisorError::Case::socketConnectFailed);
        // No socket file was ever made, so the connect fails with "no such file" and not with a
        // refusal.
        QCOMPARE(failure->underlying()->code, ENOENT);
        // The first start and one respawn. The 5 s already waited exceed the 3 s back-off, so the
        // second start was allowed, and after it the request gave up.
        QCOMPARE(starts().size(), 2);
    }

    void spawnBackoffOfThreeSeconds()
    {
        platform::ManualClock clock;
        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options(&clock));
        // Taken before the launch, so the whole span up to the second attempt is measured from
        // here.
        const auto launchedAt = clock.uptime();
        // Slow steps: the child's start-up must not eat the back-off on the manual clock.
        driveClock(
            clock, [&] { supervisor.ensureRunning(); }, 200ms);
        const qint64 first = supervisor.heldProcessID();
        ::kill(pid_t(first), SIGKILL);
        // Without this wait the supervisor could still hold the dead process and would have no
        // reason to launch.
        QTRY_COMPARE(supervisor.heldProcessID(), 0);
        while (clock.uptime() - launchedAt < 2900ms)
            clock.advance(100ms);
        // The clock moves in steps of 100 ms, so it lands on 2900 ms exactly. If the start-up
        // above had used more than that, this fails, and the next check does not run on a false
        // footing.
        QCOMPARE(clock.uptime() - launchedAt, 2900ms);
        try {
            // Refused by an exception at once: the clock is not driven here, so a call that waited
            // for the back-off to pass would hang.
            supervisor.ensureRunning();
            QFAIL("a second launch within 3 s");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorCase(), MLSupervisorError::Case::readyTimeout);
        }
        QCOMPARE(starts().size(), 1);
        // The socket file of the killed child was found stale and removed.
        QVERIFY(!QFileInfo::exists(*supervisor.socketPath()));
        // 2900 ms and 100 ms make 3000 ms, so the new launch must be allowed at three seconds
        // exactly and not only after them.
        clock.advance(100ms);
        driveClock(clock, [&] { supervisor.ensureRunning(); });
        QCOMPARE(starts().size(), 2);
        QVERIFY(supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid > 0);
    }

    void replyFaults_data()
    {
        // Three columns: the fault the fake plays, the expected error case as a number, and the
        // start of the message. For the decoder's own errors the text need only occur somewhere in
        // the message.
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<int>("errorCase"); // -1: the decoder's own error
        QTest::addColumn<QString>("description");
        using C = MLSupervisorError::Case;
        QTest::newRow("ok false without error") << QByteArray("ok_false_no_error") << int(C::rpcReturnedError)
                                                << QStringLiteral("ML server: (no error message)");
        QTest::newRow("ok false") << QByteArray("ok_false") << int(C::rpcReturnedError)
                                  << QStringLiteral("ML server: model exploded");
        QTest::newRow("empty payload") << QByteArray("empty_payload") << int(C::rpcDecodeFailed)
                                       << QStringLiteral("ML RPC decode/read failed: empty payload");
        QTest::newRow("missing payload") << QByteArray("missing_payload") << int(C::rpcDecodeFailed)
                                         << QStringLiteral("ML RPC decode/read failed: empty payload");
        QTest::newRow("partial line, then closed")
            << QByteArray("partial_line_close") << int(C::rpcDecodeFailed)
            << QStringLiteral("ML RPC decode/read failed: unexpected EOF after 13 bytes");
        // End of stream or a reset, by timing; a write after the close is handled below.
        QTest::newRow("closed before reading") << QByteArray("close_before_read") << int(C::rpcDecodeFailed)
                                               << QStringLiteral("ML RPC decode/read failed: ");
        QTest::newRow("no final") << QByteArray("no_final") << -1 << QStringLiteral("final");
        QTest::newRow("wrong type") << QByteArray("wrong_types") << -1 << QStringLiteral("ok");
        QTest::newRow("bad base64") << QByteArray("bad_base64") << -1 << QStringLiteral("base64");
        QTest::newRow("past the time-out") << QByteArray("sleep_past_timeout") << int(C::rpcDecodeFailed)
                                           << QStringLiteral("ML RPC decode/read failed: ");
    }

    void replyFaults()
    {
        QFETCH(QByteArray, mode);
        QFETCH(int, errorCase);
        QFETCH(QString, description);
        setMode(mode);
        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options());
        supervisor.ensureRunning();
        // Waits until connections are taken. A request that met a refused connection could lead to
        // a restart, and the single start counted at the end would no longer hold.
        QTRY_VERIFY(MLSupervisor::isSocketAlive(*supervisor.socketPath()));
        try {
            // Half a second, so that the row that sleeps past the time-out ends soon. The other
            // rows are answered or cut off well before it.
            supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 0.5);
            QFAIL("a faulty reply was accepted");
        } catch (const MLSupervisorError& error) {
            // A server that closes at once can be gone before the request is written.
            if (mode == "close_before_read" && error.errorCase() == MLSupervisorError::Case::rpcEncodeFailed) {
                QVERIFY2(error.underlying()->code == EPIPE || error.underlying()->code == ECONNRESET,
                         qPrintable(error.errorDescription()));
            } else {
                // Reached by the rows that expect a supervisor error. A row with -1 that ends here
                // fails, since no error case has that number.
                QCOMPARE(int(error.errorCase()), errorCase);
                QVERIFY2(error.errorDescription().startsWith(description), qPrintable(error.errorDescription()));
            }
            if (mode == "sleep_past_timeout")
                QCOMPARE(error.underlying()->code, EAGAIN);
        } catch (const MLDecodingError& error) {
            // The counterpart: a decoder error is right only in the rows that ask for one.
            QCOMPARE(errorCase, -1);
            QVERIFY2(error.localizedDescription().contains(description),
                     qPrintable(error.localizedDescription()));
        }
        // Nothing is retried once a request was sent.
        QCOMPARE(starts().size(), 1);
    }

    // Replies that are odd but must be taken: the supervisor does not insist on a true final flag
    // or on its own request id, and it ignores what follows the first line.
    void acceptedReplies_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("final false") << QByteArray("final_false");
        QTest::newRow("another request id") << QByteArray("other_id");
        QTest::newRow("bytes after the line") << QByteArray("extra_bytes");
    }

    void acceptedReplies()
    {
        QFETCH(QByteArray, mode);
        setMode(mode);
        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options());
        supervisor.ensureRunning();
        MLModelStatusRequest request{QStringLiteral("whisper-small-en-q5_1")};
        const auto status =
            supervisor.sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"), request, 10);
        // The echoed model id shows that the payload was really decoded and not replaced by
        // defaults.
        QCOMPARE(status.model_id, QStringLiteral("whisper-small-en-q5_1"));
        QVERIFY(!status.usablePath());
    }

    // Another program that took the socket's name from our running process is sent nothing, and
    // the error says so, apart from a cancelled request's: the log and the user's message name
    // the cause that happened.
    void anotherListenerAndACancellationFailApart()
    {
        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options());
        supervisor.ensureRunning();
        QVERIFY(supervisor.heldProcessID() > 0);
        const QString socket = m_container + QStringLiteral("/ml.sock");
        QTRY_VERIFY(MLSupervisor::isSocketAlive(socket));
        // Bound beside it and moved over its name, as a program that takes the name would.
        const QString beside = m_container + QStringLiteral("/.other");
        // Non-blocking, so that the accept loop at the end stops when the queue is empty.
        // Close-on-exec, so that a child started meanwhile does not keep this listener open.
        platform::UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, QFile::encodeName(beside).constData());
        QVERIFY(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        // Nobody accepts while the requests run. The kernel completes connects into this backlog,
        // where they wait for the loop at the end of the case.
        QVERIFY(::listen(other.get(), 8) == 0);
        // rename replaces the name in one step. The supervisor's process still runs and still has
        // its socket, but the path now leads to the other one.
        QVERIFY(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(socket).constData()) == 0);

        // Sends one ping and returns its error as a value, so that two failures can be held side
        // by side. An empty result means that the request was answered.
        const auto failure = [&](MLCancellation* cancel) -> std::optional<MLSupervisorError> {
            try {
                supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10, 1,
                                                       cancel);
            } catch (const MLSupervisorError& error) {
                return error;
            }
            return std::nullopt;
        };
        const std::optional<MLSupervisorError> foreign = failure(nullptr);
        MLCancellation cancel;
        // Cancelled before the request begins, while the foreign listener is still in place. The
        // cancellation must win, or both errors would read the same.
        cancel.cancel();
        const std::optional<MLSupervisorError> cancelled = failure(&cancel);
        QVERIFY(foreign && cancelled);
        QCOMPARE(foreign->errorDescription(),
                 QStringLiteral("ML socket connect failed: another process listens on the socket"));
        QVERIFY(!foreign->isCancelled());
        QCOMPARE(cancelled->errorDescription(), QStringLiteral("ML request cancelled"));
        QVERIFY(cancelled->isCancelled());
        QVERIFY(foreign->underlying() && cancelled->underlying());
        // Code that looks only at the number, and not at the text, can tell the two apart as well.
        QVERIFY(foreign->underlying()->code != cancelled->underlying()->code);
        // Dialled, never written to.
        for (;;) {
            platform::UniqueFd dialled(
                ::accept4(other.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!dialled.isValid())
                break;
            char byte;
            // Zero means that the peer closed without sending anything. A written byte would give
            // 1, and a connection still open would give -1.
            QCOMPARE(::recv(dialled.get(), &byte, 1, MSG_DONTWAIT), ssize_t(0));
        }
    }

    void writeToClosedConnectionFailsWithoutSignal()
    {
        setMode("close_before_read");
        MLSupervisor supervisor(MLSupervisor::Binary::llama, options());
        supervisor.ensureRunning();
        MLGenerateRequest request;
        // Eight mebibytes are far more than a socket buffer takes, so the write cannot finish
        // unnoticed before the other side closes.
        request.prompt = QString(8 * 1024 * 1024, u'a');
        try {
            // A write to a closed socket raises SIGPIPE by default, which would end the whole test
            // program. Reaching the handler below is itself the proof that no signal came.
            supervisor.sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 5);
            QFAIL("written to a closed connection");
        } catch (const MLSupervisorError& error) {
            // Either the write meets the closed connection or the read finds it closed.
            QVERIFY(error.errorCase() == MLSupervisorError::Case::rpcEncodeFailed ||
                    error.errorCase() == MLSupervisorError::Case::rpcDecodeFailed);
            if (error.errorCase() == MLSupervisorError::Case::rpcEncodeFailed)
                QVERIFY(error.underlying()->code == EPIPE || error.underlying()->code == ECONNRESET);
        }
    }

    void missingOrNotExecutableBinary()
    {
        QFile::remove(m_bin + QStringLiteral("/kestrelon-ml"));
        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options());
        // An empty result, not a path to a file that does not exist. The file is looked up at each
        // call, as the second part shows by using the same supervisor again.
        QVERIFY(!supervisor.bundledBinaryURL());
        try {
            supervisor.ensureRunning();
            QFAIL("started without an executable");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorCase(), MLSupervisorError::Case::binaryMissing);
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("ML binary missing — run a Release build to bundle it"));
        }
        // init() put a link here and it was removed above, so this creates a new empty file and
        // does not write through to the fake program.
        QFile plain(m_bin + QStringLiteral("/kestrelon-ml"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Readable and writable but not executable: the file's mere existence must not be enough
        // for a launch.
        QFile::setPermissions(plain.fileName(), QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(!supervisor.bundledBinaryURL());
        QVERIFY_THROWS_EXCEPTION(MLSupervisorError, supervisor.ensureRunning());
    }

    void noContainerAndSocketPathLimits()
    {
        MLSupervisor::Options o = options();
        // An empty optional means that no container is available, so there is no path to connect
        // to and the request has to fail with a message of its own.
        o.container = [] { return std::optional<QString>(); };
        MLSupervisor none(MLSupervisor::Binary::whisper, o);
        try {
            none.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 1);
            QFAIL("sent without a container");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("ML socket connect failed: no app group container"));
        }

        // The longest path that fits works; one byte more is refused before connecting.
        const qsizetype limit = platform::maxSocketPathBytes;
        const QString base = m_dir->path() + QStringLiteral("/");
        const QString fileName = QStringLiteral("/ml.sock");
        // What is left for the folder's name. With a limit of 107 bytes and a base of 30,
        // "/ml.sock" takes 8 and 69 remain; 30 + 69 + 8 is 107 again. The filler is ASCII, so
        // characters and bytes agree.
        const qsizetype room = limit - base.toUtf8().size() - fileName.size();
        // A long temporary path could use up the room. The case then fails here with a clear cause
        // instead of building a name of no length.
        QVERIFY(room > 2);
        const QString fits = base + QString(room, u'd');
        const QString tooLong = base + QString(room + 1, u'd');
        QDir().mkpath(fits);
        QDir().mkpath(tooLong);
        // The fake has to listen in the folder the supervisor connects to, so the environment
        // follows the container option.
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(fits));
        o.container = [fits] { return std::optional<QString>(fits); };
        MLSupervisor fitting(MLSupervisor::Binary::whisper, o);
        // Confirms the arithmetic before anything starts: the path is exactly as long as allowed,
        // not merely short enough.
        QCOMPARE(fitting.socketPath()->toUtf8().size(), limit);
        fitting.ensureRunning();
        QVERIFY(fitting.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid > 0);

        o.container = [tooLong] { return std::optional<QString>(tooLong); };
        MLSupervisor longer(MLSupervisor::Binary::whisper, o);
        // A path that does not fit is reported as not alive; the probe must not cut it short and
        // dial some other name.
        QVERIFY(!MLSupervisor::isSocketAlive(*longer.socketPath()));
        try {
            longer.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 1);
            QFAIL("connected through a path that does not fit");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("ML socket connect failed: socket path too long"));
        }
    }

    void concurrentRequests()
    {
        MLSupervisor supervisor(MLSupervisor::Binary::llama, options());
        // Declared after the supervisor and so destroyed before it. Futures from std::async wait
        // for their threads on destruction, so even after a failed check no thread still uses a
        // supervisor that is gone.
        std::vector<std::future<qint64>> pings;
        for (int i = 0; i < 3; ++i)
            pings.push_back(std::async(std::launch::async, [&] {
                // All three may find no process at the same moment. One of them launches it and
                // the others must end up with that same child, as the pids and the single start
                // show.
                supervisor.ensureRunning();
                return supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10)
                    .pid;
            }));
        for (auto& ping : pings) {
            const qint64 pid = ping.get();
            QCOMPARE(pid, supervisor.heldProcessID());
        }
        QCOMPARE(starts().size(), 1);
    }

    void exitedProcessIsStartedAgainOnDemand()
    {
        platform::ManualClock clock;
        MLSupervisor supervisor(MLSupervisor::Binary::whisper, options(&clock));
        driveClock(clock, [&] { supervisor.ensureRunning(); });
        const qint64 first = supervisor.heldProcessID();
        ::kill(pid_t(first), SIGKILL);
        // The supervisor has to have noticed the death first, or it would still count the old
        // process as running.
        QTRY_COMPARE(supervisor.heldProcessID(), 0);
        // The socket file stays behind; the next request meets no listener and starts a new one
        // once the back-off has passed.
        clock.advance(3100ms);
        driveClock(clock, [&] { supervisor.ensureRunning(); });
        // A different pid shows that this is a new process and not the old number still held.
        QVERIFY(supervisor.heldProcessID() > 0 && supervisor.heldProcessID() != first);
        QVERIFY(supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid > 0);
    }

private:
    // A language supervisor on the fake with stops of its own, whose requests come after the
    // restart back-off of the crash before, and the "killed by" lines it logs.
    struct CrashRig
    {
        // The rig borrows the options and the clock driving of the test, so it must not outlive
        // it.
        MLSupervisorTest& test;
        platform::ManualClock clock;
        // A record of its own, so crashes counted in one case cannot stop a model in another.
        LocalModelStops stops;
        std::unique_ptr<MLSupervisor> supervisor;
        QStringList logged;
        // Guards the list above: the sink is called on the thread that logs, while the test reads
        // the list from its own.
        std::mutex loggedMutex;
        platform::Logger::Sink previousSink;

        explicit CrashRig(MLSupervisorTest& t) : test(t)
        {
            // The sink is in place before the supervisor exists, so its first lines are caught as
            // well. It holds a pointer to this rig, which therefore has to stay where it is.
            previousSink = platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
                std::lock_guard lock(loggedMutex);
                logged << entry.message;
            });
            MLSupervisor::Options o = test.options(&clock);
            o.stops = &stops;
            supervisor = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, o);
        }
        ~CrashRig()
        {
            // The supervisor goes first, while the sink, the list and the mutex still exist. Left
            // to the members' own order, the mutex and the list would be destroyed before it, and
            // a line logged at its end would touch them.
            supervisor.reset();
            platform::Logger::setTestSink(previousSink);
            // init() does not reset these three, so without this the next case's processes would
            // still crash or hold requests.
            qunsetenv("KESTRELON_FAKE_ML_CRASH_MODELS");
            qunsetenv("KESTRELON_FAKE_ML_HOLD_KINDS");
            qunsetenv("KESTRELON_FAKE_ML_HOLD_UNTIL");
        }
        // Counts the logged messages that contain the text so far. Callers compare the count
        // before and after an event.
        int lines(const QString& text)
        {
            std::lock_guard lock(loggedMutex);
            return int(logged.filter(text).size());
        }
        int killedLines() { return lines(QStringLiteral("[kestrelon-ml-llama] process killed by ")); }
        // The generated text, or the error's description.
        QString generate(const QString& model)
        {
            MLGenerateRequest request;
            request.model_path = model;
            // Each request first steps past the back-off, so a process that died a moment ago can
            // be replaced at once and a refusal has to come from something else.
            clock.advance(MLSupervisor::restartBackoff + 100ms);
            return test.driveClock(clock, [&]() -> QString {
                // Success and failure both come back as text, so a case can compare the outcome
                // directly: "ok" from the fake, or the start of an error message.
                try {
                    supervisor->ensureRunning();
                    return supervisor
                        ->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 10)
                        .text;
                } catch (const MLSupervisorError& error) {
                    return error.errorDescription();
                }
            });
        }
        // A request that kills the process, seen to the logged death.
        void crash(const QString& model)
        {
            // Noted before the request, since earlier crashes have left lines of their own in the
            // log.
            const int killed = killedLines();
            const QString reply = generate(model);
            // The connection ends without a full reply when the process dies. A request refused
            // beforehand would carry another text, so this also shows that the model reached the
            // process.
            QVERIFY2(reply.contains(QStringLiteral("EOF")), qPrintable(reply));
            // The broken connection and the death are noticed separately. Waiting for the logged
            // death keeps the next request from coming before this crash is counted.
            QTRY_COMPARE(killedLines(), killed + 1);
        }
    };

    QString writeModel(const QString& name, const QByteArray& content)
    {
        return writeTestFile(m_dir->path() + u'/' + name, content);
    }

private slots:
    // A process that dies of a signal is logged with the signal's name. After three crashes in a
    // row on one model that model is no longer given to the process, until the model file or the
    // program changes; other models are served meanwhile.
    void aModelThatKeepsKillingTheProcessIsStopped()
    {
        const QString crashing = writeModel(QStringLiteral("crashing.gguf"), "model");
        const QString healthy = writeModel(QStringLiteral("healthy.gguf"), "model");
        qputenv("KESTRELON_FAKE_ML_CRASH_MODELS", QFile::encodeName(crashing));
        CrashRig rig(*this);
        const auto crashThreeTimes = [&] {
            // A failed check inside crash() returns only from crash(), so the loop looks at the
            // test's state itself. Cases that call the helper have to look again afterwards.
            for (int crash = 1; crash <= 3 && !QTest::currentTestFailed(); ++crash)
                rig.crash(crashing);
        };

        crashThreeTimes();
        if (QTest::currentTestFailed())
            return;
        // A death by signal must not be logged as an ordinary exit with a status as well.
        QCOMPARE(rig.lines(QStringLiteral("process exited (status")), 0);
        // Counted after the third crash, so that the two refusals below can be shown to have sent
        // nothing.
        const qsizetype sent = requests().size();
        const QString refused = rig.generate(crashing);
        QVERIFY2(refused.startsWith(QStringLiteral("ML binary stopped for this model: kestrelon-ml-llama was "
                                                   "killed by SIGILL 3 times in a row on this model")),
                 qPrintable(refused));
        QVERIFY(refused.endsWith(QStringLiteral("or kestrelon restarts")));
        QVERIFY(rig.generate(crashing).startsWith(QStringLiteral("ML binary stopped for this model: ")));
        QCOMPARE(requests().size(), sent); // never reached a process
        QVERIFY(rig.stops.stopFor(crashing).has_value());
        // The stop belongs to the model and not to the program: a process is started for the other
        // model and answers.
        QCOMPARE(rig.generate(healthy), QStringLiteral("ok"));
        QVERIFY(alive(rig.supervisor->heldProcessID()));

        // A new model file at the same path is given its chance.
        QVERIFY(!writeModel(QStringLiteral("crashing.gguf"), "model v2").isEmpty());
        // The stop is lifted as soon as the file at that path differs, before any request is made;
        // here the content has grown from 5 bytes to 8.
        QVERIFY(!rig.stops.stopFor(crashing));
        // Three more crashes are needed to stop it again, so the count began anew with the new
        // file.
        crashThreeTimes();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(rig.generate(crashing).startsWith(QStringLiteral("ML binary stopped for this model: ")));

        // So is a new build of the program.
        QVERIFY(QFile::remove(m_bin + QStringLiteral("/kestrelon-ml-llama")));
        QVERIFY(QFile::copy(QStringLiteral(FAKE_ML), m_bin + QStringLiteral("/kestrelon-ml-llama")));
        // This passes only if the request got through and killed the process; a model still
        // stopped would give the refusal text, which has no EOF in it.
        rig.crash(crashing);
    }

    // Crashes count in a row: an answered request on the model starts the count again.
    void anAnsweredRequestStartsTheCountAgain()
    {
        // Two crashes, one answer, then two crashes more. Without a new count that would make four
        // and the model would be stopped; with it the count stands at two, below the limit of
        // three.
        const QString crashing = writeModel(QStringLiteral("sometimes.gguf"), "model");
        qputenv("KESTRELON_FAKE_ML_CRASH_MODELS", QFile::encodeName(crashing));
        CrashRig rig(*this);
        rig.crash(crashing);
        rig.crash(crashing);
        // The next process serves the model.
        qunsetenv("KESTRELON_FAKE_ML_CRASH_MODELS");
        QCOMPARE(rig.generate(crashing), QStringLiteral("ok"));
        // And the one after it crashes on it again (this process is ended first: its end charges nothing).
        qputenv("KESTRELON_FAKE_ML_CRASH_MODELS", QFile::encodeName(crashing));
        // The serving process was started without the crash setting and would go on answering. It
        // has to end before the changed environment can take effect in a new one.
        const qint64 serving = rig.supervisor->heldProcessID();
        QVERIFY(serving > 0);
        const int killed = rig.killedLines();
        QCOMPARE(::kill(pid_t(serving), SIGKILL), 0);
        QTRY_COMPARE(rig.killedLines(), killed + 1);
        rig.crash(crashing);
        rig.crash(crashing);
        // Two in a row since the answer. The request below is the third, and it still reaches the
        // process because the limit is met only by its own crash.
        QVERIFY(!rig.stops.stopFor(crashing));
        QVERIFY(rig.generate(crashing).contains(QStringLiteral("EOF"))); // still given to the process
    }

    // A process that dies while our request only waits for its turn (another program's work being
    // served, a kill from outside) charges nothing to our request's model: only the request the
    // process marked as being served can have killed it.
    void aDeathWhileOurRequestWaitsChargesNothing()
    {
        const QString model = writeModel(QStringLiteral("waiting.gguf"), "model");
        qputenv("KESTRELON_FAKE_ML_HOLD_KINDS", "generate");
        // The fake waits for a file that this case never creates, so the request stays held until
        // the process is killed.
        qputenv("KESTRELON_FAKE_ML_HOLD_UNTIL", QFile::encodeName(m_dir->path() + QStringLiteral("/never")));
        CrashRig rig(*this);
        // One death more than the limit. If waiting requests were charged, the model would be
        // stopped before the last round and its request would never reach a process.
        for (int death = 1; death <= LocalModelStops::crashLimit + 1; ++death) {
            const qsizetype sent = requests().size();
            const int killed = rig.killedLines();
            // generate() blocks until the reply or the end of the connection, so it runs beside
            // the test thread, which has to do the killing.
            auto waiting = std::async(std::launch::async, [&] { return rig.generate(model); });
            // The request must have arrived before the kill; otherwise the process would die with
            // no request of ours in it and the round would prove nothing.
            QTRY_VERIFY(requests().size() > sent); // the process holds it, unserved
            const qint64 pid = rig.supervisor->heldProcessID();
            QVERIFY(pid > 0);
            QCOMPARE(::kill(pid_t(pid), SIGKILL), 0); // as the out-of-memory killer would
            QVERIFY(waiting.get().contains(QStringLiteral("EOF")));
            QTRY_COMPARE(rig.killedLines(), killed + 1);
        }
        QVERIFY(!rig.stops.stopFor(model));
        // Nor may the log speak of a series of crashes, which would name a cause that did not
        // happen.
        QCOMPARE(rig.lines(QStringLiteral("in a row")), 0);
        qunsetenv("KESTRELON_FAKE_ML_HOLD_KINDS");
        // The last process was killed in the loop, so this request starts a new one without the
        // hold, and the model is served as if nothing had happened.
        QCOMPARE(rig.generate(model), QStringLiteral("ok"));
    }

    // Stops every queue of the process: keep it the last case.
    void aWaiterIsReleasedWhenTheProcessEnds()
    {
        // The readiness poll and deadline run on the supervisor's queue; at the process's end that
        // queue stops first, and a caller still waiting (a transcription queue draining its last
        // window) must not hold the end up for ever.
        setMode("socket_never");
        platform::ManualClock clock; // never advanced: only the queue's end can release the waiter
        // On the heap, because the detached thread below uses it. If a check fails, the case
        // returns without deleting it, and the thread does not find it destroyed under its feet.
        auto* supervisor = new MLSupervisor(MLSupervisor::Binary::whisper, options(&clock));
        // Shared with the thread, so the flag stays valid even if the test function returns first.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        // A detached thread and not std::async: the destructor of such a future would wait for a
        // caller that is never released, and a failure would hang the run instead of being
        // reported.
        std::thread([supervisor, returned] {
            try {
                supervisor->ensureRunning();
            } catch (...) {
            }
            returned->store(true);
        }).detach();
        // A held pid shows that the thread has got past the launch.
        QTRY_VERIFY(supervisor->heldProcessID() > 0);
        QTest::qWait(200);
        // The manual clock has not moved, so after 200 ms of real time the caller must still be
        // waiting. Otherwise its return below would say nothing about the queue.
        QVERIFY(!returned->load());
        platform::SerialQueue::stopAll();
        QTRY_VERIFY_WITH_TIMEOUT(returned->load(), 5000);
        // Only now, once the flag shows that the thread has left ensureRunning and will not touch
        // the supervisor again.
        delete supervisor;
    }
};

// Runs the cases under a core application, with an event loop but no display. Qt Test calls them
// in the order they are declared, which is what keeps the case that stops the queues last.
QTEST_GUILESS_MAIN(MLSupervisorTest)
#include "tst_ml_supervisor.moc"
