// The check catalogue against the real desktop: the application with its camera service and
// agent, the session's keyring and sound server. Every check answers; a stopped camera service
// and a stopped agent fail their checks, and the offered fixes bring them back; without a
// Secret Service the key check says so.
#include "APIKeyStore.h"
#include "AppDelegate.h"
#include "CalendarSource.h"
#include "DiagnosticChecks.h"
#include "DiagnosticEngine.h"
#include "DiagnosticWindowController.h"
#include "SettingsWindowController.h"
#include "ExtensionStatusController.h"
#include "StandInLoopback.h"
#include "TokenStore.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "keychain/Keychain.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The service identifier handed to stopService, both when a test stops the camera on purpose and
// when the suite cleans up after itself.
const QString kCamera = QStringLiteral("com.kestrelon.app.cameraextension");
// Turns this same binary into the child process of theKeyCheckReadsTheSessionsSecretService. main
// only looks at whether it is set, so its value does not matter.
const char* const kChildVariable = "KESTRELON_DIAGNOSTIC_KEYS_CHILD";

// Runs the matching check afresh on each call, so a QTRY macro can poll it until the desktop
// catches up; the other runners stay untouched. An unknown id gives an empty optional, and callers
// dereference the result at once, so the id must be one from the catalogue.
std::optional<DiagnosticResult> resultFor(const QString& id)
{
    for (const DiagnosticCheck& check : DiagnosticChecks::all())
        if (check.id == id)
            return check.runner();
    return std::nullopt;
}

// Asks the camera service's device list directly, past the checks and the status controller, so a
// stop or a restart is confirmed by a second route. The match is a case-sensitive substring of the
// device name.
bool cameraListed()
{
    for (const auto& d : CameraDeviceClient::devices({}, 1000ms))
        if (d.name.contains(QStringLiteral("kestrelon")))
            return true;
    return false;
}

// Sits next to the test binary rather than in the temporary home, so reports and pictures outlive
// the run. mkpath also succeeds when the folder already exists.
QString outputDirectory()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// One delegate, launched in initTestCase, serves all the tests, and Qt Test runs them in the order
// they are declared. A test that stops the camera service or the agent must therefore bring it
// back, and one that stores a key, a token file or a calendar choice must undo it, or later tests
// start from a different desktop.
class DiagnosticDesktopTest : public QObject
{
    Q_OBJECT
    // Short: the camera's socket path must fit a socket address.
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/kd-XXXXXX")};
    // A v4l2loopback device labelled for us, for the camera service and the checks alike.
    StandInLoopback m_loopback;
    // Shared by the status controller and the delegate through raw pointers, so their timers move
    // only when a test advances it. It is declared before both and thus destroyed after them.
    ManualClock m_clock;
    // The delegate borrows this pointer and setShared publishes it, so it has to outlive the
    // delegate and be unpublished before it is freed.
    std::unique_ptr<ExtensionStatusController> m_status;
    std::unique_ptr<AppDelegate> m_delegate;

    // The status probes run on the test's clock: step it until the condition holds.
    bool probeUntil(const std::function<bool()>& condition)
    {
        // The limit counts real time, because the manual clock jumps by a whole interval per round
        // and says nothing about how long real processes have had.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            // Runs the event loop, so that replies from real processes and sockets can arrive
            // between two steps of the clock.
            QTest::qWait(50);
            if (condition())
                return true;
            // Makes the next status probe due at once. The condition is looked at first, so one
            // that already holds leaves the clock where it was.
            m_clock.advance(ExtensionStatusController::healthProbeInterval);
        }
        // A last look, since the final round may have advanced the clock without checking what
        // that brought.
        return condition();
    }

private slots:
    void initTestCase()
    {
        // The environment is redirected before the delegate is made, so paths worked out later
        // land in the temporary home, and child processes inherit the same values.
        const QString home = m_home.path();
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(home + QStringLiteral("/.local/state")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home + QStringLiteral("/runtime")));
        qputenv("KESTRELON_TEST_PROPERTY_WRITER", QFile::encodeName(QCoreApplication::applicationFilePath()));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
        // The node is in place before the application launches, so the camera service finds its
        // device from the start.
        m_loopback.addNode(0, "kestrelon Virtual Camera");
        qputenv("KESTRELON_V4L2_STANDIN_DIR", QFile::encodeName(m_loopback.path()));

        ExtensionStatusController::Dependencies dependencies;
        dependencies.clock = &m_clock;
        m_status = std::make_unique<ExtensionStatusController>(std::move(dependencies));
        // Published before the delegate is built, so code that reaches for the shared controller
        // during launch meets this instance.
        ExtensionStatusController::setShared(m_status.get());
        AppDelegateConfiguration configuration;
        configuration.agent.stopGrace = 1000ms;
        configuration.clock = &m_clock;
        configuration.extensionStatus = m_status.get();
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
        // Set before launch and kept in the temporary home, so the run does not share an instance
        // directory with an application already open on the desktop.
        m_delegate->setInstanceDirectory(m_home.filePath(QStringLiteral("instance")));
        m_delegate->applicationDidFinishLaunching();

        // The first two waits step the test's clock, because the status changes through probes;
        // the agent is a real process, so the third wait simply polls in real time. If one of them
        // fails, Qt Test runs none of the test functions.
        QVERIFY(probeUntil([&] { return m_status->state().is(ExtensionState::Case::activated); }));
        QVERIFY(probeUntil([&] { return m_status->state().deviceVisible; }));
        QTRY_VERIFY_WITH_TIMEOUT(m_delegate->supervisedAgentProcess().running, 10000);
    }

    void cleanupTestCase()
    {
        // The delegate goes first because it holds a raw pointer to the controller. The shared
        // pointer is cleared before its owner frees the object, and the service is stopped once
        // nothing here probes it any more.
        m_delegate.reset();
        ExtensionStatusController::setShared(nullptr);
        m_status.reset();
        systemextensions::stopService(kCamera, SystemExtensionDirectories::standard());
    }

    void everyCheckAnswersAndTheReportListsThem()
    {
        const std::vector<DiagnosticResult> results = DiagnosticEngine::runAll();
        const std::vector<DiagnosticCheck> catalogue = DiagnosticChecks::all();
        // A failed QCOMPARE leaves the function, so equal sizes are settled before the loop
        // indexes both lists.
        QCOMPARE(results.size(), catalogue.size());
        for (size_t i = 0; i < results.size(); ++i) {
            QCOMPARE(results[i].id, catalogue[i].id);
            qInfo("%s: %s — %s", qPrintable(results[i].id), qPrintable(rawValue(results[i].status)),
                  qPrintable(results[i].summary));
        }
        // An id that is not among the results reads as an error, so a renamed or dropped check
        // fails the list of expected ok results below.
        const auto status = [&](const char* id) {
            for (const auto& r : results)
                if (r.id == QLatin1String(id))
                    return r.status;
            return DiagnosticStatus::error;
        };
        // Checks named neither here nor below, such as macos.version or audio.system-capture, only
        // have to answer: their status is logged but not asserted.
        for (const char* id : {"app.build", "extension.installed", "extension.version_drift",
                               "extension.device_visible", "extension.zombies", "tcc.camera",
                               "tcc.microphone", "agent.running", "background.config", "feature.deskmode"})
            QVERIFY2(status(id) == DiagnosticStatus::ok, id);
        // Nothing signed the session in, and it holds no keys: the two say so.
        QCOMPARE(status("agent.token"), DiagnosticStatus::error);
        QCOMPARE(status("ai.provider_keys"), DiagnosticStatus::warning);

        const QString report = DiagnosticEngine::markdownReport(results);
        const DiagnosticSummary counts = DiagnosticEngine::summary(results);
        // Split at line feeds, the head of the report has fixed positions: title 0, blank 1, build
        // 2, OS 3, time 4, blank 5, summary 6. Build, OS and time vary, so only their prefixes are
        // compared, plus the Z that marks UTC.
        const QStringList lines = report.split(QLatin1Char('\n'));
        QCOMPARE(lines[0], QStringLiteral("# kestrelon diagnostic report"));
        QVERIFY(lines[2].startsWith(QStringLiteral("- Build: ")));
        QVERIFY(lines[3].startsWith(QStringLiteral("- OS: ")));
        QVERIFY(lines[4].startsWith(QStringLiteral("- Generated: ")) && lines[4].endsWith(QLatin1Char('Z')));
        QCOMPARE(lines[6], QStringLiteral("**Summary**: %1 ok, %2 warning, %3 error")
                               .arg(counts.ok)
                               .arg(counts.warning)
                               .arg(counts.error));
        // Each section heading follows a line feed and starts with two number signs, so this
        // counts one per check. The title has a single sign and is not counted.
        QCOMPARE(report.count(QStringLiteral("\n## ")), 18);
        // The comparison stops before the version number, which differs from build to build.
        QVERIFY(report.contains(
            QStringLiteral("## \u2705 Camera extension installed + enabled\n\nActivated (version ")));
        QFile out(outputDirectory() + QStringLiteral("/diagnostic-report.md"));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(report.toUtf8());
    }

    void theWindowShowsTheDesktopsResults()
    {
        m_delegate->openDiagnosticWindow();
        DiagnosticWindowController* controller = m_delegate->diagnosticWindowController();
        QVERIFY(controller);
        QVERIFY(QTest::qWaitForWindowExposed(controller->window(), 30000));
        QCOMPARE(controller->grouped().size(), size_t(5));
        // An exposed window may still be laying out its rows; the pause lets that settle before
        // the picture is taken and the scroll range is read.
        QTest::qWait(200);
        QVERIFY(controller->window()->grab().save(outputDirectory() +
                                                  QStringLiteral("/diagnostic-window-desktop.png")));
        // The end of the list: the agent rows with the sign-in hint.
        QScrollArea* list = controller->window()->findChild<QScrollArea*>();
        QVERIFY(list);
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        QVERIFY(controller->window()->grab().save(outputDirectory() +
                                                  QStringLiteral("/diagnostic-window-desktop-end.png")));
        // A second opening has to reuse the controller, which the pointer comparison proves.
        m_delegate->openDiagnosticWindow();
        QCOMPARE(m_delegate->diagnosticWindowController(), controller);
        controller->window()->close();
    }

    // Before the first sign-in the missing token is logged with the other failed checks, but no
    // error window greets the user for a step they have not taken yet.
    void thePreflightLeavesTheFirstSignInToTheUser()
    {
        UserDefaults& defaults = UserDefaults::standard();
        // A marker left over for this build would keep the window closed by itself, and the test
        // would then pass without proving anything.
        defaults.remove(AppDelegate::preflightDismissedForBuildKey);
        if (DiagnosticWindowController* open = m_delegate->diagnosticWindowController())
            open->window()->close();
        // The file has to be absent, not just empty: absence means nobody has signed in yet, while
        // the next test uses an empty file for a token that was lost.
        QVERIFY(TokenStore::tokenFileURL());
        QVERIFY(!QFileInfo::exists(*TokenStore::tokenFileURL()));
        QStringList lines;
        Logger::setTestSink([&lines](const LogEntry& entry) {
            if (entry.message.startsWith(QLatin1String("Pre-flight")))
                lines << entry.message;
        });
        m_delegate->runPreflightCheck();
        // The sink holds a reference to the local list, so it is removed before the checks below,
        // which may leave the function early.
        Logger::setTestSink(nullptr);
        DiagnosticWindowController* controller = m_delegate->diagnosticWindowController();
        QVERIFY(!controller || !controller->window()->isVisible());
        // A run that kept the window closed must not use up the one surfacing this build is
        // allowed.
        QVERIFY(!defaults.stringForKey(AppDelegate::preflightDismissedForBuildKey));
        // The logged line is built as "Pre-flight", status, title, id in brackets, then the
        // summary of the check.
        QVERIFY2(lines.contains(QStringLiteral("Pre-flight error: Agent authentication token (agent.token) — "
                                               "Missing — sign in from the dashboard.")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY2(
            lines.contains(QStringLiteral("Pre-flight warning: AI provider API keys (ai.provider_keys) — "
                                          "No API keys set + local AI disabled — AI features will fall "
                                          "back to engine-unavailable state.")),
            qPrintable(lines.join(QLatin1Char('\n'))));
    }

    // An error at launch opens the diagnostic window once per build; the recovery action lets
    // the next run surface it again. (An empty token file: signed in once, the token is gone.)
    void thePreflightSurfacesErrorsOncePerBuild()
    {
        UserDefaults& defaults = UserDefaults::standard();
        defaults.remove(AppDelegate::preflightDismissedForBuildKey);
        if (DiagnosticWindowController* open = m_delegate->diagnosticWindowController())
            open->window()->close();
        QFile token(*TokenStore::tokenFileURL());
        // Opening for writing creates the file with no bytes in it, which is all this case needs.
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.close();
        // Removes the file even when a check below leaves the function early, so later tests again
        // see a session that never signed in.
        const auto removeToken = qScopeGuard([&token] { token.remove(); });
        m_delegate->runPreflightCheck();
        DiagnosticWindowController* controller = m_delegate->diagnosticWindowController();
        QVERIFY(controller && controller->window()->isVisible());
        const QString build = BundleInfo::main().buildNumber();
        // The marker stores the build number itself, with "?" for an empty one, so a build without
        // a number still counts as dismissed.
        QCOMPARE(defaults.stringForKey(AppDelegate::preflightDismissedForBuildKey),
                 std::optional<QString>(build.isEmpty() ? QStringLiteral("?") : build));
        controller->window()->close();

        // The error is still there, but the stored marker matches this build, so the window stays
        // closed until the reset clears it.
        m_delegate->runPreflightCheck();
        QVERIFY(!controller->window()->isVisible());
        m_delegate->resetPreflightSurfacingFlag();
        m_delegate->runPreflightCheck();
        QVERIFY(controller->window()->isVisible());
        controller->window()->close();
    }

    void aStoppedCameraServiceFailsAndItsFixRestartsIt()
    {
        QVERIFY(systemextensions::stopService(kCamera, SystemExtensionDirectories::standard()));
        QTRY_VERIFY_WITH_TIMEOUT(!cameraListed(), 10000);
        // This result is kept: its fix is called further down, after the window has been opened
        // for the picture.
        auto visible = resultFor(QStringLiteral("extension.device_visible"));
        QCOMPARE(visible->status, DiagnosticStatus::error);
        QCOMPARE(visible->summary, QStringLiteral("Not found in the camera list."));
        QCOMPARE(visible->fixActionLabel.value_or(QString()), QStringLiteral("Restart Camera Extension"));
        m_delegate->openDiagnosticWindow();
        QWidget* window = m_delegate->diagnosticWindowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        QTest::qWait(200);
        QVERIFY(
            window->grab().save(outputDirectory() + QStringLiteral("/diagnostic-window-camera-stopped.png")));
        window->close();

        // True only says that the restart was started, so the waits that follow have to see the
        // camera come back.
        QVERIFY(visible->fixAction());
        // The waits below poll in real time and never move the test's clock, so without this step
        // the second half of the restart would not come.
        m_clock.advance(500ms); // the activation follows the deactivation
        QTRY_VERIFY_WITH_TIMEOUT(cameraListed(), 15000);
        // Listed, and its frames reach the loopback device again.
        QTRY_COMPARE_WITH_TIMEOUT(resultFor(QStringLiteral("extension.device_visible"))->status, DiagnosticStatus::ok,
                                  5000);
        // The status controller learns of the return through its own probes, so they are stepped
        // before the installed check is read.
        QVERIFY(probeUntil([&] {
            return m_status->state().is(ExtensionState::Case::activated) && m_status->state().deviceVisible;
        }));
        QCOMPARE(resultFor(QStringLiteral("extension.installed"))->status, DiagnosticStatus::ok);
    }

    void aStoppedAgentFailsAndItsFixStartsIt()
    {
        // Atomic because the sink sets it from whichever thread writes the log entry. The sink is
        // in place before the stop, so the message cannot slip past.
        std::atomic<bool> exited{false};
        Logger::setTestSink([&exited](const LogEntry& entry) {
            if (entry.message.startsWith(QStringLiteral("Agent exited")))
                exited = true;
        });
        m_delegate->agentSupervisor()->stop();
        // The supervisor has let go of the old process before the fix asks for a new one.
        QTRY_VERIFY_WITH_TIMEOUT(exited.load(), 10000);
        Logger::setTestSink(nullptr);
        QVERIFY(!m_delegate->supervisedAgentProcess().running);
        auto agent = resultFor(QStringLiteral("agent.running"));
        QCOMPARE(agent->status, DiagnosticStatus::error);
        QCOMPARE(agent->summary, QStringLiteral("Not running."));
        QCOMPARE(agent->fixActionLabel.value_or(QString()), QStringLiteral("Restart Agent"));
        QVERIFY(agent->fixAction());
        // A start within the supervisor's back-off waits for it, on the test's clock.
        QVERIFY(probeUntil(
            [] { return resultFor(QStringLiteral("agent.running"))->status == DiagnosticStatus::ok; }));
    }

    // The fixes act on the delegate that was made, with nothing else to hand them over: Outlook
    // chosen but never signed in, "Open Settings" opens its settings window.
    void theSettingsFixOpensTheDelegatesSettings()
    {
        CalendarSource::setCurrent(CalendarSource::outlook);
        // Puts the calendar source back even if a check fails, so Outlook does not stay chosen for
        // the tests that follow.
        const auto systemCalendar = qScopeGuard([] { CalendarSource::setCurrent(CalendarSource::apple); });
        const auto outlook = resultFor(QStringLiteral("calendar.outlook_oauth"));
        QCOMPARE(outlook->fixActionLabel.value_or(QString()), QStringLiteral("Open Settings"));
        // The settings window must not be open beforehand, or seeing it visible afterwards would
        // not be the fix's doing.
        QVERIFY(!m_delegate->settingsWindowController() || !m_delegate->settingsWindowController()->window()->isVisible());
        QVERIFY(outlook->fixAction());
        QVERIFY(m_delegate->settingsWindowController());
        QTRY_VERIFY(m_delegate->settingsWindowController()->window()->isVisible());
        m_delegate->settingsWindowController()->window()->close();
    }

    void theKeyCheckReadsTheSessionsSecretService()
    {
        QCOMPARE(resultFor(QStringLiteral("ai.provider_keys"))->status, DiagnosticStatus::warning);
        // This goes into the keyring of the real session, so the key is removed again below; left
        // behind, it would turn the expected warning of the next run into something else.
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-test"), QStringLiteral("openai")));
        QCOMPARE(resultFor(QStringLiteral("ai.provider_keys"))->summary,
                 QStringLiteral("Configured: OpenAI."));
        QVERIFY(Keychain::shared().remove(APIKeyStore::baseQuery(QStringLiteral("openai"))).ok());

        // The same check in a process whose session bus is gone: no Secret Service at all.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        // An address whose socket does not exist, rather than no address at all: with the variable
        // unset, a D-Bus library may look for a session bus on its own.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + m_home.filePath(QStringLiteral("no-bus")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        // Looks for the child's "status|summary" line anywhere in the output, so other printed
        // lines do no harm.
        QVERIFY2(out.contains(QStringLiteral("error|No Secret Service — API keys can't be read or stored.")),
                 qPrintable(out));
    }
};

int main(int argc, char** argv)
{
    // Tested before anything else: a child that went on to run the tests would reach the key test
    // and start a child of its own. It also needs no display, so a QCoreApplication is enough.
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        QCoreApplication app(argc, argv);
        const auto r = resultFor(QStringLiteral("ai.provider_keys"));
        printf("%s|%s\n", qPrintable(rawValue(r->status)), qPrintable(r->summary));
        return 0;
    }
    QApplication app(argc, argv);
    // Made after the application and destroyed before it, as the widgets owned through the
    // delegate require.
    DiagnosticDesktopTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_diagnostic_desktop.moc"
