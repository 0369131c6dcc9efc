// System extensions as user services, with the real supervisor and the real camera extension:
// registration and autostart files, replacement, restart after a kill, stop and removal.
#include "LinkTarget.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Paths.h"
#include "services/SystemExtensions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

// Drives the system extension manager against real processes: a supervisor that keeps the camera
// extension running, and the camera device that extension offers. A test submits a request through
// submit(), which waits for the Recorder to note an answer, then checks the outcome from outside
// by way of the registration and autostart files, /proc and the list of camera devices. The whole
// run shares one temporary home, set in the environment before the first test, and cleanup() stops
// the service after each test. Checks with a timeout cover what happens some time after an answer;
// plain checks cover what must already hold when the answer arrives.
const QString kCamera = QStringLiteral("com.kestrelon.app.cameraextension");

// Records every answer; answers the replacement question as told.
class Recorder : public QObject, public SystemExtensionRequestDelegate
{
    Q_OBJECT
public:
    // Set by a test before it submits; it takes effect only if the manager asks about a
    // replacement.
    SystemExtensionReplacementAction action = SystemExtensionReplacementAction::replace;
    // Each pair holds the existing extension first, the replacement second.
    std::vector<std::pair<SystemExtensionProperties, SystemExtensionProperties>> questions;
    // One entry for every callback except the replacement question, which is kept apart in
    // questions. submit() waits for this list to grow.
    QStringList answers;
    std::vector<SystemExtensionProperties> found;
    // The code of the latest failure. It is not reset by a later success, so read it right after a
    // "failed".
    int errorCode = 0;

    SystemExtensionReplacementAction
    actionForReplacingExtension(const SystemExtensionRequest&, const SystemExtensionProperties& existing,
                                const SystemExtensionProperties& replacement) override
    {
        questions.emplace_back(existing, replacement);
        return action;
    }
    void requestNeedsUserApproval(const SystemExtensionRequest&) override
    {
        answers << QStringLiteral("approval");
    }
    void requestDidFinish(const SystemExtensionRequest&, SystemExtensionRequestResult r) override
    {
        answers << (r == SystemExtensionRequestResult::completed ? QStringLiteral("completed")
                                                                 : QStringLiteral("reboot"));
    }
    void requestDidFail(const SystemExtensionRequest&, const SystemExtensionError& e) override
    {
        errorCode = e.code;
        answers << QStringLiteral("failed");
    }
    void requestFoundProperties(const SystemExtensionRequest&,
                                const std::vector<SystemExtensionProperties>& p) override
    {
        // Replaces the earlier result, so found describes the latest properties request alone.
        found = p;
        answers << QStringLiteral("found");
    }
};

// Submits a request and returns the first news of it as a word: "completed", "reboot", "failed",
// "found" or "approval". The last of these is not the end of a request, but it ends the wait.
QString submit(SystemExtensionManager& manager, Recorder& recorder,
               std::shared_ptr<SystemExtensionRequest> request)
{
    // Counted before submitting, so that an answer given during submitRequest itself is not
    // missed.
    const qsizetype before = recorder.answers.size();
    request->setDelegate(&recorder, &recorder);
    manager.submitRequest(request);
    // Waiting this way keeps the event loop turning, so answers delivered through it can arrive.
    // After 15 seconds the text returned matches no expected word, and the caller's comparison
    // fails.
    if (!QTest::qWaitFor([&] { return recorder.answers.size() > before; }, 15000))
        return QStringLiteral("(no answer)");
    return recorder.answers.last();
}

// The first device with "kestrelon" in its name, or nothing. Callers poll it, as the device comes
// and goes with the extension's process.
std::optional<CameraDeviceClient::DeviceInfo> cameraDevice()
{
    for (const auto& d : CameraDeviceClient::devices())
        if (d.name.contains(QStringLiteral("kestrelon")))
            return d;
    return std::nullopt;
}

// Tells whether a process is still running, by its state in /proc. Sending signal 0 would not do,
// since that succeeds for a zombie too.
bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The line reads "42 (name) S 1 ...", and the name may itself hold spaces and parentheses.
    // From the last ")" the state letter is always two characters on: for "42 (a) b) Z 1" that
    // gives Z, where the first ")" would lead to b.
    const int paren = line.lastIndexOf(')');
    return paren > 0 && line.size() > paren + 2 && line.at(paren + 2) != 'Z'; // a zombie is gone
}

} // namespace

class SystemExtensionsTest : public QObject
{
    Q_OBJECT
    // Short: the camera's socket path must fit a socket address.
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/kx-XXXXXX")};

    // Must run before anything asks for the standard folders. The XDG variables are set besides
    // HOME because they take precedence over it, and values from the user's session would lead to
    // the real folders. Processes started from here inherit them all.
    void setHome()
    {
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/state"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.filePath(QStringLiteral("runtime"))));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
    }

    // A second installation of the same programs in a folder of its own, with its own version.
    SystemExtensionDirectories
    olderInstallation(const QString& root,
                      const QString& program = QStringLiteral("kestrelon-camera-extension"))
    {
        // Only the programs and the bundled descriptions move. The registration, autostart and
        // runtime folders stay those of the standard installation, so the two compete for the same
        // identifier, as an old and a new version would.
        SystemExtensionDirectories dirs = SystemExtensionDirectories::standard();
        dirs.programs = root + QStringLiteral("/libexec/kestrelon");
        dirs.bundled = root + QStringLiteral("/share/kestrelon/system-extensions");
        QDir().mkpath(dirs.programs);
        QDir().mkpath(dirs.bundled);
        // QFile::copy carries the permissions over, so the copies can be executed.
        for (const char* name : {"kestrelon-extension-supervisor", "kestrelon-camera-extension"})
            QFile::copy(paths::applicationExecutableDirectory() + QLatin1Char('/') + QLatin1String(name),
                        dirs.programs + QLatin1Char('/') + QLatin1String(name));
        QFile description(dirs.bundled + QLatin1Char('/') + kCamera + QStringLiteral(".json"));
        // The text is sure to be on disk only once this QFile is destroyed on return, so the
        // description must not be read earlier within this function.
        description.open(QIODevice::WriteOnly);
        // Version 0.0.9, build 0: the replacement test recognises the older installation by these.
        description.write(
            QStringLiteral("{\"identifier\":\"%1\",\"program\":\"%2\","
                           "\"CFBundleShortVersionString\":\"0.0.9\",\"CFBundleVersion\":\"0\"}")
                .arg(kCamera, program)
                .toUtf8());
        return dirs;
    }

private slots:
    void initTestCase() { setHome(); }
    // Called after every test function and data row, failed ones included. The supervisor outlives
    // whoever started it, so a test that stops halfway would otherwise leave it to the next.
    void cleanup() { systemextensions::stopService(kCamera, SystemExtensionDirectories::standard()); }

    void activationRegistersStartsRestartsAndDeactivationRemoves()
    {
        const auto dirs = SystemExtensionDirectories::standard();
        UserSystemExtensionManager manager(dirs);
        Recorder recorder;

        // Asking about something not registered is no failure: the answer is "found", with an
        // empty list.
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::propertiesRequest(kCamera)),
                 QStringLiteral("found"));
        QVERIFY(recorder.found.empty());

        // Whoever started the application may wait for its output pipe to close (a shell's
        // $(...), a test runner): the service that outlives the application must not hold it.
        int output[2];
        // pipe() leaves both ends open across exec, so a service started without closing what it
        // inherits would show up with them below.
        QCOMPARE(::pipe(output), 0);
        // The link text has the form "pipe:[number]" and is the same in every process that holds
        // this pipe, which allows the comparison with other processes' descriptors.
        const QString outputPipe = linkTarget(QStringLiteral("/proc/self/fd/%1").arg(output[1]));
        QVERIFY(outputPipe.startsWith(QStringLiteral("pipe:")));
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::activationRequest(kCamera)),
                 QStringLiteral("completed"));
        ::close(output[0]);
        ::close(output[1]);
        // Nothing was registered, so there was nothing to replace and no question to ask.
        QVERIFY(recorder.questions.empty());
        {
            // The supervisor is up when activation completes; its program a moment later.
            std::optional<systemextensions::ServiceProcesses> started;
            // The assignment is repeated at each poll, so started ends up with the reading that
            // met the condition.
            QTRY_VERIFY_WITH_TIMEOUT((started = systemextensions::runningService(kCamera, dirs)) &&
                                         started->program > 0,
                                     5000);
            for (const qint64 pid : {started->supervisor, started->program}) {
                const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
                // A descriptor of a pipe is a link whose text names no existing file. QDir lists
                // such links only with the System filter; without it the loop would pass over the
                // very entries it looks for.
                for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
                    QVERIFY2(linkTarget(fds.filePath(fd)) != outputPipe, qPrintable(fds.filePath(fd)));
                QCOMPARE(linkTarget(fds.filePath(QStringLiteral("1"))), QStringLiteral("/dev/null"));
            }
        }
        // The registration under the user's config folder, the autostart entry for login.
        QVERIFY(paths::isPrivateDirectory(dirs.registered));
        QVERIFY(QFile::exists(systemextensions::registrationPath(kCamera, dirs)));
        QFile entry(systemextensions::autostartPath(kCamera, dirs));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        // Both the path and the identifier stand in quotes, so a folder with spaces in its name
        // remains one argument.
        QVERIFY2(text.contains(QStringLiteral("Exec=\"%1/kestrelon-extension-supervisor\" \"%2\"")
                                   .arg(paths::applicationExecutableDirectory(), kCamera)),
                 qPrintable(text));

        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::propertiesRequest(kCamera)),
                 QStringLiteral("found"));
        QCOMPARE(recorder.found.size(), size_t(1));
        const SystemExtensionProperties p = recorder.found.front();
        // Both versions come from the build, so the description bundled with the programs has to
        // carry the same ones.
        QCOMPARE(p.bundleVersion, QStringLiteral(KESTRELON_BUILD_NUMBER));
        QCOMPARE(p.bundleShortVersion, QStringLiteral(KESTRELON_VERSION));
        QCOMPARE(p.program,
                 paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-camera-extension"));
        QVERIFY(p.isEnabled && p.isRunning && !p.isAwaitingUserApproval);

        // The camera comes up; killed, it is started again as a new device.
        QTRY_VERIFY_WITH_TIMEOUT(cameraDevice().has_value(), 10000);
        // The device ID is what tells a restarted camera from the first one; the name stays the
        // same.
        const QString firstDevice = cameraDevice()->deviceID;
        auto running = systemextensions::runningService(kCamera, dirs);
        QVERIFY(running && running->program > 0);
        const qint64 firstPid = running->program;
        QCOMPARE(::kill(pid_t(firstPid), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(cameraDevice() && cameraDevice()->deviceID != firstDevice, 10000);
        running = systemextensions::runningService(kCamera, dirs);
        // The program's process ID has changed, so the new device belongs to a new process.
        QVERIFY(running && running->program > 0 && running->program != firstPid);

        // Only one supervisor per identifier: a second one (as from autostart) leaves at once.
        QProcess second;
        second.start(paths::applicationExecutableDirectory() +
                         QStringLiteral("/kestrelon-extension-supervisor"),
                     {kCamera});
        QVERIFY(second.waitForFinished(5000));
        QCOMPARE(second.exitCode(), 1);
        // The refused supervisor must not have disturbed the first: the same program is still
        // running.
        QCOMPARE(systemextensions::runningService(kCamera, dirs)->program, running->program);

        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::deactivationRequest(kCamera)),
                 QStringLiteral("completed"));
        // Checked without a wait: "completed" for a deactivation means the service is already
        // gone.
        QVERIFY(!systemextensions::runningService(kCamera, dirs));
        // The supervisor reaps its program before it lets the lock go, and only exits after.
        QVERIFY(!alive(running->program));
        QTRY_VERIFY_WITH_TIMEOUT(!alive(running->supervisor), 5000);
        QVERIFY(!QFile::exists(systemextensions::registrationPath(kCamera, dirs)));
        QVERIFY(!QFile::exists(systemextensions::autostartPath(kCamera, dirs)));
        QTRY_VERIFY_WITH_TIMEOUT(!cameraDevice().has_value(), 5000);
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::propertiesRequest(kCamera)),
                 QStringLiteral("found"));
        QVERIFY(recorder.found.empty());

        // Nothing registered: nothing to remove (the legacy extension's case on Linux).
        QCOMPARE(submit(manager, recorder,
                        SystemExtensionRequest::deactivationRequest(
                            QStringLiteral("com.qorb.Harrowgate.CameraExtension"))),
                 QStringLiteral("failed"));
        // Unlike a properties request, a deactivation of something not registered fails.
        QCOMPARE(recorder.errorCode, int(SystemExtensionError::extensionNotFound));
    }

    // A killed supervisor takes the camera down with it; the application's probe asks the
    // manager to start the registered service again, and only then does it come back.
    void aKilledSupervisorIsStartedAgain()
    {
        const auto dirs = SystemExtensionDirectories::standard();
        UserSystemExtensionManager manager(dirs);
        Recorder recorder;
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::activationRequest(kCamera)),
                 QStringLiteral("completed"));
        QTRY_VERIFY_WITH_TIMEOUT(cameraDevice().has_value(), 10000);
        const QString firstDevice = cameraDevice()->deviceID;
        const auto first = systemextensions::runningService(kCamera, dirs);
        QVERIFY(first && first->program > 0);
        QCOMPARE(::kill(pid_t(first->supervisor), SIGKILL), 0);
        // Both conditions count: a camera process left over from the killed supervisor could
        // otherwise pass for the restarted one in the checks that follow.
        QTRY_VERIFY_WITH_TIMEOUT(!systemextensions::runningService(kCamera, dirs) && !alive(first->program),
                                 5000);

        manager.ensureRunning(kCamera);
        QTRY_VERIFY_WITH_TIMEOUT(cameraDevice() && cameraDevice()->deviceID != firstDevice, 10000);
        const auto second = systemextensions::runningService(kCamera, dirs);
        // A different supervisor, not just a different program: the whole service was started
        // anew.
        QVERIFY(second && second->supervisor != first->supervisor);

        // Running already, or not registered at all: nothing is started.
        manager.ensureRunning(kCamera);
        // Deactivation takes the registration away, so the ensureRunning after it has nothing it
        // may start.
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::deactivationRequest(kCamera)),
                 QStringLiteral("completed"));
        manager.ensureRunning(kCamera);
        // That nothing happens cannot be polled for, so a wrongly started service gets half a
        // second to appear.
        QTest::qWait(500);
        QVERIFY(!systemextensions::runningService(kCamera, dirs));
    }

    void replacementIsTheDelegatesChoice()
    {
        // Declared first and so destroyed last: the older programs stay on disk until both
        // managers are gone.
        QTemporaryDir old{QDir::tempPath() + QStringLiteral("/kx-old-XXXXXX")};
        const auto oldDirs = olderInstallation(old.path());
        const auto dirs = SystemExtensionDirectories::standard();
        UserSystemExtensionManager oldManager(oldDirs);
        UserSystemExtensionManager manager(dirs);
        Recorder recorder;
        QCOMPARE(submit(oldManager, recorder, SystemExtensionRequest::activationRequest(kCamera)),
                 QStringLiteral("completed"));
        // Looked up through the standard folders although the older installation started it; the
        // runtime folder is common to both.
        const auto oldService = systemextensions::runningService(kCamera, dirs);
        QVERIFY(oldService);
        QTRY_VERIFY_WITH_TIMEOUT(systemextensions::runningService(kCamera, dirs)->program > 0, 5000);
        const qint64 oldProgram = systemextensions::runningService(kCamera, dirs)->program;

        // With cancel, the request fails as requestCanceled after exactly one question, and the
        // older service keeps running untouched.
        recorder.action = SystemExtensionReplacementAction::cancel;
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::activationRequest(kCamera)),
                 QStringLiteral("failed"));
        QCOMPARE(recorder.errorCode, int(SystemExtensionError::requestCanceled));
        QCOMPARE(recorder.questions.size(), size_t(1));
        // The older installation comes first as the existing one, still running; this build comes
        // second.
        QCOMPARE(recorder.questions[0].first.bundleVersion, QStringLiteral("0"));
        QCOMPARE(recorder.questions[0].first.bundleShortVersion, QStringLiteral("0.0.9"));
        QVERIFY(recorder.questions[0].first.isRunning);
        QCOMPARE(recorder.questions[0].second.bundleVersion, QStringLiteral(KESTRELON_BUILD_NUMBER));
        QVERIFY(alive(oldProgram));

        recorder.action = SystemExtensionReplacementAction::replace;
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::activationRequest(kCamera)),
                 QStringLiteral("completed"));
        // The older program is dead by the time the replacement completes. Its supervisor may take
        // a little longer to exit, hence the timeout on the next check.
        QVERIFY(!alive(oldProgram));
        QTRY_VERIFY_WITH_TIMEOUT(!alive(oldService->supervisor), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(systemextensions::runningService(kCamera, dirs)->program > 0, 5000);
        const qint64 program = systemextensions::runningService(kCamera, dirs)->program;
        // The older program was a copy of the same binary, so only the path behind /proc/<pid>/exe
        // shows which installation is running.
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(program)).symLinkTarget(),
                 paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-camera-extension"));
        QFile entry(systemextensions::autostartPath(kCamera, dirs));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // The autostart entry must have been rewritten as well, or the next login would start the
        // older programs.
        QVERIFY(!entry.readAll().contains(QFile::encodeName(old.path())));

        // The stop command ./run uses.
        QProcess stop;
        stop.start(paths::applicationExecutableDirectory() +
                       QStringLiteral("/kestrelon-extension-supervisor"),
                   {QStringLiteral("--stop"), kCamera});
        QVERIFY(stop.waitForFinished(10000));
        QCOMPARE(stop.exitCode(), 0);
        // The stop command returns only when the service is gone, so neither this check nor the
        // next one needs to wait.
        QVERIFY(!systemextensions::runningService(kCamera, dirs));
        QVERIFY(!alive(program));
    }

    // Something not ours at the supervisor's lock (a folder, a link, a fifo: a damaged runtime
    // folder) is kept aside, and the camera starts all the same.
    void whatIsAtTheLockNameIsKeptAside_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"folder", "symlink", "fifo"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void whatIsAtTheLockNameIsKeptAside()
    {
        QFETCH(QString, kind);
        const auto dirs = SystemExtensionDirectories::standard();
        // The obstacle is planted before any manager runs, so the runtime folder has to be made
        // here.
        QVERIFY(paths::ensurePrivateDirectory(dirs.runtime));
        const QString lock = systemextensions::lockPath(kCamera, dirs);
        const QString aside = dirs.runtime + QLatin1Char('/') + kCamera + QStringLiteral(".unusable.lock");
        // Clears either kind of thing: removeRecursively deals with a folder, remove with a link,
        // a fifo or a plain file. For a link only the link goes, not the file it points to.
        const auto clear = [&] {
            for (const QString& path : {lock, aside}) {
                QDir(path).removeRecursively();
                QFile::remove(path);
            }
        };
        clear(); // an earlier run's lock, left empty
        // Runs on every way out, a failed check included, so the next row finds both names free.
        const auto clearAfter = qScopeGuard(clear);
        const QString target = m_home.filePath(QStringLiteral("elsewhere"));
        {
            // The inner block closes the file, so its text is written out before anything links to
            // it.
            QFile other(target);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("another program's file\n");
        }
        // Each kind gets in the way differently: a folder cannot be opened for writing, a link
        // would lead the lock into another file, and opening a fifo can block until someone opens
        // its other end.
        if (kind == "folder")
            QVERIFY(QDir().mkpath(lock));
        else if (kind == "symlink")
            QVERIFY(QFile::link(target, lock));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
        struct stat planted
        {
        };
        // lstat, not stat: for the link, the inode wanted is that of the link itself.
        QCOMPARE(::lstat(QFile::encodeName(lock).constData(), &planted), 0);

        UserSystemExtensionManager manager(dirs);
        Recorder recorder;
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::activationRequest(kCamera)),
                 QStringLiteral("completed"));
        QTRY_VERIFY_WITH_TIMEOUT(cameraDevice().has_value(), 10000);
        const auto running = systemextensions::runningService(kCamera, dirs);
        QVERIFY(running && running->program > 0);
        struct stat kept
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(aside).constData(), &kept), 0);
        // The same inode under the new name shows that the thing was renamed, not deleted and made
        // again.
        QCOMPARE(kept.st_ino, planted.st_ino);
        QFile other(target);
        QVERIFY(other.open(QIODevice::ReadOnly));
        // Nothing was written through the link: the file it points to still has its text.
        QCOMPARE(other.readAll(), QByteArray("another program's file\n"));

        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::deactivationRequest(kCamera)),
                 QStringLiteral("completed"));
    }

    void aProgramThatCannotRunWaitsForTheUser()
    {
        QTemporaryDir old{QDir::tempPath() + QStringLiteral("/kx-old-XXXXXX")};
        auto dirs = olderInstallation(old.path());
        // The program is present but has lost its execute permission, so it can be found and not
        // started.
        QFile::setPermissions(dirs.programs + QStringLiteral("/kestrelon-camera-extension"),
                              QFile::ReadOwner | QFile::WriteOwner);
        UserSystemExtensionManager manager(dirs);
        Recorder recorder;
        // The manager reports a need for approval instead of a failure, and the registration
        // stays, as the properties below show.
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::activationRequest(kCamera)),
                 QStringLiteral("approval"));
        QVERIFY(!systemextensions::runningService(kCamera, dirs));
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::propertiesRequest(kCamera)),
                 QStringLiteral("found"));
        QCOMPARE(recorder.found.size(), size_t(1));
        QVERIFY(recorder.found[0].isAwaitingUserApproval && !recorder.found[0].isEnabled &&
                !recorder.found[0].isRunning);
        // Being registered is enough for a deactivation to complete; the service need not have
        // run.
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::deactivationRequest(kCamera)),
                 QStringLiteral("completed"));
    }

    void requestsForBadIdentifiersFail()
    {
        UserSystemExtensionManager manager;
        Recorder recorder;
        // An identifier is used in file names, so one that climbs out of its folder must be
        // refused. The second is well formed, but no bundled description goes by it.
        QCOMPARE(submit(manager, recorder, SystemExtensionRequest::activationRequest(QStringLiteral("../x"))),
                 QStringLiteral("failed"));
        QCOMPARE(submit(manager, recorder,
                        SystemExtensionRequest::activationRequest(QStringLiteral("com.example.none"))),
                 QStringLiteral("failed"));
        // Holds the code of the second failure, as errorCode keeps only the latest.
        QCOMPARE(recorder.errorCode, int(SystemExtensionError::extensionNotFound));
    }
};

// Needs no display, yet provides the event loop that submit() and the polling checks depend on.
QTEST_GUILESS_MAIN(SystemExtensionsTest)
#include "tst_system_extensions.moc"
