// The set-up window on a clean account with the real camera service: Install registers and
// starts the camera extension, the window follows it to "activated", the preview's stream makes
// frames flow, meeting applications need v4l2loopback, and the tour and "You're all set" follow.
#include "../camera-control/ScreenshotSupport.h"
#include "DeskModePreference.h"
#include "ExtensionStatusController.h"
#include "OnboardingWindowController.h"
#include "camera-device/CameraDeviceClient.h"
#include "camera-device/LoopbackOutput.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "services/SystemExtensions.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

using namespace platform;
using namespace std::chrono_literals;

namespace {
const QString kCamera = QStringLiteral("com.kestrelon.app.cameraextension");
}

class OnboardingDesktopTest : public QObject
{
    Q_OBJECT

    // Short: the camera's socket path must fit a socket address.
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/ko-XXXXXX")};
    ManualClock m_clock;
    std::unique_ptr<ExtensionStatusController> m_status;
    std::unique_ptr<OnboardingWindowController> m_window;
    std::unique_ptr<CameraDeviceClient> m_preview;
    int m_terminations = 0;
    std::atomic<bool> m_loopbackLoaded{false}; // read by the check off the GUI thread

    // The status polls and probes on the test's clock: step it until the condition holds.
    bool stepUntil(const std::function<bool()>& condition)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            QTest::qWait(50);
            if (condition())
                return true;
            m_clock.advance(1s);
        }
        return condition();
    }
    QString title() const { return m_window->titleLabel->text(); }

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
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
        UserDefaults::standard().setValue(DeskModePreference::migratedFromSpotlightKey, true);
        UserDefaults::standard().setValue(DeskModePreference::resetForMenuBarKey, true);

        ExtensionStatusController::Dependencies dependencies;
        dependencies.clock = &m_clock;
        dependencies.manager = &SystemExtensionManager::shared();
        m_status = std::make_unique<ExtensionStatusController>(std::move(dependencies));

        OnboardingWindowController::Services services;
        services.extensionStatus = m_status.get();
        // What the shell's activation does: the answers go to the status controller.
        services.requestExtensionActivation = [this] {
            auto request = SystemExtensionRequest::activationRequest(kCamera);
            request->setDelegate(m_status.get(), m_status.get());
            m_status->manager().submitRequest(request);
        };
        services.terminate = [this] { ++m_terminations; };
        // The preview: a consumer of our camera's stream.
        services.openCameraPreview = [this] {
            m_preview = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
            return m_preview && m_preview->startStream();
        };
        // The session's own v4l2loopback device, or a stand-in once the test "loads" the module.
        services.loopback = [this] {
            if (!m_loopbackLoaded)
                return LoopbackCheck::currentFacts();
            LoopbackCheck::Facts facts;
            facts.survey.moduleLoaded = true;
            facts.survey.devices = {{QStringLiteral("/dev/video9"), LoopbackOutput::kCardLabel}};
            CameraDeviceClient::LoopbackInfo output;
            output.moduleLoaded = true;
            output.node = QStringLiteral("/dev/video9");
            output.label = LoopbackOutput::kCardLabel;
            output.framesWritten = 1;
            facts.output = output;
            return facts;
        };
        m_window = std::make_unique<OnboardingWindowController>(services);
    }

    void cleanupTestCase()
    {
        m_preview.reset();
        m_window.reset();
        m_status.reset();
        QVERIFY(systemextensions::stopService(kCamera, SystemExtensionDirectories::standard()));
    }

    void aCleanAccountIsWalkedToActivatedAndFramesFlowing()
    {
        QVERIFY(!systemextensions::registered(kCamera, SystemExtensionDirectories::standard()));
        m_window->showAndActivate();
        QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
        QTRY_COMPARE(m_window->primaryButton->text(), QStringLiteral("Install"));
        QCOMPARE(m_status->state().name(), QStringLiteral("notInstalled"));
        saveScreenshot(m_window->window(), "onboarding_desktop_install");

        QTest::mouseClick(m_window->primaryButton, Qt::LeftButton);
        QVERIFY(stepUntil([&] { return m_status->state().is(ExtensionState::Case::activated); }));
        QVERIFY(systemextensions::runningService(kCamera, SystemExtensionDirectories::standard()));
        // Linux asks nobody for the camera: access is what the devices allow.
        QCOMPARE(m_window->cameraAuthStatus, CameraAuthorizationStatus::Authorized);

        QVERIFY(stepUntil([&] { return m_status->state().deviceVisible; }));
        QTRY_COMPARE(title(), QStringLiteral("Test kestrelon in your video app"));
        saveScreenshot(m_window->window(), "onboarding_desktop_test");

        QTest::mouseClick(m_window->primaryButton, Qt::LeftButton); // Open Preview
        QVERIFY(m_preview);
        QVERIFY(m_preview->nextFrame(5s).has_value());
        QVERIFY(stepUntil([&] { return m_status->state().framesFlowing; }));
        if (!LoopbackOutput::findDevicePath()) {
            // Meeting applications can't see the camera yet: set-up is not done until they can.
            QTRY_COMPARE(title(), QStringLiteral("Let meeting apps see the camera"));
            QCOMPARE(m_window->rowViews[OnboardingWindowController::Step::verify]->status(),
                     StepRowView::Status::needsAttention);
            saveScreenshot(m_window->window(), "onboarding_desktop_no_loopback");
            m_loopbackLoaded = true;
            QTest::mouseClick(m_window->primaryButton, Qt::LeftButton); // Check Again
        }
        QTRY_COMPARE(title(), QStringLiteral("Meet your Control HUD"));
        QCOMPARE(m_window->rowViews[OnboardingWindowController::Step::verify]->status(),
                 StepRowView::Status::done);
        QCOMPARE(
            m_status->state().description(),
            QStringLiteral("activated(installedVersion: \"%1\", deviceVisible: true, framesFlowing: true)")
                .arg(m_status->bundledVersion()));
        saveScreenshot(m_window->window(), "onboarding_desktop_tour");

        QTest::mouseClick(m_window->primaryButton, Qt::LeftButton); // Got it
        QCOMPARE(title(), QStringLiteral("You're all set"));
        saveScreenshot(m_window->window(), "onboarding_desktop_all_set");
        QTest::mouseClick(m_window->primaryButton, Qt::LeftButton); // Done
        QVERIFY(!m_window->window()->isVisible());
        QVERIFY(!m_status->isPolling());
        QCOMPARE(m_terminations, 0);
    }
};

QTEST_MAIN(OnboardingDesktopTest)
#include "tst_onboarding_desktop.moc"
