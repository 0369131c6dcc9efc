// A home that is full at launch: a camera registered as it ships starts as it is; where the new
// camera's registration must be written and cannot be, the camera that runs keeps running and the
// user is told the disk is full. The home is a small file system of the test's own (a private
// mount namespace).
#include "AgentControl.h"
#include "AppDelegate.h"
#include "DiagnosticChecks.h"
#include "DiagnosticEngine.h"
#include "ExtensionStatusController.h"
#include "OnboardingWindowController.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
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
        if (!writeProcFile("/proc/self/uid_map",
                           QByteArray::number(uid) + ' ' + QByteArray::number(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map",
                           QByteArray::number(gid) + ' ' + QByteArray::number(gid) + " 1"))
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
    void requestNeedsUserApproval(const SystemExtensionRequest&) override
    {
        answers << QStringLiteral("approval");
    }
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
    // Runtime files live in memory, not in the home that fills up.
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/kf-run-XXXXXX")};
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
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
    }

    void cleanupTestCase()
    {
        if (!g_ownMounts)
            return;
        systemextensions::stopService(kCamera, SystemExtensionDirectories::standard());
        ::umount2(QFile::encodeName(m_home.path()).constData(), MNT_DETACH);
    }

private:
    // Fills the home until a write fails.
    void fillHome()
    {
        QFile filler(m_home.filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Append));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    void emptyHome()
    {
        QFile::remove(m_home.filePath(QStringLiteral("filler")));
        const auto dirs = SystemExtensionDirectories::standard();
        systemextensions::stopService(kCamera, dirs);
        QFile::remove(systemextensions::registrationPath(kCamera, dirs));
        QFile::remove(systemextensions::autostartPath(kCamera, dirs));
    }

    // The application launched on this home; state changes go to onChange.
    struct Launched
    {
        std::unique_ptr<ExtensionStatusController> status;
        std::unique_ptr<AppDelegate> delegate;
        platform::ObserverToken observer;
    };
    Launched launch(std::function<void(ExtensionStatusController&)> onChange)
    {
        Launched l;
        ExtensionStatusController::Dependencies dependencies;
        dependencies.clock = &m_clock;
        dependencies.manager = &SystemExtensionManager::shared();
        l.status = std::make_unique<ExtensionStatusController>(std::move(dependencies));
        ExtensionStatusController::setShared(l.status.get());
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.clock = &m_clock;
        configuration.extensionStatus = l.status.get();
        ExtensionStatusController* status = l.status.get();
        l.observer = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonExtensionStatusChanged,
            [status, onChange](const platform::Notification&) { onChange(*status); });
        l.delegate = std::make_unique<AppDelegate>(std::move(configuration));
        l.delegate->setInstanceDirectory(QDir::tempPath() + QStringLiteral("/kf-instance-") +
                                         QString::number(::getpid()));
        l.delegate->applicationDidFinishLaunching();
        return l;
    }

    // Registers a copy of the camera as an older installation would, and leaves it running or not.
    std::optional<systemextensions::ServiceProcesses> registerOlderCamera(bool running)
    {
        SystemExtensionDirectories old = SystemExtensionDirectories::standard();
        old.programs = m_old.filePath(QStringLiteral("libexec/kestrelon"));
        old.bundled = m_old.filePath(QStringLiteral("share/kestrelon/system-extensions"));
        if (!QDir().mkpath(old.programs) || !QDir().mkpath(old.bundled))
            return std::nullopt;
        for (const char* name : {"kestrelon-extension-supervisor", "kestrelon-camera-extension"}) {
            const QString target = old.programs + QLatin1Char('/') + QLatin1String(name);
            if (!QFile::exists(target))
                QFile::copy(paths::applicationExecutableDirectory() + QLatin1Char('/') + QLatin1String(name),
                            target);
        }
        QFile description(old.bundled + QLatin1Char('/') + kCamera + QStringLiteral(".json"));
        if (!description.open(QIODevice::WriteOnly))
            return std::nullopt;
        description.write(
            QStringLiteral("{\"identifier\":\"%1\",\"program\":\"kestrelon-camera-extension\","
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
            if (!QTest::qWaitFor([&] { return answers.answers == QStringList{"completed"}; }, 10000))
                return std::nullopt;
        }
        // Its supervisor writes its pid into the lock a moment after the activation completes.
        std::optional<systemextensions::ServiceProcesses> service;
        if (!QTest::qWaitFor(
                [&] {
                    service = systemextensions::runningService(kCamera, SystemExtensionDirectories::standard());
                    return service && service->supervisor > 0;
                },
                15000))
            return std::nullopt;
        if (!running)
            systemextensions::stopService(kCamera, SystemExtensionDirectories::standard());
        return service;
    }

private slots:
    // This installation's camera registered earlier and stopped since (a reboot before login, a
    // killed supervisor): on a full home it starts as it is registered, with nothing to write.
    void aRegisteredCameraStartsOnAFullHome()
    {
        {
            UserSystemExtensionManager manager;
            Answers answers;
            auto request = SystemExtensionRequest::activationRequest(kCamera);
            request->setDelegate(&answers, &answers);
            manager.submitRequest(request);
            QTRY_COMPARE_WITH_TIMEOUT(answers.answers, QStringList{"completed"}, 10000);
        }
        QVERIFY(systemextensions::stopService(kCamera, SystemExtensionDirectories::standard()));
        fillHome();

        QStringList states;
        Launched l = launch([&](ExtensionStatusController& status) { states << status.state().name(); });
        QTRY_VERIFY_WITH_TIMEOUT(
            systemextensions::runningService(kCamera, SystemExtensionDirectories::standard()), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(l.status->state().is(ExtensionState::Case::activated), 15000);
        QVERIFY2(!states.contains(QStringLiteral("failed")), qPrintable(states.join(u' ')));
        l.delegate.reset();
        ExtensionStatusController::setShared(nullptr);
        emptyHome();
    }

    // An older camera registered, running or stopped, and a full home: the new registration cannot be
    // written. The camera that ran keeps running, and the Diagnostic window and Set-up say the disk is
    // full, also after the registrations are read again.
    void theUserIsToldTheDiskIsFull_data()
    {
        QTest::addColumn<bool>("olderRunning");
        QTest::newRow("older camera running") << true;
        QTest::newRow("older camera registered, stopped") << false;
    }
    void theUserIsToldTheDiskIsFull()
    {
        QFETCH(bool, olderRunning);
        const auto older = registerOlderCamera(olderRunning);
        QVERIFY(older);
        fillHome();

        QString failedSummary;
        Launched l = launch([&](ExtensionStatusController& status) {
            if (status.state().is(ExtensionState::Case::failed) && failedSummary.isEmpty())
                failedSummary = DiagnosticChecks::extensionInstalled().runner().summary;
        });
        QTRY_VERIFY_WITH_TIMEOUT(!failedSummary.isEmpty(), 15000);
        QVERIFY2(failedSummary.contains(QStringLiteral("The disk is full")), qPrintable(failedSummary));
        const auto after = systemextensions::runningService(kCamera, SystemExtensionDirectories::standard());
        QCOMPARE(after.has_value(), olderRunning);
        if (olderRunning) {
            // The camera that ran before still runs, under the same supervisor.
            QCOMPARE(after->supervisor, older->supervisor);
            QCOMPARE(::kill(pid_t(older->supervisor), 0), 0);
        }
        if (!olderRunning) {
            // No camera runs: Set-up, which the failure opens, says it too.
            QTRY_VERIFY_WITH_TIMEOUT(l.delegate->onboardingWindowController(), 5000);
            OnboardingWindowController* setUp = l.delegate->onboardingWindowController();
            QTRY_VERIFY2(setUp->subtitleLabel->text().contains(QStringLiteral("The disk is full")),
                         qPrintable(setUp->subtitleLabel->text()));
            // With no camera running, a second look at the registrations (Set-up polls them) finds
            // nothing usable: the failure still says why.
            l.status->refreshFromProperties();
            QTest::qWait(300);
            QVERIFY(l.status->state().is(ExtensionState::Case::failed));
            const QString summary = DiagnosticChecks::extensionInstalled().runner().summary;
            QVERIFY2(summary.contains(QStringLiteral("The disk is full")), qPrintable(summary));
            QVERIFY2(setUp->subtitleLabel->text().contains(QStringLiteral("The disk is full")),
                     qPrintable(setUp->subtitleLabel->text()));
        }
        l.delegate.reset();
        ExtensionStatusController::setShared(nullptr);
        emptyHome();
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
