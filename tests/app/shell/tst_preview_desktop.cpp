// "Preview Your Widgets" on the test desktop with the real camera extension: opened before the
// camera runs it picks the camera up once it appears, it comes back after the camera was killed
// and restarted, the windows the application opens while it floats above them stay in sight, and
// opened during a call that reads our camera it leaves the call running.
#include "AppDelegate.h"
#include "AppMenu.h"
#include "ExtensionStatusController.h"
#include "MeetingStateMonitor.h"
#include "MenuPath.h"
#include "OnboardingWindowController.h"
#include "PiPPositionEditorController.h"
#include "PreviewWindowController.h"
#include "ShownOnScreen.h"
#include "X11WindowPeer.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using namespace platform;
using namespace std::chrono_literals;

namespace {

const QString kCamera = QStringLiteral("com.kestrelon.app.cameraextension");

void saveScreen(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(path));
    qInfo().noquote() << "screenshot:" << path;
}

} // namespace

class PreviewDesktopTest : public QObject
{
    Q_OBJECT
    // Short: the camera's socket path must fit a socket address.
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/kp-XXXXXX")};
    ManualClock m_clock;
    std::unique_ptr<ExtensionStatusController> m_status;
    std::unique_ptr<AppDelegate> m_delegate;

    bool m_launched = false;

    PreviewWindowController* preview() const { return m_delegate->previewWindowController(); }

    // Each test that needs the running application (and the camera it starts) launches it when no
    // earlier one did, so it also runs alone.
    bool launch()
    {
        if (!m_launched) {
            m_launched = true;
            m_delegate->applicationDidFinishLaunching();
        }
        const auto dirs = SystemExtensionDirectories::standard();
        return QTest::qWaitFor(
            [&] {
                const auto running = systemextensions::runningService(kCamera, dirs);
                return running && running->program > 0;
            },
            20000);
    }

    // The preview open and streaming from the camera.
    bool previewStreaming()
    {
        m_delegate->openWidgetPreview();
        return preview() && stepUntil([&] {
                   return preview()->isCapturing() && !preview()->videoView()->frame().isNull();
               });
    }

    // The preview looks for the camera on the test's clock: step it until the condition holds.
    bool stepUntil(const std::function<bool()>& condition)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            QTest::qWait(50);
            if (condition())
                return true;
            m_clock.advance(PreviewWindowController::reconnectInterval);
        }
        return condition();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("KESTRELON_SESSION_DIR"), "runs inside tests/env/session");
        const QString home = m_home.path();
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + "/.local/share"));
        qputenv("XDG_STATE_HOME", QFile::encodeName(home + "/.local/state"));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home + "/runtime"));
        qputenv("KESTRELON_TEST_PROPERTY_WRITER", QFile::encodeName(QCoreApplication::applicationFilePath()));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
        ExtensionStatusController::Dependencies dependencies;
        dependencies.clock = &m_clock;
        dependencies.manager = &SystemExtensionManager::shared();
        m_status = std::make_unique<ExtensionStatusController>(std::move(dependencies));
        AppDelegateConfiguration configuration;
        configuration.agent.baseEnvironment = QProcessEnvironment::systemEnvironment();
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"),
                                                   QStringLiteral("600000"));
        configuration.agent.stopGrace = 1000ms;
        configuration.clock = &m_clock;
        configuration.extensionStatus = m_status.get();
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
        m_delegate->setInstanceDirectory(QDir(home).filePath(QStringLiteral("instance")));
        // The set-up window is opened by the test when it needs it: set-up counts as done.
        platform::UserDefaults::standard().setValue(AppDelegate::onboardingCompletedKey, true);
        // The launch's pre-flight finds no agent here; its Diagnostic window was seen already.
        platform::UserDefaults::standard().setValue(AppDelegate::preflightDismissedForBuildKey,
                                                    platform::BundleInfo::main().buildNumber());
    }

    void cleanupTestCase()
    {
        m_delegate.reset();
        m_status.reset();
        QVERIFY(systemextensions::stopService(kCamera, SystemExtensionDirectories::standard()));
    }

    // Picture-in-picture on at login opens the preview before the camera extension runs.
    void openedBeforeTheCameraItPicksItUpWhenItAppears()
    {
        QVERIFY(!systemextensions::runningService(kCamera, SystemExtensionDirectories::standard()));
        m_delegate->openWidgetPreview();
        QVERIFY(preview() && preview()->window()->isVisible());
        QCOMPARE(preview()->statusLabel()->text(), PreviewWindowController::missingCameraText);
        QVERIFY(launch());
        QVERIFY(stepUntil([&] { return preview()->isCapturing(); }));
        QTRY_VERIFY_WITH_TIMEOUT(!preview()->videoView()->frame().isNull(), 10000);
        QCOMPARE(preview()->statusLabel()->text(), PreviewWindowController::runningText);
    }

    void aRestartedCameraComesBackInThePreview()
    {
        const auto dirs = SystemExtensionDirectories::standard();
        QVERIFY(launch());
        QVERIFY(previewStreaming());
        const qint64 program = systemextensions::runningService(kCamera, dirs)->program;
        QCOMPARE(::kill(pid_t(program), SIGKILL), 0);
        // The stream ends: no frozen picture, and the window says it waits for the camera.
        QVERIFY(stepUntil([&] { return preview()->videoView()->frame().isNull(); }));
        QVERIFY(preview()->statusLabel()->text() != PreviewWindowController::runningText);
        // The supervisor starts the camera again; the preview streams from the new one.
        QVERIFY(
            stepUntil([&] { return preview()->isCapturing() && !preview()->videoView()->frame().isNull(); }));
        QCOMPARE(preview()->statusLabel()->text(), PreviewWindowController::runningText);
        QVERIFY(preview()->countedAsConsumer());
    }

    // It floats above other windows and above the Set-up window it was opened from, which finds no
    // room beside it; what the application opens while it shows stays in sight.
    void windowsOpenedWhileItShowsStayInSight()
    {
        QVERIFY(launch());
        if (preview())
            preview()->close();
        // The application's own Set-up window (the camera's restart may already have opened it).
        m_delegate->showOnboardingWindow();
        OnboardingWindowController& setUp = *m_delegate->onboardingWindowController();
        QVERIFY(QTest::qWaitForWindowExposed(setUp.window(), 30000));
        m_delegate->openWidgetPreview();
        QVERIFY(QTest::qWaitForWindowExposed(preview()->window(), 30000));
        QTest::qWait(300);
        QWidget* liveEdit = preview()->window()->findChild<QCheckBox*>();
        QVERIFY(liveEdit);
        saveScreen(QStringLiteral("preview_over_setup"));
        QTRY_VERIFY(
            shownAt(preview()->window(), liveEdit->mapTo(preview()->window(), liveEdit->rect().center()), 6));

        QAction* edit =
            itemAt(m_delegate->appMenu()->mainMenu(), QStringLiteral("Picture-in-picture/Edit Position…"));
        QVERIFY(edit);
        edit->trigger();
        PiPPositionEditorController* editor = PiPPositionEditorController::instance();
        QVERIFY(editor && QTest::qWaitForWindowExposed(editor, 30000));
        QTest::qWait(300);
        const QPoint snap = editor->snapButton()->mapTo(editor, editor->snapButton()->rect().center());
        QTRY_VERIFY(shownAt(editor, snap, 6));
        QTRY_VERIFY(shownAt(editor, QPoint(editor->width() / 2, editor->height() / 2), 6));
        saveScreen(QStringLiteral("preview_and_position_editor"));
        editor->close();
        setUp.window()->close();
        preview()->close();
    }

    // A call with no calendar event reads our camera (the stand-in meeting: a Zoom window and a
    // program streaming the camera). Our own preview reading the camera too leaves it a call.
    void ourPreviewDoesNotEndTheCall()
    {
        QVERIFY(launch());
        std::vector<platform::Notification> ended;
        const platform::ObserverToken endedToken = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonAdHocCallEnded, [&](const platform::Notification& n) { ended.push_back(n); });
        MeetingStateMonitor& monitor = m_delegate->meetingMonitor();
        X11WindowPeer meeting(QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Zoom Meeting"),
                              QRect(80, 120, 640, 360), QStringLiteral("2d3748"), {}, {},
                              {QStringLiteral("--class"), QStringLiteral("zoom,zoom")});
        QVERIFY(meeting.window() && meeting.send("raise"));
        QProcess reader;
        reader.start(QStringLiteral(CAMERA_SNAPSHOT), {QStringLiteral("--rate"), QStringLiteral("60")});
        const auto cleanUp = qScopeGuard([&] {
            reader.kill();
            reader.waitForFinished(5000);
        });
        // One monitor tick per second of the test's clock; the signals are live.
        const auto tick = [&] {
            m_clock.advance(1s);
            QTest::qWait(50);
        };
        const auto inCall = [&] {
            return monitor.phase() == MeetingPhase::foreground || monitor.phase() == MeetingPhase::background;
        };
        for (int i = 0; i < 40 && monitor.phase() != MeetingPhase::foreground; ++i)
            tick();
        QCOMPARE(monitor.phase(), MeetingPhase::foreground);

        m_delegate->openWidgetPreview();
        QVERIFY(stepUntil([&] { return preview()->isCapturing() && preview()->countedAsConsumer(); }));
        // Its footer does not promise that closing it turns off the camera the call reads.
        QTRY_VERIFY(!preview()->statusLabel()->text().isEmpty());
        QVERIFY2(
            !preview()->statusLabel()->text().contains(QStringLiteral("Close this window to turn it off")),
            qPrintable(preview()->statusLabel()->text()));
        // Longer than a call with no signal is kept.
        for (int i = 0; i < 15; ++i) {
            tick();
            QVERIFY2(inCall(), qPrintable(rawValue(monitor.phase())));
        }
        preview()->close();
        tick();
        QVERIFY(inCall());
        QVERIFY(ended.empty());
        // The camera stays on for the call.
        QVERIFY(systemextensions::runningService(kCamera, SystemExtensionDirectories::standard()));
        QCOMPARE(reader.state(), QProcess::Running);
    }
};

QTEST_MAIN(PreviewDesktopTest)
#include "tst_preview_desktop.moc"
