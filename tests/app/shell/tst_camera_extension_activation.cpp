// The application and its camera extension, with the real supervisor, camera extension and
// stand-in agent: an older registered copy is replaced, a killed camera is restarted, and each
// new camera gets every setting again; the legacy clean-up is asked for once per account.
#include "AppDelegate.h"
#include "BackgroundPreference.h"
#include "DeskModePreference.h"
#include "ExtensionStatusController.h"
#include "MeetingPreference.h"
#include "PiPPreference.h"
#include "WidgetConfigPublisher.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "services/SystemExtensions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <mutex>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The older copy's description, the requests and the service lookups all use this one identifier,
// so the old and the new camera count as versions of the same extension rather than two extensions
// side by side.
const QString kCamera = QStringLiteral("com.kestrelon.app.cameraextension");

// Records the answers of requests the test makes itself.
class Answers : public QObject, public SystemExtensionRequestDelegate
{
public:
    // One word per callback, in order of arrival. Comparing the whole list with a single
    // "completed" therefore also proves that no approval was asked for and nothing failed before
    // it.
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
    void requestDidFail(const SystemExtensionRequest&, const SystemExtensionError&) override
    {
        answers << QStringLiteral("failed");
    }
};

// Opens a new connection for each read, so it follows the camera across a restart. No device, no
// value and a value of another type all come back as an empty array; callers that poll simply try
// again.
QByteArray cameraProperty(const char* selector)
{
    auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
    const auto value = client ? client->property({QString::fromLatin1(selector)}) : std::nullopt;
    return value && std::holds_alternative<QByteArray>(*value) ? std::get<QByteArray>(*value) : QByteArray();
}

// Returns the first matching device, or an empty string while no camera is listed. The restart
// test relies on a restarted camera having a different ID.
QString cameraDeviceID()
{
    for (const auto& d : CameraDeviceClient::devices())
        if (d.name.contains(QStringLiteral("kestrelon")))
            return d.deviceID;
    return {};
}

// One public card, as the stand-in agent sends it.
QJsonObject agentConfig()
{
    QJsonObject card;
    card.insert("id", "shown");
    card.insert("kind", "test_card");
    // The word "shown" is the marker that the tests look for, in quotes, in the camera's widget
    // property.
    card.insert("name", "shown");
    card.insert("enabled", true);
    card.insert("position", QJsonObject{{"x", 0.5}, {"y", 0.5}});
    card.insert("size", QJsonObject{{"width", 0.25}, {"height", 0.25}});
    card.insert("config", QJsonObject{{"bg_color", "#00FF00"}});
    card.insert("render_target", "public");
    QJsonObject config;
    config.insert("widgets", QJsonArray{card});
    return config;
}

} // namespace

// The slots run in the order they are declared and share one application and one camera. Launching
// happens once in initTestCase, each later slot starts from the state the one before it left, and
// the slot that deactivates the camera has to stay last.
class CameraExtensionActivationTest : public QObject
{
    Q_OBJECT

    // Short: the camera's socket path must fit a socket address.
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/ka-XXXXXX")};
    // Kept apart from the application's own directory so that the path of the running program
    // tells which copy it came from.
    QTemporaryDir m_old{QDir::tempPath() + QStringLiteral("/ka-old-XXXXXX")};
    // Declared before the two objects that hold its address, so it outlives them. Only probeUntil
    // moves it, so no time passes on it between those calls.
    ManualClock m_clock;
    std::unique_ptr<ExtensionStatusController> m_status;
    std::unique_ptr<AppDelegate> m_delegate;
    // Guards m_lines, which the log sink appends to and count reads.
    std::mutex m_mutex;
    QStringList m_lines;

    // Counts lines, not occurrences, over the whole run: m_lines is never cleared. A test that
    // expects a new line has to compare with a count taken earlier.
    int count(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(),
                                 [&](const QString& l) { return l.contains(text); }));
    }

    // Probes run on the test's clock: step it until the condition holds.
    bool probeUntil(const std::function<bool()>& condition)
    {
        // The limit is measured in real time because m_clock stands still unless stepped. At 50 ms
        // a round, 15 seconds allow at most about 300 steps.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000) {
            // Waiting first lets the event loop deliver the results of the previous step before
            // the condition is checked. If the condition already holds, the clock is not moved at
            // all.
            QTest::qWait(50);
            if (condition())
                return true;
            m_clock.advance(ExtensionStatusController::healthProbeInterval);
        }
        // The loop can end just after a step, so the condition gets one last look.
        return condition();
    }

    // The XDG variables take precedence over the defaults derived from HOME, so changing HOME
    // alone would leave the user's real directories in use wherever they are set.
    static void setHome(const QString& home)
    {
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(home + QStringLiteral("/.local/state")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home + QStringLiteral("/runtime")));
    }

    // Every setting the camera should hold now.
    void verifyEverySetting()
    {
        // Checked without waiting, so callers must first have waited for the widgets. A failed
        // check leaves only this helper; the test is marked as failed, but the calling slot
        // carries on.
        QVERIFY(QJsonDocument::fromJson(cameraProperty("vwcf")).toJson().contains("\"shown\""));
        // The crash opt-in, the background and the inset go out on the application's camera-write
        // queue, desk mode on its service's queue: each may land after the widgets.
        QTRY_COMPARE_WITH_TIMEOUT(cameraProperty("crep"), QByteArray(1, '\1'), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(
            QJsonDocument::fromJson(cameraProperty("bgcf")).object().value("mode").toString(),
            QStringLiteral("blur"), 5000);
        const auto pipSet = [this] {
            // The property may still be empty or not decodable, so the result is tested before its
            // fields are read.
            const auto pip = PiPDirective::decode(cameraProperty("pipc"));
            return pip && pip->enabled && pip->corner == QStringLiteral("topLeft");
        };
        QTRY_VERIFY_WITH_TIMEOUT(pipSet(), 5000);
        const auto deskSet = [this] {
            const auto desk = DeskModeDirective::decode(cameraProperty("splt"));
            return desk && desk->enabled && desk->face_corner == QStringLiteral("topRight");
        };
        QTRY_VERIFY_WITH_TIMEOUT(deskSet(), 5000);
    }

private slots:
    void initTestCase()
    {
        // Has to come before any path is looked up and before any process is started, since child
        // processes inherit this environment.
        setHome(m_home.path());
        qputenv("KESTRELON_TEST_PROPERTY_WRITER", QFile::encodeName(QCoreApplication::applicationFilePath()));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
        // Installed before the launch, because the drift, replacement and legacy lines that are
        // counted later may be logged during it.
        Logger::setTestSink([this](const LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });

        // An older installation registered its camera extension earlier and it runs.
        SystemExtensionDirectories old = SystemExtensionDirectories::standard();
        // Only the programs and the descriptions move. The other directories stay the standard
        // ones, so the application under test finds this registration as its own.
        old.programs = m_old.filePath(QStringLiteral("libexec/kestrelon"));
        old.bundled = m_old.filePath(QStringLiteral("share/kestrelon/system-extensions"));
        QDir().mkpath(old.programs);
        QDir().mkpath(old.bundled);
        // Both programs are copies of the current build. What makes the installation older is its
        // location and the version in the description below.
        for (const char* name : {"kestrelon-extension-supervisor", "kestrelon-camera-extension"})
            QVERIFY(
                QFile::copy(paths::applicationExecutableDirectory() + QLatin1Char('/') + QLatin1String(name),
                            old.programs + QLatin1Char('/') + QLatin1String(name)));
        QFile description(old.bundled + QLatin1Char('/') + kCamera + QStringLiteral(".json"));
        QVERIFY(description.open(QIODevice::WriteOnly));
        // Version 0.0.9 and build 0 reappear in the expected log lines as "installed=0" and
        // "0.0.9/0"; change them together.
        description.write(
            QStringLiteral("{\"identifier\":\"%1\",\"program\":\"kestrelon-camera-extension\","
                           "\"CFBundleShortVersionString\":\"0.0.9\",\"CFBundleVersion\":\"0\"}")
                .arg(kCamera)
                .toUtf8());
        // Closing flushes the buffered text, so the manager below reads a complete description.
        description.close();
        UserSystemExtensionManager oldManager(old);
        Answers answers;
        auto request = SystemExtensionRequest::activationRequest(kCamera);
        request->setDelegate(&answers, &answers);
        oldManager.submitRequest(request);
        // Also keeps the local manager and delegate alive until the request has been answered.
        QTRY_COMPARE(answers.answers, QStringList{"completed"});
        // The application must meet a camera that is really running, not merely a registered one.
        QTRY_VERIFY_WITH_TIMEOUT(!cameraDeviceID().isEmpty(), 10000);

        // Settings the camera must keep.
        MeetingPreference::setCrashReportsOptIn(true);
        BackgroundPreference::setMode(BackgroundPreference::Mode::blur);
        PiPPreference::setEnabled(true);
        PiPPreference::setCorner(PiPCorner::topLeft);
        // The result is dropped. The call makes sure the migrations are over before the values
        // below are stored.
        DeskModePreference::enabled(); // the one-time migrations run on the first read
        DeskModePreference::setFaceCamOverlay(true);
        DeskModePreference::setFaceCamCorner(DeskModeFaceCamCorner::topRight);
        DeskModePreference::setEnabled(true);

        const QString configPath = m_home.filePath(QStringLiteral("agent-config.json"));
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(agentConfig()).toJson());
        file.close();

        ExtensionStatusController::Dependencies dependencies;
        dependencies.clock = &m_clock;
        dependencies.manager = &SystemExtensionManager::shared();
        m_status = std::make_unique<ExtensionStatusController>(std::move(dependencies));
        AppDelegateConfiguration configuration;
        configuration.agent.baseEnvironment = QProcessEnvironment::systemEnvironment();
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_CONFIG"), configPath);
        // Ten minutes, far longer than any single wait in these tests.
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"),
                                                   QStringLiteral("600000"));
        configuration.agent.stopGrace = 1000ms;
        configuration.clock = &m_clock;
        // Passed as a plain pointer: m_status has to exist before the delegate and be destroyed
        // after it.
        configuration.extensionStatus = m_status.get();
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
        m_delegate->setInstanceDirectory(m_home.filePath(QStringLiteral("instance")));
        m_delegate->applicationDidFinishLaunching();
    }

    void cleanupTestCase()
    {
        // The delegate goes first because it uses m_status. The sink captures this object, so it
        // is removed once both are gone.
        m_delegate.reset();
        m_status.reset();
        Logger::setTestSink(nullptr);
        // The service runs in processes of its own and would otherwise outlive the test. After a
        // full run the camera is already deactivated, so this must succeed with nothing running
        // too.
        QVERIFY(systemextensions::stopService(kCamera, SystemExtensionDirectories::standard()));
    }

    void anOlderRegisteredVersionIsReplacedAndTheCameraKeepsTheWidgets()
    {
        QTRY_COMPARE_WITH_TIMEOUT(
            count(
                QStringLiteral("Extension drift detected (installed=0 bundled=" KESTRELON_BUILD_NUMBER ")")),
            1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("Replacing extension 0.0.9/0 → " KESTRELON_VERSION
                                                       "/" KESTRELON_BUILD_NUMBER)),
                                  1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_status->state().is(ExtensionState::Case::activated) &&
                                     m_status->state().version == QStringLiteral(KESTRELON_BUILD_NUMBER),
                                 10000);
        const auto running =
            systemextensions::runningService(kCamera, SystemExtensionDirectories::standard());
        QVERIFY(running);
        // The service can be running before its camera program has a process ID, so wait for a
        // positive one before using it.
        QTRY_VERIFY(
            systemextensions::runningService(kCamera, SystemExtensionDirectories::standard())->program > 0);
        const qint64 program =
            systemextensions::runningService(kCamera, SystemExtensionDirectories::standard())->program;
        // The link in /proc names the file actually being executed. A camera left from the older
        // installation would show a path under m_old.
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(program)).symLinkTarget(),
                 paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-camera-extension"));

        // Once the new camera is seen, it gets every setting, the widgets included.
        QVERIFY(probeUntil([&] { return m_status->state().deviceVisible; }));
        // A visible device does not yet mean the widgets were written, and verifyEverySetting does
        // not wait for them.
        QVERIFY(probeUntil(
            [&] { return QJsonDocument::fromJson(cameraProperty("vwcf")).toJson().contains("\"shown\""); }));
        verifyEverySetting();
    }

    void aKilledCameraIsRestartedAndGetsEverySettingAgain()
    {
        const auto dirs = SystemExtensionDirectories::standard();
        const qint64 program = systemextensions::runningService(kCamera, dirs)->program;
        const QString device = cameraDeviceID();
        // Earlier publications are in the log already, so only a rise above this count proves a
        // new one.
        const int desk = count(QStringLiteral("publishDeskMode: enabled=1"));
        // Created before the kill so that no signal can be missed.
        QSignalSpy appeared(m_status.get(), &ExtensionStatusController::cameraDeviceAppeared);
        // SIGKILL cannot be caught, so the camera gets no chance to save or hand over anything.
        QCOMPARE(::kill(pid_t(program), SIGKILL), 0);
        // The first condition rules out the gap with no camera, the second the old device still
        // being listed. The clock has not moved since the kill, so no probe has yet been due that
        // would bring the settings back.
        QTRY_VERIFY_WITH_TIMEOUT(!cameraDeviceID().isEmpty() && cameraDeviceID() != device, 10000);
        // The restarted camera starts empty.
        QVERIFY(cameraProperty("vwcf").isEmpty() || !cameraProperty("vwcf").contains("shown"));
        QVERIFY(probeUntil([&] { return appeared.count() >= 1; }));
        QTRY_VERIFY(QJsonDocument::fromJson(cameraProperty("vwcf")).toJson().contains("\"shown\""));
        verifyEverySetting();
        QTRY_VERIFY(count(QStringLiteral("publishDeskMode: enabled=1")) > desk);
    }

    void frameFlowOnceCompletesOnboarding()
    {
        // Stays in scope to the end of the slot, so the stream is still open while the probes look
        // for frames.
        auto consumer = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        QVERIFY(consumer && consumer->startStream());
        QVERIFY(consumer->nextFrame(5s).has_value());
        QVERIFY(probeUntil([&] { return m_status->state().framesFlowing; }));
        QCOMPARE(m_status->state().description(),
                 QStringLiteral("activated(installedVersion: \"" KESTRELON_BUILD_NUMBER
                                "\", deviceVisible: true, framesFlowing: true)"));
        QTRY_VERIFY(UserDefaults::standard().boolForKey(AppDelegate::onboardingCompletedKey));
    }

    void theLegacyRequestIsMadeOncePerAccount()
    {
        // No waiting here: the request was submitted at launch, and only its answer may still be
        // on the way.
        QCOMPARE(count(QStringLiteral("Submitting deactivation request for legacy extension "
                                      "com.qorb.Harrowgate.CameraExtension")),
                 1);
        QTRY_COMPARE(count(QStringLiteral("Legacy-ext deactivation failed (probably already gone)")), 1);
        // The key is set although the request failed, so a failure is not a reason to ask again.
        QVERIFY(UserDefaults::standard().boolForKey(AppDelegate::legacyDeactivationRequestedKey));
        m_delegate->requestLegacyExtensionDeactivationIfNeeded();
        // Gives a wrongly repeated request time to reach the log before the count. The shorter
        // text below matches whatever identifier follows it.
        QTest::qWait(100);
        QCOMPARE(count(QStringLiteral("Submitting deactivation request for legacy extension")), 1);
        // Nothing of it on disk: Linux never had that extension.
        QVERIFY(!QFile::exists(systemextensions::registrationPath(
            QStringLiteral("com.qorb.Harrowgate.CameraExtension"), SystemExtensionDirectories::standard())));
    }

    void aFinishedDeactivationIsNotReportedAsActivated()
    {
        auto request = SystemExtensionRequest::deactivationRequest(kCamera);
        // The application's own delegate gets the answer, so a "completed" for a deactivation
        // arrives where one for an activation would.
        request->setDelegate(m_delegate.get(), m_delegate.get());
        SystemExtensionManager::shared().submitRequest(request);
        QTRY_COMPARE_WITH_TIMEOUT(m_status->state().name(), QStringLiteral("notInstalled"), 10000);
        // A late answer could still overwrite the state, so it is checked again after a pause.
        QTest::qWait(100);
        QCOMPARE(m_status->state().name(), QStringLiteral("notInstalled"));
        QVERIFY(!systemextensions::runningService(kCamera, SystemExtensionDirectories::standard()));
    }
};

QTEST_MAIN(CameraExtensionActivationTest)
#include "tst_camera_extension_activation.moc"
