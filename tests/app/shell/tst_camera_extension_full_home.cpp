// A home that is full at launch, with an older camera running: the application cannot write the
// new camera's registration, so the camera that runs keeps running and the user is told the disk
// is full. The home is a small file system of the test's own (a private mount namespace).
#include "AgentControl.h"
#include "AppDelegate.h"
#include "DiagnosticChecks.h"
#include "DiagnosticEngine.h"
#include "ExtensionStatusController.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace platform;

namespace {

const QString kCamera = QStringLiteral("com.kestrelon.app.cameraextension");
bool g_ownMounts = false;

bool writeProcFile(const char* path, const QByteArray& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// Mounts made here stay the test's own. Root needs only a mount namespace; anyone else maps
// their own ids into a user namespace first. Must run before any thread exists.
bool enterPrivateMounts()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        writeProcFile("/proc/self/setgroups", "deny");
        if (!writeProcFile("/proc/self/uid_map", QByteArray::number(uid) + ' ' + QByteArray::number(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", QByteArray::number(gid) + ' ' + QByteArray::number(gid) + " 1"))
            return false;
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

class Answers : public QObject, public SystemExtensionRequestDelegate
{
public:
    QStringList answers;
    SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionRequest&,
                                                                 const SystemExtensionProperties&,
                                                                 const SystemExtensionProperties&) override
    {
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(const SystemExtensionRequest&) override { answers << QStringLiteral("approval"); }
    void requestDidFinish(const SystemExtensionRequest&, SystemExtensionRequestResult) override
    {
        answers << QStringLiteral("completed");
    }
    void requestDidFail(const SystemExtensionRequest&, const SystemExtensionError& error) override
    {
        answers << QStringLiteral("failed: ") + error.localizedDescription;
    }
};

} // namespace

class CameraExtensionFullHomeTest : public QObject
{
    Q_OBJECT

    // Short: the camera's socket path must fit a socket address.
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/kf-XXXXXX")};
    QTemporaryDir m_old{QDir::tempPath() + QStringLiteral("/kf-old-XXXXXX")};
    ManualClock m_clock;

private slots:
    void initTestCase()
    {
        if (!g_ownMounts)
            QSKIP("neither root nor user namespaces: no file system of the test's own");
        QVERIFY(::mount("tmpfs", QFile::encodeName(m_home.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                        "size=2m,mode=0700") == 0);
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.local/share")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.local/state")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.path() + QStringLiteral("/runtime")));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
    }

    void cleanupTestCase()
    {
        if (!g_ownMounts)
            return;
        systemextensions::stopService(kCamera, SystemExtensionDirectories::standard());
        ::umount2(QFile::encodeName(m_home.path()).constData(), MNT_DETACH);
    }

    void theRunningCameraKeepsRunningAndTheUserIsToldTheDiskIsFull()
    {
        // An older installation registered its camera earlier, and it runs.
        SystemExtensionDirectories old = SystemExtensionDirectories::standard();
        old.programs = m_old.filePath(QStringLiteral("libexec/kestrelon"));
        old.bundled = m_old.filePath(QStringLiteral("share/kestrelon/system-extensions"));
        QVERIFY(QDir().mkpath(old.programs) && QDir().mkpath(old.bundled));
        for (const char* name : {"kestrelon-extension-supervisor", "kestrelon-camera-extension"})
            QVERIFY(QFile::copy(paths::applicationExecutableDirectory() + QLatin1Char('/') + QLatin1String(name),
                                old.programs + QLatin1Char('/') + QLatin1String(name)));
        QFile description(old.bundled + QLatin1Char('/') + kCamera + QStringLiteral(".json"));
        QVERIFY(description.open(QIODevice::WriteOnly));
        description.write(QStringLiteral("{\"identifier\":\"%1\",\"program\":\"kestrelon-camera-extension\","
                                         "\"CFBundleShortVersionString\":\"0.0.9\",\"CFBundleVersion\":\"0\"}")
                              .arg(kCamera)
                              .toUtf8());
        description.close();
        {
            UserSystemExtensionManager oldManager(old);
            Answers answers;
            auto request = SystemExtensionRequest::activationRequest(kCamera);
            request->setDelegate(&answers, &answers);
            oldManager.submitRequest(request);
            QTRY_COMPARE_WITH_TIMEOUT(answers.answers, QStringList{"completed"}, 10000);
        }
        const auto running = systemextensions::runningService(kCamera, SystemExtensionDirectories::standard());
        QVERIFY(running);

        // The home fills up.
        {
            QFile filler(m_home.filePath(QStringLiteral("filler")));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'x');
            while (filler.write(block) == block.size() && filler.flush()) {
            }
        }

        ExtensionStatusController::Dependencies dependencies;
        dependencies.clock = &m_clock;
        dependencies.manager = &SystemExtensionManager::shared();
        ExtensionStatusController status(std::move(dependencies));
        ExtensionStatusController::setShared(&status);
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.clock = &m_clock;
        configuration.extensionStatus = &status;
        // What the diagnostic says the moment the activation fails.
        QString failedSummary;
        const platform::ObserverToken observer = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonExtensionStatusChanged, [&](const platform::Notification&) {
                if (status.state().is(ExtensionState::Case::failed) && failedSummary.isEmpty())
                    failedSummary = DiagnosticChecks::extensionInstalled().runner().summary;
            });
        auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
        delegate->setInstanceDirectory(QDir::tempPath() + QStringLiteral("/kf-instance-") +
                                       QString::number(::getpid()));
        delegate->applicationDidFinishLaunching();

        QTRY_VERIFY_WITH_TIMEOUT(!failedSummary.isEmpty(), 15000);
        QVERIFY2(failedSummary.contains(QStringLiteral("The disk is full")), qPrintable(failedSummary));
        // The camera that ran before still runs, under the same supervisor.
        const auto after = systemextensions::runningService(kCamera, SystemExtensionDirectories::standard());
        QVERIFY(after);
        QCOMPARE(after->supervisor, running->supervisor);
        QCOMPARE(::kill(pid_t(running->supervisor), 0), 0);
        delegate.reset();
        ExtensionStatusController::setShared(nullptr);
    }
};

int main(int argc, char** argv)
{
    g_ownMounts = enterPrivateMounts();
    QApplication app(argc, argv);
    CameraExtensionFullHomeTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_camera_extension_full_home.moc"
