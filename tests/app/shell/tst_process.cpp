#include "camera-device/CameraDeviceClient.h"
#include "ipc/Server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

// A window the window manager manages, as every EWMH window manager tells it.
struct DesktopWindow
{
    qint64 pid = 0;
    QString title;
};

// The session desktop's managed windows, lowest first (_NET_CLIENT_LIST_STACKING).
std::vector<DesktopWindow> desktopStacking()
{
    std::vector<DesktopWindow> found;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto disconnect = qScopeGuard([c] { xcb_disconnect(c); });
    if (xcb_connection_has_error(c))
        return found;
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    const auto property = [c](xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 4096), nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    };
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const QByteArray list = property(root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    for (qsizetype i = 0; i + 4 <= list.size(); i += 4) {
        xcb_window_t window;
        std::memcpy(&window, list.constData() + i, 4);
        const QByteArray pid = property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        quint32 number = 0;
        if (pid.size() == 4)
            std::memcpy(&number, pid.constData(), 4);
        found.push_back(
            {qint64(number), QString::fromLatin1(property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))});
    }
    return found;
}

// Where the window of the process titled so stands in the stacking; -1 when it is not there.
int stackedAt(const std::vector<DesktopWindow>& stacking, qint64 pid, const QString& title)
{
    for (int i = 0; i < int(stacking.size()); ++i)
        if (stacking[i].pid == pid && stacking[i].title == title)
            return i;
    return -1;
}

} // namespace

// Real kestrelon processes in a private home; run offscreen and on the session's desktop.
class ProcessTest : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::vector<std::unique_ptr<QProcess>> m_processes;

    static QString coreFolder()
    {
        const QString folder = QDir::current().filePath(QStringLiteral("kestrelon-cores"));
        QDir().mkpath(folder);
        return folder;
    }

    QString runtimeFolder() const { return m_home->filePath(QStringLiteral("runtime/kestrelon")); }
    QString socketPath() const { return runtimeFolder() + QStringLiteral("/app.sock"); }
    QString tokenPath() const
    {
        return m_home->filePath(
            QStringLiteral(".local/share/group-containers/QX4TMW7RZ2.com.kestrelon.app/agent-token"));
    }

    // Without a runtime folder, as a launch from a shell or a scheduler may come: the fallback
    // under a private TMPDIR.
    QProcessEnvironment environment(bool withRuntimeFolder = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!withRuntimeFolder) {
            env = environment();
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            env.insert(QStringLiteral("TMPDIR"), m_home->filePath(QStringLiteral("tmp")));
            return env;
        }
        env.insert(QStringLiteral("HOME"), m_home->path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral(".config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral(".local/share")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_home->filePath(QStringLiteral(".local/state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("KESTRELON_CAMERA_SOURCE"), QStringLiteral("synthetic"));
        return env;
    }

    QString supervisorProgram() const
    {
        return QFileInfo(QStringLiteral(KESTRELON_EXECUTABLE)).absolutePath() +
               QStringLiteral("/../libexec/kestrelon/kestrelon-extension-supervisor");
    }

    // The camera service the application activated outlives it by design; the account ends it.
    bool stopCameraService(bool withRuntimeFolder = true)
    {
        QProcess stop;
        stop.setProcessEnvironment(environment(withRuntimeFolder));
        stop.start(supervisorProgram(),
                   {QStringLiteral("--stop"), QStringLiteral("com.kestrelon.app.cameraextension")});
        return stop.waitForFinished(15000) && stop.exitCode() == 0;
    }

    QProcess* launch(const QStringList& arguments = {},
                     const QString& program = QStringLiteral(KESTRELON_EXECUTABLE))
    {
        return launchIn(environment(), arguments, program);
    }

    QProcess* launchIn(const QProcessEnvironment& env, const QStringList& arguments = {},
                       const QString& program = QStringLiteral(KESTRELON_EXECUTABLE),
                       const std::function<void()>& inChild = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        if (inChild)
            process->setChildProcessModifier(inChild);
        // A crash at quit is rare and timing-bound: keep its core beside the test's output.
        process->setWorkingDirectory(coreFolder());
        process->start(program, arguments);
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // Bounded for a busy machine, where a launch can take many seconds to say its first line.
    static bool waitFor(const std::function<bool()>& condition, int milliseconds = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > milliseconds)
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    // Starts the running instance and waits until it accepts hand-overs.
    QProcess* launchRunningInstance()
    {
        QProcess* first = launch();
        if (!first->waitForStarted(10000) || !waitFor([&] { return QFile::exists(socketPath()); }))
            return nullptr;
        return first;
    }

private slots:
    void initTestCase()
    {
        rlimit core{};
        if (::getrlimit(RLIMIT_CORE, &core) == 0) {
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
        }
    }

    void init()
    {
        // Short: the camera's socket path must fit a socket address.
        m_home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kp-XXXXXX"));
        QVERIFY(m_home->isValid());
        QDir().mkpath(m_home->filePath(QStringLiteral("runtime")));
        QDir().mkpath(m_home->filePath(QStringLiteral("tmp")));
        QFile::setPermissions(m_home->filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void cleanup()
    {
        for (auto& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        m_processes.clear();
        QVERIFY(stopCameraService());
        if (QFileInfo::exists(m_home->filePath(QStringLiteral("tmp/kestrelon-runtime-%1").arg(::getuid()))))
            QVERIFY(stopCameraService(false));
        m_home.reset();
    }

    void startsPrintsBannerAndRuns()
    {
        if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("offscreen"))
            QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"),
                     "the desktop variant needs the session's X server");
        QProcess* first = launchRunningInstance();
        QVERIFY(first);
        QVERIFY(waitFor([&] { return first->bytesAvailable() > 0 || first->canReadLine(); }));
        QCOMPARE(first->readAllStandardOutput(), QByteArray("[Kestrelon] Starting\xe2\x80\xa6\n"));
        // Launching ran: the first launch registers the login item.
        QVERIFY(waitFor([&] {
            return QFile::exists(m_home->filePath(QStringLiteral(".config/autostart/kestrelon.desktop")));
        }));
        QCOMPARE(first->state(), QProcess::Running);

        // Shut-down on SIGTERM runs through the normal quit path.
        first->terminate();
        QVERIFY(first->waitForFinished(10000));
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(!QFile::exists(socketPath()));
    }

    // What the program takes on its command line: --help says it, anything it does not know is a
    // usage error; either way nothing starts (no login item, no camera, no hand-over socket).
    void theCommandLineIsReadBeforeAnythingStarts_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("error");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0
                                << "--open=WINDOW      open a window: settings, action-items"
                                << "";
        QTest::newRow("-h after a link")
            << QStringList{QStringLiteral("kestrelon://auth?token=t"), QStringLiteral("-h")} << 0
            << "kestrelon://LINK"
            << "";
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--verbose")} << 2 << ""
            << "kestrelon: unknown option '--verbose'\nusage: kestrelon [--open=WINDOW]";
        QTest::newRow("unknown window") << QStringList{QStringLiteral("--open=everything")} << 2 << ""
                                        << "kestrelon: unknown window 'everything'";
        QTest::newRow("Qt option without its value") << QStringList{QStringLiteral("-platform")} << 2 << ""
                                                     << "kestrelon: option '-platform' needs a value";
    }
    void theCommandLineIsReadBeforeAnythingStarts()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, output);
        QFETCH(QString, error);
        QProcess* app = launch(arguments);
        QVERIFY(app->waitForFinished(10000));
        QCOMPARE(app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app->exitCode(), status);
        const QString out = QString::fromUtf8(app->readAllStandardOutput());
        const QString err = QString::fromUtf8(app->readAllStandardError());
        QVERIFY2(output.isEmpty() ? out.isEmpty() : out.contains(output), qPrintable(out));
        QVERIFY2(error.isEmpty() ? err.isEmpty() : err.startsWith(error), qPrintable(err));
        QVERIFY(!QFile::exists(m_home->filePath(QStringLiteral(".config/autostart"))));
        QVERIFY(!QFile::exists(m_home->filePath(QStringLiteral(".config/kestrelon"))));
        QVERIFY(!QFile::exists(socketPath()));
    }

    // A fifo where the log file goes would stall the first line for good: the application starts
    // all the same, with the fifo kept aside and a new log file.
    void aFifoAtTheLogFileDoesNotStopTheLaunch()
    {
        const QString logs = m_home->filePath(QStringLiteral(".local/state/kestrelon/logs"));
        QVERIFY(QDir().mkpath(logs));
        const QByteArray fifo = QFile::encodeName(logs + QStringLiteral("/kestrelon.log"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        QProcess* app = launchRunningInstance();
        // Whatever happened, nothing stays blocked on the fifo when the test ends.
        const auto unblock = qScopeGuard([&] {
            const int fd = ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        });
        QVERIFY2(app, "the application did not start with a fifo at its log file");
        struct stat kept{};
        const QByteArray aside = QFile::encodeName(logs + QStringLiteral("/kestrelon.log.unreadable"));
        QVERIFY(waitFor([&] { return ::lstat(aside.constData(), &kept) == 0; }));
        QVERIFY(S_ISFIFO(kept.st_mode));
        QVERIFY(waitFor([&] { return QFileInfo(QString::fromLocal8Bit(fifo)).size() > 0; }));
        QVERIFY(QFileInfo(QString::fromLocal8Bit(fifo)).isFile());
        app->terminate();
        QVERIFY(app->waitForFinished(10000));
        QCOMPARE(app->exitCode(), 0);
    }

    // The application installed beside the stand-in language-model process (the rest as built):
    // where it starts its model processes from. Empty when it cannot be set up.
    QString installedWithStandInLanguageModel()
    {
        const QString prefix = m_home->filePath(QStringLiteral("prefix"));
        const QString built =
            QFileInfo(QStringLiteral(KESTRELON_EXECUTABLE)).absolutePath() + QStringLiteral("/..");
        const QString libexec = prefix + QStringLiteral("/libexec/kestrelon");
        if (!QDir().mkpath(prefix + QStringLiteral("/bin")) || !QDir().mkpath(libexec) ||
            !QDir().mkpath(prefix + QStringLiteral("/share")) ||
            !QFile::link(QDir(built).absoluteFilePath(QStringLiteral("share/kestrelon")),
                         prefix + QStringLiteral("/share/kestrelon")))
            return {};
        for (const QFileInfo& item :
             QDir(built + QStringLiteral("/libexec/kestrelon")).entryInfoList(QDir::Files)) {
            const QString source = item.fileName() == QLatin1String("kestrelon-ml-llama")
                                       ? QStringLiteral(FAKE_ML)
                                       : item.canonicalFilePath();
            if (!QFile::link(source, libexec + u'/' + item.fileName()))
                return {};
        }
        // Its own file, not a link: the application finds its installation from where it runs.
        const QString program = prefix + QStringLiteral("/bin/kestrelon");
        if (::link(QFile::encodeName(QStringLiteral(KESTRELON_EXECUTABLE)).constData(),
                   QFile::encodeName(program).constData()) != 0 &&
            !QFile::copy(QStringLiteral(KESTRELON_EXECUTABLE), program))
            return {};
        return program;
    }

    // Quit (the termination signal takes the application's own quit, as the tray's Quit does)
    // while a model request waits for its answer from a model process that is frozen (stopped, so
    // that it does not end with the application either): the request is cut off, and the
    // application ends with its teardown, not with a call still blocked past the grace at exit.
    void aQuitCutsOffTheModelRequestInFlight()
    {
        const QString program = installedWithStandInLanguageModel();
        QVERIFY2(!program.isEmpty(), "the application could not be installed beside the stand-in");
        const QString log = m_home->filePath(QStringLiteral("model-requests.log"));
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("KESTRELON_FAKE_ML_SOCKET_DIR"), runtimeFolder());
        env.insert(QStringLiteral("KESTRELON_FAKE_ML_LOG"), log);
        env.insert(QStringLiteral("KESTRELON_FAKE_ML_HOLD_KINDS"), QStringLiteral("model_status"));
        env.insert(QStringLiteral("KESTRELON_FAKE_ML_HOLD_UNTIL"), m_home->filePath(QStringLiteral("never")));
        // Settings asks the language model's status as it opens.
        QProcess* app = launchIn(env, {QStringLiteral("--open=settings")}, program);
        QVERIFY(app->waitForStarted(10000));
        QByteArray logged;
        QVERIFY2(waitFor([&] {
                     QFile file(log);
                     logged = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                     return logged.contains("\nmodel_status ");
                 }),
                 "no model request reached the language-model process");
        const pid_t model = pid_t(logged.mid(6, logged.indexOf(' ', 6) - 6).toLongLong()); // "start PID ..."
        QVERIFY(model > 0);
        const auto end = qScopeGuard([model] {
            ::kill(model, SIGKILL);
            ::kill(model, SIGCONT);
        });
        QCOMPARE(::kill(model, SIGSTOP), 0);
        app->terminate();
        QVERIFY(app->waitForFinished(30000));
        QCOMPARE(app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app->exitCode(), 0);
        const QByteArray said = app->readAllStandardError();
        QVERIFY2(!said.contains("still blocked at exit"), said.right(3000).constData());
    }

    // A logout right after login: told to quit at any moment of its first seconds, on a busy
    // machine, it always takes the orderly way out (no crash, no core dump).
    void quitsCleanlyAtAnyMomentOfItsLaunch()
    {
        std::atomic<bool> busy{true};
        std::vector<std::thread> load;
        for (int i = 0; i < 2; ++i)
            load.emplace_back([&busy] {
                unsigned spins = 0;
                while (busy.load(std::memory_order_relaxed))
                    spins = spins * 3 + 1;
                (void)spins;
            });
        const auto stopLoad = qScopeGuard([&] {
            busy = false;
            for (std::thread& thread : load)
                thread.join();
        });
        // One pass over the moments of the launch: a second pass over the same moments doubled the
        // test's time on a loaded machine and added no moment.
        for (int delay : {0, 10, 30, 60, 100, 130, 160, 200, 250, 300, 400, 500, 700, 1000, 1500, 2200, 3000}) {
            QProcess* app = launch();
            QVERIFY(app->waitForStarted(30000));
            QVERIFY(waitFor([&] { return app->bytesAvailable() > 0; })); // main() is running
            QTest::qWait(delay);
            app->terminate();
            QVERIFY(app->waitForFinished(30000));
            QVERIFY2(app->exitStatus() == QProcess::NormalExit && app->exitCode() == 0,
                     qPrintable(QStringLiteral("SIGTERM %1 ms into the launch: status %2, code %3 "
                                               "(a core, if the system keeps one, is in %5)\n%4")
                                    .arg(delay)
                                    .arg(app->exitStatus())
                                    .arg(app->exitCode())
                                    .arg(QString::fromUtf8(app->readAllStandardError().right(1500)))
                                    .arg(coreFolder())));
        }
    }

    // A clean account: launching activates the camera extension as the user's camera service; a
    // meeting application that opens the camera makes the status "activated, device visible,
    // frames flowing". Another program listening in the camera's folder is asked nothing on the
    // way (waiting for its answer held every look for the camera up).
    void cleanAccountActivatesTheCameraExtension_data()
    {
        QTest::addColumn<bool>("strangerInTheFolder");
        QTest::newRow("clean account") << false;
        QTest::newRow("another program listening beside the camera") << true;
    }
    void cleanAccountActivatesTheCameraExtension()
    {
        QFETCH(bool, strangerInTheFolder);
        const QString devices = runtimeFolder() + QStringLiteral("/cam");
        const QString strangerLog = m_home->filePath(QStringLiteral("stranger.log"));
        QProcess stranger;
        const auto stopStranger = qScopeGuard([&] {
            stranger.kill();
            stranger.waitForFinished(5000);
        });
        if (strangerInTheFolder) {
            // The stand-in model process, named to listen at a camera's kind of name, first in the folder.
            const QString program = m_home->filePath(QStringLiteral("kestrelon-0000000"));
            QVERIFY(QFile::link(QStringLiteral(FAKE_ML), program));
            QVERIFY(QDir().mkpath(devices));
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("KESTRELON_FAKE_ML_SOCKET_DIR"), devices);
            env.insert(QStringLiteral("KESTRELON_FAKE_ML_LOG"), strangerLog);
            stranger.setProcessEnvironment(env);
            stranger.start(program);
            QVERIFY(waitFor([&] { return QFile::exists(devices + QStringLiteral("/0000000.sock")); }, 10000));
        }
        QProcess* app = launchRunningInstance();
        QVERIFY(app);
        QVERIFY(waitFor([&] { return !platform::CameraDeviceClient::devices(devices).empty(); }, 15000));
        QVERIFY(QFile::exists(m_home->filePath(
            QStringLiteral(".config/kestrelon/system-extensions/com.kestrelon.app.cameraextension.json"))));
        QVERIFY(QFile::exists(
            m_home->filePath(QStringLiteral(".config/autostart/com.kestrelon.app.cameraextension.desktop"))));

        auto consumer = platform::CameraDeviceClient::connect(
            platform::CameraDeviceClient::devices(devices)[0].socketPath);
        QVERIFY(consumer && consumer->startStream());
        QVERIFY(consumer->nextFrame(std::chrono::seconds(5)).has_value());
        QByteArray log;
        QVERIFY(waitFor(
            [&] {
                log += app->readAllStandardError();
                return log.contains("→ activated(installedVersion: \"" KESTRELON_BUILD_NUMBER
                                    "\", deviceVisible: true, framesFlowing: true)");
            },
            15000));
        QVERIFY(log.contains("State: unknown → notInstalled"));
        QVERIFY(log.contains(
            "Submitting deactivation request for legacy extension com.qorb.Harrowgate.CameraExtension"));
        QVERIFY(waitFor(
            [&] {
                log += app->readAllStandardError();
                return log.contains("publishDeskMode: enabled=0");
            },
            15000));
        if (strangerInTheFolder) {
            QFile file(strangerLog);
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (const QByteArray& line : file.readAll().split('\n'))
                QVERIFY2(line.isEmpty() || line.startsWith("start ") || line == " - {}", line.constData());
        }

        // The camera stays for other applications when Kestrelon quits.
        app->terminate();
        QVERIFY(app->waitForFinished(10000));
        QVERIFY(!platform::CameraDeviceClient::devices(devices).empty());
    }

    void secondInstanceExitsAndHandsOverItsURL()
    {
        QProcess* first = launchRunningInstance();
        QVERIFY(first);

        QProcess* second = launch();
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(second->readAllStandardOutput(), QByteArray("[Kestrelon] Starting\xe2\x80\xa6\n"));
        QVERIFY(second->readAllStandardError().contains(
            "single-instance guard: 1 other Kestrelon instance(s) running \xe2\x80\x94 exiting"));
        QCOMPARE(first->state(), QProcess::Running);

        const QByteArray token("kst_9f8e7d6c5b4a-_.~+/=");
        QProcess* third = launch(
            {QStringLiteral("kestrelon://auth?token=") + QString::fromLatin1(token.toPercentEncoding())});
        QVERIFY(third->waitForFinished(10000));
        QCOMPARE(third->exitCode(), 0);
        QVERIFY(waitFor([&] { return QFile::exists(tokenPath()); }));
        QFile file(tokenPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), token + '\n');
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                       QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        QCOMPARE(first->state(), QProcess::Running);

        first->terminate();
        QVERIFY(first->waitForFinished(10000));
        const QByteArray log = first->readAllStandardError() + third->readAllStandardError();
        QVERIFY(log.contains("Received token via kestrelon://auth (len=" + QByteArray::number(token.size()) +
                             ")"));
        QVERIFY(!log.contains("kst_9f8e7d6c5b4a"));
    }

    void aLinkThatStartsTheApplicationIsHandledByIt()
    {
        QProcess* first = launch({QStringLiteral("kestrelon://auth?token=cold-start")});
        QVERIFY(waitFor([&] { return QFile::exists(tokenPath()); }));
        QFile token(tokenPath());
        QVERIFY(token.open(QIODevice::ReadOnly));
        QCOMPARE(token.readAll(), QByteArray("cold-start\n"));
        QCOMPARE(first->state(), QProcess::Running);
    }

    void simultaneousLaunchesLeaveExactlyOneRunning()
    {
        std::vector<QProcess*> launched;
        for (int i = 0; i < 4; ++i)
            launched.push_back(launch());
        auto runningCount = [&] {
            return std::count_if(launched.begin(), launched.end(),
                                 [](QProcess* p) { return p->state() != QProcess::NotRunning; });
        };
        QVERIFY(waitFor([&] { return runningCount() <= 1 && QFile::exists(socketPath()); }));
        QCOMPARE(runningCount(), 1);
        for (QProcess* p : launched)
            if (p->state() == QProcess::NotRunning)
                QCOMPARE(p->exitCode(), 0);
    }

    // The lock's folder or file deleted (or the lock file replaced) while an instance runs, its
    // hand-over socket deleted too: later launches, several at once, still find the running
    // instance (by its hand-over socket, else by its agent socket) and hand over to it once it
    // has made its socket again; none runs as a second instance. Stopped, the instance cannot make
    // its socket again before the launches find its lock held and only its agent socket answering.
    // With its agent socket deleted as well, it makes that one again too, and the launches that
    // find nothing else of it while it is stopped know it by that.
    void aLockLostWhileRunningStillLeavesOneInstance_data()
    {
        QTest::addColumn<QString>("loss");
        QTest::newRow("lock folder deleted") << "folder";
        QTest::newRow("lock file replaced") << "replaced";
        QTest::newRow("lock deleted") << "lock";
        QTest::newRow("lock and app.sock deleted") << "lock and socket";
        QTest::newRow("app.sock deleted while the instance is stopped") << "socket while stopped";
        QTest::newRow("lock, app.sock and agent.sock deleted") << "all three";
    }
    void aLockLostWhileRunningStillLeavesOneInstance()
    {
        QFETCH(QString, loss);
        QProcess* first = launchRunningInstance();
        QVERIFY(first);
        const QDir lockFolder(m_home->filePath(QStringLiteral(".local/state/kestrelon")));
        QVERIFY(
            waitFor([&] { return !lockFolder.entryList({QStringLiteral("instance-*.lock")}).isEmpty(); }));
        const QString agentSocket = QFileInfo(tokenPath()).absolutePath() + QStringLiteral("/kestrelon-agent.sock");
        QVERIFY(waitFor([&] { return QFile::exists(agentSocket); }, 15000));
        const QString lock = lockFolder.filePath(lockFolder.entryList({QStringLiteral("instance-*.lock")}).first());
        if (loss == "folder") {
            QVERIFY(QDir(lockFolder).removeRecursively());
        } else if (loss == "replaced") {
            QFile replacement(lock + QStringLiteral(".new"));
            QVERIFY(replacement.open(QIODevice::WriteOnly));
            replacement.close();
            QVERIFY(::rename(QFile::encodeName(replacement.fileName()).constData(),
                             QFile::encodeName(lock).constData()) == 0);
        } else if (loss == "socket while stopped") {
            QVERIFY(::kill(pid_t(first->processId()), SIGSTOP) == 0);
            QVERIFY(QFile::remove(socketPath()));
        } else if (loss == "all three") {
            QVERIFY(QFile::remove(lock) && QFile::remove(socketPath()) && QFile::remove(agentSocket));
            QVERIFY2(waitFor(
                         [&] {
                             return QFile::exists(lock) && QFile::exists(socketPath()) &&
                                    platform::someoneListensOn(agentSocket);
                         },
                         10000),
                     "the instance did not make its lock, app.sock and agent.sock again");
            QVERIFY(::kill(pid_t(first->processId()), SIGSTOP) == 0);
            QVERIFY(QFile::remove(lock) && QFile::remove(socketPath()));
        } else {
            QVERIFY(QFile::remove(lock));
            if (loss == "lock and socket")
                QVERIFY(QFile::remove(socketPath()));
        }
        const auto resume = qScopeGuard([&] { ::kill(pid_t(first->processId()), SIGCONT); });

        std::vector<QProcess*> later;
        for (int i = 0; i < 3; ++i)
            later.push_back(launch({QStringLiteral("kestrelon://auth?token=after-the-lock-%1").arg(i)}));
        std::vector<QByteArray> said(later.size());
        const auto hasSaid = [&](size_t i, const char* what) {
            said[i] += later[i]->readAllStandardError();
            return said[i].contains(what);
        };
        if (loss == "socket while stopped" || loss == "all three") {
            QVERIFY(waitFor([&] {
                for (size_t i = 0; i < later.size(); ++i)
                    if (!hasSaid(i, "single-instance guard"))
                        return false;
                return true;
            }));
            ::kill(pid_t(first->processId()), SIGCONT);
        }
        for (size_t i = 0; i < later.size(); ++i) {
            if (!later[i]->waitForFinished(15000)) {
                hasSaid(i, "");
                qWarning().noquote() << "the later launch:\n" << said[i]
                                     << "\nthe running instance:\n" << first->readAllStandardError();
                QFAIL("a later launch did not end");
            }
            QCOMPARE(later[i]->exitCode(), 0);
            QVERIFY2(hasSaid(i, "other Kestrelon instance(s) running"), said[i].constData());
        }
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(waitFor([&] {
            QFile token(tokenPath());
            return token.open(QIODevice::ReadOnly) && token.readAll().startsWith("after-the-lock-");
        }));
        // Still one: the next launch hands over as well, and the first has its lock and socket back.
        QProcess* again = launch();
        QVERIFY(again->waitForFinished(15000));
        QCOMPARE(again->exitCode(), 0);
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(QFile::exists(socketPath()));
        QVERIFY(waitFor([&] {
            QFile file(lock);
            return file.open(QIODevice::ReadOnly) && file.readAll().endsWith(".sock\n");
        }));
    }

    // The lock of an instance that has ended can be held a moment longer: by a program it had
    // just started, until that program replaced itself, or by the instance still exiting. A launch
    // then (a quick relaunch) waits that moment out and runs, instead of handing its link to
    // nobody.
    void aLockHeldAMomentLongerThanItsInstanceLetsTheLaunchRun()
    {
        QProcess* first = launchRunningInstance();
        QVERIFY(first);
        const QDir lockFolder(m_home->filePath(QStringLiteral(".local/state/kestrelon")));
        QVERIFY(
            waitFor([&] { return !lockFolder.entryList({QStringLiteral("instance-*.lock")}).isEmpty(); }));
        const QString lock =
            lockFolder.filePath(lockFolder.entryList({QStringLiteral("instance-*.lock")}).first());
        first->terminate();
        QVERIFY(first->waitForFinished(30000));

        QProcess holder;
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("--exclusive"), lock, QStringLiteral("sleep"), QStringLiteral("1")});
        QVERIFY(holder.waitForStarted(10000));
        QVERIFY(waitFor([&] {
            const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0)
                ::close(fd);
            return held;
        }));
        QProcess* relaunched = launch({QStringLiteral("kestrelon://auth?token=after-a-quick-relaunch")});
        QVERIFY(holder.waitForFinished(30000));
        QVERIFY(waitFor([&] {
            QFile token(tokenPath());
            return token.open(QIODevice::ReadOnly) && token.readAll().startsWith("after-a-quick-relaunch");
        }));
        QCOMPARE(relaunched->state(), QProcess::Running);
        QVERIFY(!relaunched->readAllStandardError().contains("other Kestrelon instance(s) running"));
    }

    // What a desktop does with a kestrelon:// link: find the handler of its MIME type and run
    // its Exec line with %u replaced by the link.
    void desktopEntryHandsTheLinkToTheRunningInstance()
    {
        QFile entryFile(QStringLiteral(KESTRELON_DESKTOP_ENTRY));
        QVERIFY(entryFile.open(QIODevice::ReadOnly));
        QString exec;
        QStringList mimeTypes;
        for (const QByteArray& line : entryFile.readAll().split('\n')) {
            if (line.startsWith("[Desktop Action"))
                break; // the actions' own Exec lines follow the entry's
            if (line.startsWith("Exec="))
                exec = QString::fromUtf8(line.mid(5));
            else if (line.startsWith("MimeType="))
                mimeTypes = QString::fromUtf8(line.mid(9)).split(u';', Qt::SkipEmptyParts);
        }
        QVERIFY(mimeTypes.contains(QStringLiteral("x-scheme-handler/kestrelon")));
        QStringList command = QProcess::splitCommand(exec);
        QVERIFY(command.size() >= 2);
        QCOMPARE(command.count(QStringLiteral("%u")), 1);
        command.replaceInStrings(QStringLiteral("%u"),
                                 QStringLiteral("kestrelon://auth?token=from-desktop-entry"));

        QProcess* first = launchRunningInstance();
        QVERIFY(first);
        QProcess* handler = launch(command.mid(1), command.first());
        QVERIFY(handler->waitForFinished(10000));
        QCOMPARE(handler->exitCode(), 0);
        QVERIFY(waitFor([&] { return QFile::exists(tokenPath()); }));
        QFile token(tokenPath());
        QVERIFY(token.open(QIODevice::ReadOnly));
        QCOMPARE(token.readAll(), QByteArray("from-desktop-entry\n"));
    }

    void malformedHandOversLeaveTheRunningInstanceWorking()
    {
        QProcess* first = launchRunningInstance();
        QVERIFY(first);
        for (const QByteArray& junk :
             {QByteArray("not json\n"), QByteArray("{\"urls\":\"x\"}\n"), QByteArray(70000, 'x')}) {
            QLocalSocket socket;
            socket.connectToServer(socketPath());
            QVERIFY(socket.waitForConnected(5000));
            socket.write(junk);
            socket.waitForBytesWritten(5000);
            socket.waitForDisconnected(5000);
        }
        QCOMPARE(first->state(), QProcess::Running);
        QProcess* later = launch({QStringLiteral("kestrelon://auth?token=after-junk")});
        QVERIFY(later->waitForFinished(10000));
        QCOMPARE(later->exitCode(), 0);
        QVERIFY(waitFor([&] { return QFile::exists(tokenPath()); }));
    }

    // Under the usual limit of 1,024 descriptors, other programs of the user fill the hand-over
    // socket with idle and trickling connections: the application lives on, and answers each
    // hand-over (within 2 s on a quiet machine; the time and the dials it took are printed).
    void handOverSurvivesAFloodUnderTheUsualDescriptorLimit()
    {
        QProcess* first = launchIn(environment(), {}, QStringLiteral(KESTRELON_EXECUTABLE), [] {
            const rlimit usual{1024, 1024};
            ::setrlimit(RLIMIT_NOFILE, &usual);
        });
        QVERIFY(first->waitForStarted(10000));
        QVERIFY(waitFor([&] { return QFile::exists(socketPath()); }, 15000));

        std::vector<std::unique_ptr<QProcess>> flood;
        for (int i = 0; i < 10; ++i) {
            auto peer = std::make_unique<QProcess>();
            peer->start(QStringLiteral(SOCKET_FLOOD),
                        {socketPath(), QStringLiteral("150"),
                         i % 2 ? QStringLiteral("idle") : QStringLiteral("trickle-line")});
            flood.push_back(std::move(peer));
        }
        const auto stopFlood = qScopeGuard([&] {
            for (auto& peer : flood) {
                peer->kill();
                peer->waitForFinished(2000);
            }
        });
        for (auto& peer : flood)
            QVERIFY(peer->waitForReadyRead(20000) && peer->readAll().contains("ready"));
        QTest::qWait(2000); // what took the application down before took 4 to 12 s

        for (int handOver = 1; handOver <= 3; ++handOver) {
            QVERIFY2(first->state() == QProcess::Running, first->readAllStandardError().right(2000).constData());
            QElapsedTimer served;
            served.start();
            const auto left = [&] { return int(std::max<qint64>(1, 20000 - served.elapsed())); };
            // Dialled as a later launch dials: a full table makes room by closing the connection
            // that has waited longest, and one closed before a byte of an answer was not read
            // and goes again. A table that turned newcomers away would leave each dial unanswered
            // until the bound.
            int dials = 0;
            QByteArray answer;
            QString last;
            while (answer.isEmpty() && served.elapsed() < 20000) {
                ++dials;
                QLocalSocket socket;
                socket.connectToServer(socketPath());
                if (!socket.waitForConnected(left())) {
                    last = QStringLiteral("not connected: ") + socket.errorString();
                    continue;
                }
                socket.write("{\"urls\":[]}\n");
                while (!socket.canReadLine() && socket.waitForReadyRead(left())) {
                }
                if (socket.canReadLine()) {
                    answer = socket.readLine();
                } else if (socket.bytesAvailable() > 0 || socket.state() == QLocalSocket::ConnectedState) {
                    last = QStringLiteral("a part of an answer, or none in time");
                    break;
                } else {
                    last = QStringLiteral("closed unanswered");
                }
            }
            QVERIFY2(!answer.isEmpty(),
                     qPrintable(QStringLiteral("no answer after %1 ms and %2 dials; the last: %3")
                                    .arg(served.elapsed())
                                    .arg(dials)
                                    .arg(last)));
            QCOMPARE(answer, QByteArray("ok\n"));
            qInfo("hand-over %d answered in %lld ms, at dial %d", handOver, served.elapsed(), dials);
        }
        QProcess* later = launch({QStringLiteral("kestrelon://auth?token=through-the-flood")});
        QVERIFY2(later->waitForFinished(15000), later->readAllStandardError().right(3000).constData());
        QCOMPARE(later->exitCode(), 0);
        QVERIFY(waitFor([&] { return QFile::exists(tokenPath()); }));
        QCOMPARE(first->state(), QProcess::Running);
    }

    // One launch with a runtime folder and one without find the same lock: one application.
    void launchesWithAndWithoutARuntimeFolderShareOneInstance_data()
    {
        QTest::addColumn<bool>("firstHasRuntimeFolder");
        QTest::newRow("desktop first") << true;
        QTest::newRow("shell first") << false;
    }
    void launchesWithAndWithoutARuntimeFolderShareOneInstance()
    {
        QFETCH(bool, firstHasRuntimeFolder);
        QProcess* first = launchIn(environment(firstHasRuntimeFolder));
        QVERIFY(first->waitForStarted(10000));
        const QString lock = m_home->filePath(QStringLiteral(".local/state/kestrelon"));
        QVERIFY(waitFor([&] {
            const QStringList locks = QDir(lock).entryList({QStringLiteral("instance-*.lock")}, QDir::Files);
            if (locks.isEmpty())
                return false;
            QFile file(QDir(lock).filePath(locks.first()));
            return file.open(QIODevice::ReadOnly) && file.readAll().endsWith(".sock\n");
        }, 15000));

        QProcess* second = launchIn(environment(!firstHasRuntimeFolder),
                                    {QStringLiteral("kestrelon://auth?token=other-launch")});
        QVERIFY(second->waitForFinished(15000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(second->readAllStandardError().contains("other Kestrelon instance(s) running"));
        QVERIFY(waitFor([&] { return QFile::exists(tokenPath()); }));
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A launch while the running instance hangs, with its Set-up in front of other programs: the
    // box that says so stands in front of that Set-up.
    void aHungInstanceIsToldInFrontOfItsSetUp()
    {
        if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen"))
            QSKIP("a desktop matter");
        QProcess* first = launchRunningInstance();
        QVERIFY(first);
        const QString setUp = QStringLiteral("Set up kestrelon");
        QVERIFY2(waitFor([&] { return stackedAt(desktopStacking(), first->processId(), setUp) >= 0; }, 20000),
                 "Set-up did not open at the first launch");
        QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);
        const auto resume = qScopeGuard([first] { ::kill(pid_t(first->processId()), SIGCONT); });

        QProcess* second = launch();
        // Once the hand-over has waited its time.
        int box = -1;
        int under = -1;
        const bool inFront = waitFor(
            [&] {
                const std::vector<DesktopWindow> stacking = desktopStacking();
                box = stackedAt(stacking, second->processId(), QStringLiteral("Kestrelon"));
                under = stackedAt(stacking, first->processId(), setUp);
                return box >= 0 && box > under;
            },
            20000);
        QVERIFY2(inFront, qPrintable(box < 0 ? QStringLiteral("no box")
                                             : QStringLiteral("the box stands under Set-up")));
        QCOMPARE(second->state(), QProcess::Running);
        QVERIFY(second->readAllStandardError().contains("Could not hand the URLs to the running instance"));
    }

    // In a Wayland session with an X display (Xwayland) the program is an X11 client, where its
    // panels can stand above other windows; a platform the user chose is kept.
    void aWaylandSessionRunsOnX11UnlessThePlatformIsChosen_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("waylandTriedFirst");
        QTest::newRow("none chosen") << QString() << false;
        QTest::newRow("chosen by QT_QPA_PLATFORM") << QStringLiteral("wayland;xcb") << true;
    }
    void aWaylandSessionRunsOnX11UnlessThePlatformIsChosen()
    {
        QFETCH(QString, chosen);
        QFETCH(bool, waylandTriedFirst);
        if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen"))
            QSKIP("a desktop matter");
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-kestrelon-test"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!chosen.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), chosen);
        QProcess* app = launchIn(env);
        QVERIFY(app->waitForStarted(10000) && waitFor([&] { return QFile::exists(socketPath()); }, 20000));
        // On the X display: its Set-up is among the window manager's windows.
        QVERIFY(waitFor(
            [&] {
                return stackedAt(desktopStacking(), app->processId(), QStringLiteral("Set up kestrelon")) >=
                       0;
            },
            20000));
        app->terminate();
        QVERIFY(app->waitForFinished(10000));
        // Qt names the plugins it looks for and does not find (this machine has no Wayland plugin).
        QCOMPARE(app->readAllStandardError().contains("platform plugin \"wayland\""), waylandTriedFirst);
    }
};

QTEST_GUILESS_MAIN(ProcessTest)
#include "tst_process.moc"
