/*
 * Checks the delegate's ways of recovering: registering the camera extension anew, forgetting a
 * dismissed preflight and relaunching the program. Each test gets a fresh delegate and status
 * controller from `init`, both on one manual clock, and requests to the extension manager are only
 * written down. Timed steps on that clock therefore happen when `advance` moves it. The relaunch
 * test is different: it uses real processes and real time.
 */
#include "AgentControl.h"
#include "AppDelegate.h"
#include "ExtensionStatusController.h"
#include "PrivateHome.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

class CountingAgent : public AgentControl
{
public:
    int restarts = 0;
    void restart() override { ++restarts; }
};

// Records what is asked of the system-extension manager and answers nothing.
class RecordingManager : public platform::SystemExtensionManager
{
public:
    // Kept in the order of arrival, as "activate <id>" or "deactivate <id>", so one comparison
    // checks both the content and the sequence.
    QStringList requests;
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest> request) override
    {
        const bool activation = request->kind() == platform::SystemExtensionRequest::Kind::activation;
        requests << (activation ? QStringLiteral("activate ") : QStringLiteral("deactivate ")) +
                        request->identifier();
    }
};

} // namespace

class RecoveryTest : public QObject
{
    Q_OBJECT
private:
    PrivateHome m_home;
    platform::ManualClock m_clock;
    RecordingManager m_manager;
    std::unique_ptr<ExtensionStatusController> m_status;
    std::shared_ptr<CountingAgent> m_agent;
    std::unique_ptr<AppDelegate> m_delegate;

    // Moving the clock may leave work queued in the event loop, so that is run before the caller
    // checks the outcome.
    void advance(std::chrono::milliseconds by)
    {
        m_clock.advance(by);
        QCoreApplication::processEvents();
    }

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        ExtensionStatusController::Dependencies dependencies;
        dependencies.manager = &m_manager;
        dependencies.clock = &m_clock;
        dependencies.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>(); };
        m_status = std::make_unique<ExtensionStatusController>(dependencies);
        m_agent = std::make_shared<CountingAgent>();
        AppDelegateConfiguration configuration;
        configuration.agentControl = m_agent;
        configuration.clock = &m_clock;
        configuration.extensionStatus = m_status.get();
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
        // Drops whatever was requested while the objects were being built, so a test sees only its
        // own requests.
        m_manager.requests.clear();
    }
    // The delegate holds a plain pointer to the status controller, so it has to go first.
    void cleanup()
    {
        m_delegate.reset();
        m_status.reset();
    }

    // The camera service is removed and registered again half a second later, whatever the
    // removal's outcome.
    void restartingTheCameraServiceRemovesAndActivatesIt()
    {
        m_delegate->recoverByRestartingExtension();
        const QString id = m_status->extensionID();
        QCOMPARE(m_manager.requests, QStringList{"deactivate " + id});
        // One millisecond short of the delay nothing more may be requested; the next one completes
        // 500 and brings the activation.
        advance(499ms);
        QCOMPARE(m_manager.requests.size(), 1);
        advance(1ms);
        QCOMPARE(m_manager.requests, (QStringList{"deactivate " + id, "activate " + id}));
    }

    void resettingThePreflightFlagForgetsTheBuild()
    {
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        // Stored first, so that its absence afterwards proves a removal.
        defaults.setValue(QStringLiteral("kestrelon.preflight.dismissedForBuild"), QStringLiteral("120"));
        m_delegate->resetPreflightSurfacingFlag();
        QVERIFY(!defaults.contains(QStringLiteral("kestrelon.preflight.dismissedForBuild")));
    }

    // The relaunch starts the program only once the old process has gone, so the single-instance
    // guard lets the new one run; arguments never pass through a shell's parsing.
    void theRelaunchWaitsForTheOldProcess()
    {
        // The space, the quotes and the $(x) in the path would be split or expanded if a shell
        // parsed it, and the program would not be found.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/relaunch 'quoted' $(x)-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString marker = dir.filePath(QStringLiteral("started"));
        const QString program = dir.filePath(QStringLiteral("new instance"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script leaves its mark beside itself, so the marker shows that exactly this file was
        // run.
        script.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
        // Closing writes the content out, and Linux refuses to execute a file that is still open
        // for writing.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QProcess old;
        old.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(old.waitForStarted());
        QVERIFY(AppDelegate::startRelaunchHelper(old.processId(), program));
        // Gives a helper that does not wait enough time to start the program and be caught.
        QTest::qWait(500);
        QVERIFY(!QFile::exists(marker));
        old.kill();
        // Also collects the ended child. Until then its process id would still exist, and the old
        // process could seem to be running.
        old.waitForFinished();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    }
};

QTEST_MAIN(RecoveryTest)
#include "tst_recovery.moc"
