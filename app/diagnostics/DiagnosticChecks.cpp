/*
 * Builds the rows of the diagnostic report. Each factory near the end ties an id, title and
 * category to a runner through make; running the check yields one DiagnosticResult with a status,
 * a summary and sometimes a hint and a fix button. Runners take most facts from the shared
 * Environment, whose entries can be replaced one by one, and read preferences directly. What only
 * the application can do arrives through setApplicationActions and is looked up at each call, so
 * it may be set after the environment exists. Last, withSocketProblems can turn a finished row
 * into an error.
 */
#include "DiagnosticChecks.h"

#include "APIKeyStore.h"
#include "AppEnvironment.h"
#include "BackgroundImageStore.h"
#include "BackgroundPreference.h"
#include "CalendarSource.h"
#include "DeskModePreference.h"
#include "ExtensionStatusController.h"
#include "LinkOpening.h"
#include "MLSupervisor.h"
#include "MSGraphConfiguration.h"
#include "MSGraphTokenStore.h"
#include "MeetingPreference.h"
#include "SystemAudioSelfTest.h"
#include "TokenStore.h"
#include "camera-device/CameraDeviceClient.h"
#include "camera-device/CameraExtensionProvider.h"
#include "core/AtomicFile.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "ipc/SocketPath.h"
#include "media/AudioCapture.h"
#include "media/VideoDeviceUse.h"
#include "screen/ProcessInfo.h"
#include "screen/X11Connection.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <cmath>
#include <mutex>
#include <sys/un.h>

namespace DiagnosticChecks {

namespace {

const QString kAppSystem = QStringLiteral("App & System");
const QString kCameraExtension = QStringLiteral("Camera Extension");
const QString kPermissions = QStringLiteral("Permissions");
const QString kAgent = QStringLiteral("Agent");
const QString kFeatures = QStringLiteral("Features");

const QString kNotYetRequested = QStringLiteral("Not yet requested.");
const QString kUnknownState = QStringLiteral("Unknown state.");
// Label of the camera and calendar buttons. On the camera row it stands for a fresh access
// request, on the calendar row for a queued one.
const QString kRequestAccess = QStringLiteral("Check Again");
const QString kRestartExtension = QStringLiteral("Restart Camera Extension");

const QString kBuiltInSupportEmail = QStringLiteral("support@kestrelon.com");
// Compared with the major number only, so each 12.x release passes.
constexpr int kMinimumDebianMajor = 12;

// Guards g_selfTest, which can be replaced while a check's button is in use. Users copy the
// function under the lock and call it after releasing it, because the test takes seconds.
std::mutex g_selfTestMutex;
// The fix of the system-audio row; tests put a stand-in here.
std::function<bool()> g_selfTest = [] { return runSystemAudioCaptureTest(); };

// Runs the calendar access request away from the thread that pressed the button. The queue is
// created on first use and shared by later requests, which therefore run one after another.
platform::SerialQueue& requestQueue()
{
    static platform::SerialQueue queue(QStringLiteral("com.kestrelon.app.DiagnosticChecks"));
    return queue;
}

// Common constructor of the rows: id and title come from the check, so a runner supplies only its
// findings.
DiagnosticResult result(const DiagnosticCheck& check, DiagnosticStatus status, const QString& summary,
                        std::optional<QString> hint = std::nullopt, std::function<bool()> fix = {},
                        std::optional<QString> fixLabel = std::nullopt)
{
    DiagnosticResult r;
    r.id = check.id;
    r.title = check.title;
    r.status = status;
    r.summary = summary;
    r.hint = std::move(hint);
    // A button needs both an action and a label. If either is missing, neither is stored, so a
    // result never carries half of the pair.
    if (fix && fixLabel) {
        r.fixAction = std::move(fix);
        r.fixActionLabel = std::move(fixLabel);
    }
    return r;
}

// A socket of the row's feature that cannot listen makes the row an error that names it.
DiagnosticResult withSocketProblems(DiagnosticResult r)
{
    // The sockets entry may be unset, in which case the row passes through unchanged.
    if (!environment().sockets)
        return r;
    QStringList names;
    QStringList problems;
    for (const ProgramSocket& socket : environment().sockets()) {
        // Sockets are matched to rows by the check's id string. Changing an id in a factory below
        // without changing checkID where the sockets are listed would silently drop their problems
        // from the row.
        if (socket.checkID != r.id)
            continue;
        const QString problem = socketProblem(socket);
        if (problem.isEmpty())
            continue;
        names << socket.name;
        problems << problem;
    }
    if (names.isEmpty())
        return r;
    // For two sockets named A and B this reads "A, B cannot listen." The row becomes an error
    // whatever the runner found, while its own summary stays in front.
    const QString cannot = names.join(QStringLiteral(", ")) + QStringLiteral(" cannot listen.");
    r.status = DiagnosticStatus::error;
    r.summary += QLatin1Char(' ') + cannot;
    // The report can have a wording of its own, so the addition must go into both texts; otherwise
    // the report would show an error without its cause.
    if (r.reportSummary)
        *r.reportSummary += QLatin1Char(' ') + cannot;
    // Socket problems come first, one per line, and the runner's own hint follows. A fix button
    // set by the runner is kept.
    const QString why = problems.join(QLatin1Char('\n'));
    r.hint = r.hint ? why + QLatin1Char('\n') + *r.hint : why;
    return r;
}

// Wraps a runner in a DiagnosticCheck. The lambda copies the check while its runner is still
// empty, so the copy carries id, title and category and does not contain itself. Going through
// here is what gives a row its socket test.
DiagnosticCheck make(const char* id, const char* title, const QString& category,
                     DiagnosticResult (*run)(const DiagnosticCheck&))
{
    DiagnosticCheck check{QString::fromUtf8(id), QString::fromUtf8(title), category, {}};
    check.runner = [check, run] { return withSocketProblems(run(check)); };
    return check;
}

// The environment is read when the button is pressed, not when the row is built, so a replaced
// entry takes effect on existing rows. The result is true even when no restart action is set: it
// does not tell whether the extension came up.
std::function<bool()> restartExtensionFix()
{
    return [] {
        if (environment().restartExtension)
            environment().restartExtension();
        return true;
    };
}

// A missing key or a value of another type, such as a number, gives a question mark instead of an
// empty space in the build row.
QString bundleString(const QString& key)
{
    const QVariant value = platform::BundleInfo::main().value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QStringLiteral("?");
}

bool boolDefault(const QString& key)
{
    return platform::UserDefaults::standard().boolForKey(key);
}

// Lets a caller fix the time through the environment; the system clock is used when none was
// given.
platform::Clock& clock()
{
    return environment().clock ? *environment().clock : platform::Clock::system();
}

// ---- Defaults: the Linux facilities behind each check.

QStringList systemCameraDeviceNames()
{
    // Joins two sources, the camera service and the V4L2 devices, so a camera that appears in both
    // is listed twice. That does no harm to runDeviceVisible, which only asks whether some name
    // matches. The service query is given a limit of 1000 ms.
    QStringList names;
    for (const auto& device : platform::CameraDeviceClient::devices({}, std::chrono::milliseconds(1000)))
        names << device.name;
    // Meeting applications see V4L2 cameras: our loopback output counts as listed too.
    for (const auto& device : platform::videoDevices())
        names << device.name;
    return names;
}

// Counts leftovers of two sorts: a registration under the legacy identifier, and a running camera
// service whose program is not the registered one. Each contributes at most 1 here.
StaleExtensions systemStaleExtensions()
{
    const auto dirs = platform::SystemExtensionDirectories::standard();
    StaleExtensions stale;
    // A path that exists but is not a folder is reported as an error and ends the search with both
    // counts at 0. A folder that does not exist is not an error.
    if (QFileInfo::exists(dirs.registered) && !QFileInfo(dirs.registered).isDir()) {
        stale.error = QStringLiteral("%1 is not a folder").arg(dirs.registered);
        return stale;
    }
    if (platform::systemextensions::registered(ExtensionStatusController::legacyCameraExtensionIdentifier,
                                               dirs))
        stale.legacy = 1;
    const QString id = ExtensionStatusController::cameraExtensionIdentifier;
    const auto registration = platform::systemextensions::registered(id, dirs);
    const auto running = platform::systemextensions::runningService(id, dirs);
    if (running && running->program > 0) {
        // A camera still running another installation's program waits to be replaced.
        const auto process = platform::runningApplication(running->program);
        // The canonical path resolves symbolic links, so a registration through a link still
        // equals the path of the running program. Without a registration the expected path is
        // empty, and a running program with a known path then counts as pending.
        const QString expected =
            registration ? QFileInfo(registration->program).canonicalFilePath() : QString();
        // A process that has gone or whose path is unknown is not counted: without a path there is
        // nothing to compare.
        if (process && !process->executablePath.isEmpty() && process->executablePath != expected)
            stale.pending = 1;
    }
    return stale;
}

QStringList systemMicrophones()
{
    QStringList names;
    for (const auto& device : platform::AudioInputBackend::system().inputDevices())
        names << device.localizedName;
    return names;
}

// Tries to connect to the X server and returns the error text on failure, or nothing on success.
// The connection serves only this test and is dropped on return.
std::optional<QString> systemScreenCaptureProblem()
{
    const auto connection = platform::X11Connection::connect(false);
    if (!connection)
        return connection.error().message;
    return std::nullopt;
}

// Guards g_actions, which the application replaces as a whole while checks may be reading it.
std::mutex g_actionsMutex;
ApplicationActions g_actions;

// Returns a copy, so the lock is free again before an action runs. An action that itself calls
// setApplicationActions therefore does not deadlock, and a replacement does not pull a running
// function away.
ApplicationActions applicationActions()
{
    std::lock_guard lock(g_actionsMutex);
    return g_actions;
}

// Only the Whisper name is compared; each other name is answered for the llama program. A third
// program would need its own branch here.
bool systemMLBinaryPresent(const QString& name)
{
    MLSupervisor& supervisor = name == MLSupervisor::name(MLSupervisor::Binary::whisper)
                                   ? MLSupervisor::whisper()
                                   : MLSupervisor::llama();
    return supervisor.bundledBinaryURL().has_value();
}

// Wires each entry to the real system. The entries that use application actions fetch them inside
// the lambda, so an action registered later is found, and one that is not registered leads to a
// harmless default: an empty agent, false, no sockets or no effect.
Environment systemEnvironment()
{
    Environment e;
    e.system = [] { return platform::crash::SystemIdentity::current(); };
    e.extensionState = [] { return ExtensionStatusController::shared().state(); };
    e.bundledExtensionVersion = [] { return ExtensionStatusController::shared().bundledVersion(); };
    e.cameraDeviceNames = systemCameraDeviceNames;
    e.loopback = [] { return LoopbackCheck::currentFacts(); };
    e.staleExtensions = systemStaleExtensions;
    e.cameraAuthorization = [] { return platform::cameraAuthorizationStatus(); };
    e.microphones = systemMicrophones;
    e.screenCaptureProblem = systemScreenCaptureProblem;
    e.calendarAccess = [](QString* reason) { return platform::CalendarStore::accessStatus(reason); };
    // Returns as soon as the request is queued, so the row does not change until the checks run
    // again.
    e.requestCalendarAccess = [] { requestQueue().async([] { platform::CalendarStore::requestAccess(); }); };
    e.outlookToken = [] { return MSGraphTokenStore::load(); };
    e.outlookSignInAvailable = [] { return MSGraphConfiguration::current().signInAvailable(); };
    e.apiKeyStatus = [](const QString& provider) {
        return platform::Keychain::shared().read(APIKeyStore::baseQuery(provider)).status;
    };
    e.agent = [] {
        const ApplicationActions actions = applicationActions();
        // The default AgentProcess is neither supervised nor running, which runAgent shows as not
        // running with the advice to relaunch.
        return actions.agent ? actions.agent() : AgentProcess{};
    };
    e.restartAgent = [] {
        const ApplicationActions actions = applicationActions();
        // Without a restart action the answer is false, so the button reports failure instead of
        // pretending that a restart began.
        return actions.restartAgent && actions.restartAgent();
    };
    e.tokenFile = [] { return TokenStore::tokenFileURL(); };
    e.mlBinaryPresent = systemMLBinaryPresent;
    e.restartExtension = [] {
        if (const ApplicationActions actions = applicationActions(); actions.restartExtension)
            actions.restartExtension();
    };
    e.relaunch = [] {
        if (const ApplicationActions actions = applicationActions(); actions.relaunch)
            actions.relaunch();
    };
    e.openSettings = [] {
        if (const ApplicationActions actions = applicationActions(); actions.openSettings)
            actions.openSettings();
    };
    e.sockets = [] {
        const ApplicationActions actions = applicationActions();
        return actions.sockets ? actions.sockets() : std::vector<ProgramSocket>{};
    };
    return e;
}

// ---- Runners.

DiagnosticResult runOSVersion(const DiagnosticCheck& check)
{
    // The text is built for each system, but only Debian is held to a minimum version. An empty
    // pretty name becomes Linux, and the kernel release is added when known.
    const auto system = environment().system();
    QString description = system.prettyName.isEmpty() ? QStringLiteral("Linux") : system.prettyName;
    if (!system.kernelRelease.isEmpty())
        description += QStringLiteral(", Linux ") + system.kernelRelease;
    const bool debian = system.distributionName.startsWith(QStringLiteral("Debian"));
    bool numeric = false;
    // Takes the part before the first dot: 11.7 gives 11 and is refused, 12.5 gives 12 and passes.
    // A version that is empty or not a number leaves numeric false and is not judged.
    const int major = system.distributionVersion.section(QLatin1Char('.'), 0, 0).toInt(&numeric);
    if (debian && numeric && major < kMinimumDebianMajor)
        return result(check, DiagnosticStatus::error,
                      description + QStringLiteral(" — kestrelon requires Debian 12 or later."),
                      QStringLiteral("Upgrade to Debian 12 (bookworm) or later."));
    return result(check, DiagnosticStatus::ok, description);
}

DiagnosticResult runBuild(const DiagnosticCheck& check)
{
    return result(check, DiagnosticStatus::ok,
                  QStringLiteral("%1 (%2)").arg(bundleString(QStringLiteral("CFBundleShortVersionString")),
                                                bundleString(QStringLiteral("CFBundleVersion"))));
}

// Translates the state of the extension controller into a row. The three states that offer a
// restart differ in cause but share the same fix; an unknown state gets no button, because it may
// settle by itself.
DiagnosticResult runExtensionInstalled(const DiagnosticCheck& check)
{
    const ExtensionState state = environment().extensionState();
    switch (state.kind) {
    case ExtensionState::Case::activated:
        // Running, yet no camera can appear: its socket does not fit under the runtime folder.
        if (const QString problem = platform::CameraExtensionProvider::socketPathProblem();
            !state.deviceVisible && !problem.isEmpty())
            return result(check, DiagnosticStatus::error,
                          QStringLiteral("Activated (version %1), but the camera cannot appear.").arg(state.version),
                          problem);
        return result(check, DiagnosticStatus::ok,
                      QStringLiteral("Activated (version %1)").arg(state.version));
    case ExtensionState::Case::waitingForUserApproval:
        // On Linux nobody approves: the registered program cannot be run.
        return result(
            check, DiagnosticStatus::error,
            QStringLiteral("Installed (version %1) but its program can't be run.").arg(state.version),
            QStringLiteral("The registered camera service points to a program that is missing or not "
                           "executable. Restart the camera extension to register this installation's "
                           "copy; if that fails, reinstall kestrelon."),
            restartExtensionFix(), kRestartExtension);
    case ExtensionState::Case::willCompleteAfterReboot:
        return result(check, DiagnosticStatus::warning,
                      QStringLiteral("Version %1 pending — restart the camera extension to activate.")
                          .arg(state.version),
                      QStringLiteral("No reboot is needed: restarting the camera extension (or quitting and "
                                     "relaunching kestrelon) picks up the new version."),
                      restartExtensionFix(), kRestartExtension);
    case ExtensionState::Case::failed:
        return result(check, DiagnosticStatus::error, QStringLiteral("Activation failed: ") + state.reason,
                      QStringLiteral("Try restarting the extension. If that fails, email %1 with this report "
                                     "attached.")
                          .arg(supportEmailAddress()),
                      restartExtensionFix(), kRestartExtension);
    case ExtensionState::Case::unknown:
        return result(
            check, DiagnosticStatus::warning, QStringLiteral("Checking\u2026"),
            QStringLiteral("Re-run the diagnostic in a few seconds — extension status takes a moment "
                           "to settle on launch."));
    case ExtensionState::Case::notInstalled:
        return result(
            check, DiagnosticStatus::error, QStringLiteral("Not installed."),
            QStringLiteral("Restart the camera extension, or quit and relaunch kestrelon, to install "
                           "and start the camera service."),
            restartExtensionFix(), kRestartExtension);
    }
    // Reached only by a value outside the listed cases. The switch has no default, so a compiler
    // can warn when a new case is not handled.
    return result(check, DiagnosticStatus::warning, kUnknownState);
}

// Compares the installed version with the bundled one. Only the three states let through below are
// compared; for the others the row warns instead of comparing.
DiagnosticResult runVersionDrift(const DiagnosticCheck& check)
{
    const ExtensionState state = environment().extensionState();
    if (!state.is(ExtensionState::Case::activated) &&
        !state.is(ExtensionState::Case::waitingForUserApproval) &&
        !state.is(ExtensionState::Case::willCompleteAfterReboot))
        return result(check, DiagnosticStatus::warning,
                      QStringLiteral("Unknown — extension not yet activated."));
    const QString bundled = environment().bundledExtensionVersion();
    if (bundled.isEmpty())
        return result(check, DiagnosticStatus::warning, QStringLiteral("Bundled version not reported."));
    // The strings must be equal to the letter: 1.2 and 1.2.0 count as different, and the row does
    // not say which is newer.
    if (state.version == bundled)
        return result(check, DiagnosticStatus::ok, QStringLiteral("Both at ") + bundled);
    return result(
        check, DiagnosticStatus::warning,
        QStringLiteral("Installed %1, bundled %2 — the package manager may have updated the app "
                       "without the extension swapping.")
            .arg(state.version, bundled),
        QStringLiteral("kestrelon picks up the new extension on next launch. Click to quit kestrelon "
                       "and relaunch."),
        [] {
            // Returns true after asking for the relaunch, also when no relaunch action is set.
            if (environment().relaunch)
                environment().relaunch();
            return true;
        },
        QStringLiteral("Quit and Relaunch"));
}

// Judges in two stages. First the camera must be in the list under a matching name; only then is
// the loopback device examined, since its advice would not help while the camera service publishes
// nothing.
DiagnosticResult runDeviceVisible(const DiagnosticCheck& check)
{
    const QStringList names = environment().cameraDeviceNames();
    const bool listed = std::any_of(names.begin(), names.end(), [](const QString& name) {
        // A part of the name is enough and case is ignored, so "Kestrelon Virtual Camera (2)"
        // matches as well.
        return name.contains(QStringLiteral("kestrelon"), Qt::CaseInsensitive);
    });
    if (!listed)
        return result(check, DiagnosticStatus::error, QStringLiteral("Not found in the camera list."),
                      QStringLiteral("The camera service isn't publishing kestrelon Virtual Camera. Restart the "
                                     "camera extension; if it still isn't listed, quit and relaunch kestrelon."),
                      restartExtensionFix(), kRestartExtension);
    // Meeting applications read V4L2 cameras only: the loopback device is what they see.
    using Kind = LoopbackCheck::Verdict::Kind;
    const LoopbackCheck::Verdict v = LoopbackCheck::judge(environment().loopback());
    // The command gets a line of its own in front of the explanation, so that it can be copied.
    // With no command the hint starts with the explanation.
    const QString run =
        v.command.isEmpty() ? QString() : QStringLiteral("Run in a terminal: %1\n").arg(v.command);
    // Puts a space between the two texts only when both are present: "A." and "B." give "A. B.",
    // while a single one stands alone without a stray space.
    const QString detail =
        v.detail.isEmpty() || v.persist.isEmpty() ? v.detail + v.persist : v.detail + u' ' + v.persist;
    // The verdict supplies the texts; this switch adds only the severity and whether a restart
    // button makes sense. Missing module, busy device and missing permission get none, as the
    // commands or advice in the hint come first there.
    switch (v.kind) {
    case Kind::ok:
        return result(check, DiagnosticStatus::ok, QStringLiteral("Listed in the camera list. ") + v.summary);
    case Kind::unlabelled:
        return result(check, DiagnosticStatus::warning, v.summary, run + detail, restartExtensionFix(),
                      kRestartExtension);
    case Kind::moduleMissing:
        return result(check, DiagnosticStatus::error, v.summary, run + detail);
    case Kind::noDevice:
    case Kind::needsReload:
        // The command stops the camera service: the fix starts it again.
        return result(check, DiagnosticStatus::error, v.summary, run + detail, restartExtensionFix(),
                      kRestartExtension);
    case Kind::notReaching:
        return result(check, DiagnosticStatus::error, v.summary, run + detail, restartExtensionFix(),
                      kRestartExtension);
    case Kind::busy:
        // Whoever holds it now: it passes once one of them closes it.
        return result(check, DiagnosticStatus::warning, v.summary, run + detail);
    case Kind::noPermission:
        return result(check, DiagnosticStatus::error, v.summary, run + detail);
    }
    return result(check, DiagnosticStatus::warning, kUnknownState);
}

// Reports leftovers of older cameras. Being unable to read the registrations is a warning, not an
// ok with zero counts, so that an unread folder is not mistaken for a clean one.
DiagnosticResult runStaleExtensions(const DiagnosticCheck& check)
{
    const StaleExtensions stale = environment().staleExtensions();
    if (stale.error)
        return result(check, DiagnosticStatus::warning,
                      QStringLiteral("Couldn't read the camera service registrations: ") + *stale.error);
    if (stale.pending == 0 && stale.legacy == 0)
        return result(check, DiagnosticStatus::ok, QStringLiteral("No stale versions pending."));
    // The legacy part is added only when its count is not zero: 1 and 0 give "1 pending
    // uninstall".
    QString summary = QStringLiteral("%1 pending uninstall").arg(stale.pending);
    if (stale.legacy != 0)
        summary += QStringLiteral("; %1 legacy QORB extension still installed").arg(stale.legacy);
    // The threshold is on the sum: one pending and one legacy make 2 and stay ok, two pending and
    // one legacy make 3 and warn. The hint is shown in both cases.
    return result(
        check, stale.pending + stale.legacy > 2 ? DiagnosticStatus::warning : DiagnosticStatus::ok, summary,
        QStringLiteral("A camera still running an older copy stops when the camera extension "
                       "restarts. Legacy QORB extension is filtered in code and doesn't affect HUD; "
                       "cleanup is cosmetic."));
}

// Denied and restricted share one row, since the advice about the video group is the same for
// both. Only the undecided state has a button.
DiagnosticResult runCamera(const DiagnosticCheck& check)
{
    switch (environment().cameraAuthorization()) {
    case platform::CameraAuthorizationStatus::Denied:
    case platform::CameraAuthorizationStatus::Restricted:
        return result(check, DiagnosticStatus::error, QStringLiteral("No camera opens for your account."),
                      QStringLiteral("Your account can't open the cameras in /dev. Add it to the video group "
                                     "(sudo usermod -aG video $USER), then log out and back in."));
    case platform::CameraAuthorizationStatus::NotDetermined:
        return result(
            check, DiagnosticStatus::warning, kNotYetRequested,
            QStringLiteral("The first time you join a meeting on kestrelon Virtual Camera, kestrelon "
                           "opens the camera. You can also check access now."),
            [] {
                // The answer of the request is ignored here; a later run of the checks reads the
                // new status.
                platform::requestCameraAccess([](bool) {});
                return true;
            },
            kRequestAccess);
    case platform::CameraAuthorizationStatus::Authorized:
        return result(check, DiagnosticStatus::ok, QStringLiteral("Your account can open the cameras."));
    }
    return result(check, DiagnosticStatus::warning, kUnknownState);
}

// The setting is looked at first, so devices are not queried while transcription is off. The
// microphone test only asks whether the list is empty, not whether a device records.
DiagnosticResult runMicrophone(const DiagnosticCheck& check)
{
    if (!boolDefault(QStringLiteral("kestrelonTranscriptionEnabled")))
        return result(check, DiagnosticStatus::ok, QStringLiteral("Not required (transcription off)."));
    if (environment().microphones().isEmpty())
        return result(check, DiagnosticStatus::error,
                      QStringLiteral("Transcription is on but no microphone is available."),
                      QStringLiteral("Connect a microphone and make sure the sound server (PulseAudio or "
                                     "PipeWire) runs: kestrelon records from its sources."));
    return result(check, DiagnosticStatus::ok, QStringLiteral("A microphone is available."));
}

// Needed when at least one of two features is on. The screen is tried only then, which spares
// users of neither feature an X11 connection and an error they need not care about.
DiagnosticResult runScreenRecording(const DiagnosticCheck& check)
{
    const bool pip = boolDefault(QStringLiteral("kestrelon.pip.enabled"));
    // Both calls must come before the Desk Mode key is read, so that the row reflects the value
    // they leave behind. runDeskMode keeps the same order.
    DeskModePreference::migrateFromLegacyIfNeeded();
    DeskModePreference::resetForMenuBarMigrationIfNeeded();
    const bool desk = boolDefault(QStringLiteral("kestrelon.deskmode.enabled"));
    if (!pip && !desk)
        return result(check, DiagnosticStatus::ok,
                      QStringLiteral("Not required (Picture-in-picture + Desk Mode off)."));
    const auto problem = environment().screenCaptureProblem();
    if (!problem)
        return result(check, DiagnosticStatus::ok, QStringLiteral("The screen can be captured."));
    // Names the features that are on, so the user sees which of them is affected. The last branch
    // can only be Desk Mode, because the case with both off has already returned.
    const QString feature = pip && desk ? QStringLiteral("Picture-in-picture and Desk Mode")
                            : pip       ? QStringLiteral("Picture-in-picture")
                                        : QStringLiteral("Desk Mode");
    return result(check, DiagnosticStatus::error,
                  feature + QStringLiteral(" needs screen capture but the screen can't be captured: ") +
                      *problem,
                  QStringLiteral("kestrelon captures windows and the screen through X11. Log in to an X11 "
                                 "session (pick Xorg on the login screen), or make sure Xwayland runs."));
}

// Only full access passes; each other access value is an error while the briefing is on. With the
// briefing off the calendar is not touched.
DiagnosticResult runCalendar(const DiagnosticCheck& check)
{
    if (!boolDefault(QStringLiteral("kestrelonPreMeetingBriefing")))
        return result(check, DiagnosticStatus::ok,
                      QStringLiteral("Not required (pre-meeting briefing off)."));
    // Filled by the access call when it can say why reading failed. If it stays empty, the
    // calendar store's general hint is shown instead.
    QString reason;
    if (environment().calendarAccess(&reason) == platform::CalendarStoreAccess::full)
        return result(check, DiagnosticStatus::ok, QStringLiteral("The system calendar can be read."));
    return result(
        check, DiagnosticStatus::error,
        QStringLiteral("Pre-meeting briefing is on but the system calendar can't be read."),
        reason.isEmpty() ? QString::fromLatin1(platform::CalendarStore::missingStoreHint) : reason,
        [] {
            // The request is only started here, so true means that the button did its work, not
            // that access was granted.
            if (environment().requestCalendarAccess)
                environment().requestCalendarAccess();
            return true;
        },
        kRequestAccess);
}

// Finds out whether a Secret Service runs by reading one key and looking at the status. The key
// itself need not exist: only the status for a missing service counts, and the choice of provider
// does not matter for that.
bool secretServiceMissing()
{
    return environment().apiKeyStatus(QStringLiteral("anthropic")) ==
           platform::KeychainStatus::NoSecretService;
}

const QString kNoSecretServiceHint = QStringLiteral(
    "No Secret Service is running. Install one (for example the package gnome-keyring) and log "
    "in again; kestrelon never keeps secrets in plain text.");

// The order of the tests decides the advice. A stored token settles the row; after that a missing
// Secret Service, then a build without a client id, and only at the end a plain missing sign-in.
// Testing the last one earlier would send users to a sign-in that cannot work.
DiagnosticResult runOutlook(const DiagnosticCheck& check)
{
    if (CalendarSource::current() != CalendarSource::outlook)
        return result(check, DiagnosticStatus::ok,
                      QStringLiteral("Not required (System Calendar selected)."));
    if (const auto bundle = environment().outlookToken()) {
        DiagnosticResult r = result(check, DiagnosticStatus::ok,
                                    QStringLiteral("Connected as ") + bundle->account.email + QLatin1Char('.'));
        // The summary names the account for the user at the screen; this second wording leaves the
        // email address out.
        r.reportSummary = QStringLiteral("Connected to a Microsoft account.");
        return r;
    }
    // Without the service no token can be read back, so this must be ruled out before the user is
    // told that none is stored.
    if (secretServiceMissing())
        return result(check, DiagnosticStatus::error,
                      QStringLiteral("Outlook selected but no Secret Service holds its sign-in."),
                      kNoSecretServiceHint);
    // Shared by the two rows below. It captures nothing and looks the action up when pressed.
    const auto openSettings = [] {
        if (environment().openSettings)
            environment().openSettings();
        return true;
    };
    // Connecting cannot succeed without a client id: say what can be done instead.
    if (environment().outlookSignInAvailable && !environment().outlookSignInAvailable())
        return result(check, DiagnosticStatus::error,
                      QStringLiteral("Outlook selected, but this build can't sign in to Microsoft (it has "
                                     "no client id)."),
                      QStringLiteral("Choose System Calendar in Settings → Calendar, and add your Microsoft "
                                     "account to the desktop's online accounts so that its calendar shows "
                                     "there."),
                      openSettings, QStringLiteral("Open Settings"));
    return result(check, DiagnosticStatus::error,
                  QStringLiteral("Outlook selected but no OAuth token stored."),
                  QStringLiteral("Open Settings → Calendar → Connect Outlook to sign in via Microsoft."),
                  openSettings, QStringLiteral("Open Settings"));
}

// The branches go from the best state to the least known: running, restarting, program missing,
// stopped but supervised, and not supervised at all. A restart is offered only for a supervised
// and installed agent, since otherwise there is nothing to start it with.
DiagnosticResult runAgent(const DiagnosticCheck& check)
{
    const AgentProcess agent = environment().agent();
    if (agent.running)
        return result(check, DiagnosticStatus::ok, QStringLiteral("Running."));
    // A restart kestrelon itself asked for is no fault: the new agent starts within seconds.
    if (agent.supervised && agent.installed && agent.restarting)
        return result(
            check, DiagnosticStatus::warning, QStringLiteral("Restarting."),
            QStringLiteral("kestrelon restarts the agent after a new sign-in; it runs again within a "
                           "few seconds. Run the checks again to see it."));
    // Comes before the restart offer below, because restarting cannot bring back a program that is
    // not there.
    if (agent.supervised && !agent.installed)
        return result(check, DiagnosticStatus::error, QStringLiteral("Not running."),
                      QStringLiteral("kestrelon-agent is missing beside kestrelon. This is a packaging bug — "
                                     "please email %1 with this report.")
                          .arg(supportEmailAddress()));
    if (agent.supervised)
        return result(
            check, DiagnosticStatus::error, QStringLiteral("Not running."),
            QStringLiteral("Restart the agent, or quit kestrelon (Ctrl+Q) and relaunch. The agent "
                           "restarts with the host."),
            [] { return environment().restartAgent && environment().restartAgent(); },
            QStringLiteral("Restart Agent"));
    return result(check, DiagnosticStatus::error, QStringLiteral("Not running."),
                  QStringLiteral("Quit kestrelon (Ctrl+Q) and relaunch. The agent restarts with the host."));
}

// Treats a missing path, an unreadable file, text that is not UTF-8 and a file of white space
// alike: the token stays empty and the row asks for a sign-in.
DiagnosticResult runToken(const DiagnosticCheck& check)
{
    QString token;
    if (const auto path = environment().tokenFile()) {
        // The read is bounded at 64 KiB, so a wrong or huge file in this place is not loaded
        // whole.
        if (const std::optional<QByteArray> bytes = platform::readFileLimited(*path, 64 * 1024)) {
            // Stateless makes a sequence cut off at the end count as an error at once, instead of
            // being held back for a next call that does not come.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder.decode(*bytes);
            if (!decoder.hasError())
                token = text.trimmed();
        }
    }
    // The summary says only that a token exists; no part of it is shown, because the row can end
    // up in a report.
    if (!token.isEmpty())
        return result(check, DiagnosticStatus::ok, QStringLiteral("Present (\u2026)"));
    return result(
        check, DiagnosticStatus::error, QStringLiteral("Missing — sign in from the dashboard."),
        QStringLiteral("Click Open Dashboard Settings, sign in and connect this computer under Agent "
                       "tokens. Your browser then opens a kestrelon://auth link: let it open kestrelon, "
                       "which stores the token."),
        [] {
            const QUrl url(AppEnvironment::backendURL() + QStringLiteral("/settings"), QUrl::StrictMode);
            // The address is put together from configuration, so it is checked before use. Without
            // a scheme the desktop would not know what to open it with, and the button reports
            // failure.
            if (!url.isValid() || url.scheme().isEmpty())
                return false;
            return openLinkOrSaySo(url, QApplication::activeWindow(), environment().openURL);
        },
        QStringLiteral("Open Dashboard Settings"));
}

} // namespace

// Looks only at whether the file exists, not at its content, so it is cheaper and looser than
// runToken: an empty file is not pending here, though the row calls the token missing. No path at
// all also gives false.
bool signInPending()
{
    const std::optional<QString> path = environment().tokenFile();
    return path && !QFileInfo::exists(*path);
}

namespace {

// One configured key is enough for ok, since the features need a provider, not both. Local AI
// softens the other outcomes: a missing Secret Service drops from error to warning, and having no
// keys becomes ok.
DiagnosticResult runProviderKeys(const DiagnosticCheck& check)
{
    QStringList configured;
    bool noSecretService = false;
    for (const auto& [provider, name] : {std::pair{QStringLiteral("anthropic"), QStringLiteral("Anthropic")},
                                         std::pair{QStringLiteral("openai"), QStringLiteral("OpenAI")}}) {
        const platform::KeychainStatus status = environment().apiKeyStatus(provider);
        if (status == platform::KeychainStatus::Success)
            configured << name;
        // Remembers the missing service across both reads, so that a later provider with another
        // status does not wipe it out.
        noSecretService = noSecretService || status == platform::KeychainStatus::NoSecretService;
    }
    if (!configured.isEmpty())
        return result(check, DiagnosticStatus::ok,
                      QStringLiteral("Configured: ") + configured.join(QStringLiteral(", ")) +
                          QLatin1Char('.'));
    const bool localAI = boolDefault(QStringLiteral("kestrelonLocalAIEnabled"));
    if (noSecretService)
        return result(check, localAI ? DiagnosticStatus::warning : DiagnosticStatus::error,
                      localAI
                          ? QStringLiteral("No Secret Service — cloud keys can't be read (local AI in use).")
                          : QStringLiteral("No Secret Service — API keys can't be read or stored."),
                      kNoSecretServiceHint);
    if (localAI)
        return result(check, DiagnosticStatus::ok, QStringLiteral("No cloud keys (local AI in use)."));
    return result(check, DiagnosticStatus::warning,
                  QStringLiteral("No API keys set + local AI disabled — AI features will fall back to "
                                 "engine-unavailable state."),
                  QStringLiteral("Add a BYOK key in Settings → API Keys, or turn on local AI in Settings → "
                                 "Privacy → Use local AI for drafts."));
}

// The two programs are tested separately so that the error can name one or both. There is no
// button, because a missing bundled program cannot be put right from inside the application.
DiagnosticResult runMLBinaries(const DiagnosticCheck& check)
{
    QStringList missing;
    if (!environment().mlBinaryPresent(QStringLiteral("kestrelon-ml")))
        missing << QStringLiteral("kestrelon-ml (Whisper)");
    if (!environment().mlBinaryPresent(QStringLiteral("kestrelon-ml-llama")))
        missing << QStringLiteral("kestrelon-ml-llama (Qwen)");
    if (missing.isEmpty())
        return result(check, DiagnosticStatus::ok,
                      QStringLiteral("kestrelon-ml + kestrelon-ml-llama both present."));
    return result(check, DiagnosticStatus::error,
                  QStringLiteral("Missing: ") + missing.join(QStringLiteral(", ")) + QLatin1Char('.'),
                  QStringLiteral("This is a packaging bug — please email %1 with this report.")
                      .arg(supportEmailAddress()));
}

// Only image mode needs a look at the disk. Off and blur return from the switch; image leaves it
// by break and goes on below.
DiagnosticResult runBackground(const DiagnosticCheck& check)
{
    switch (BackgroundPreference::mode()) {
    case BackgroundPreference::Mode::none:
        return result(check, DiagnosticStatus::ok, QStringLiteral("Off."));
    case BackgroundPreference::Mode::blur:
        // Cuts the fraction off instead of rounding: a radius of 12.9 is shown as 12.
        return result(check, DiagnosticStatus::ok,
                      QStringLiteral("Blur, radius %1 pt.")
                          .arg(qint64(std::trunc(BackgroundPreference::blurRadius()))));
    case BackgroundPreference::Mode::image:
        break;
    }
    if (!BackgroundImageStore::hasCustomImage())
        return result(check, DiagnosticStatus::warning,
                      QStringLiteral("Image mode selected but no image cached."),
                      QStringLiteral("Pick an image or curated template in Settings → Video → Background, or "
                                     "switch back to Blur / None."));
    // Whole kilobytes, rounded down: 2047 bytes show as 1 KB, and an image under 1024 bytes as 0
    // KB. An image that cannot be read counts as 0 bytes.
    const qint64 bytes = BackgroundImageStore::customImage().value_or(QByteArray()).size();
    return result(check, DiagnosticStatus::ok, QStringLiteral("Custom image (%1 KB).").arg(bytes / 1024));
}

// Informs rather than judges: each outcome is ok, and the texts only tell whether Desk Mode is
// off, untried or on.
DiagnosticResult runDeskMode(const DiagnosticCheck& check)
{
    DeskModePreference::migrateFromLegacyIfNeeded();
    DeskModePreference::resetForMenuBarMigrationIfNeeded();
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (!defaults.boolForKey(QStringLiteral("kestrelon.deskmode.enabled"))) {
        // A user who has had it on before gets a short reminder of the menu; only someone who has
        // not sees the offer to try it.
        if (defaults.boolForKey(QStringLiteral("kestrelon.deskmode.has_been_enabled_ever")))
            return result(check, DiagnosticStatus::ok,
                          QStringLiteral("Off — toggle from kestrelon menu → Desk Mode"));
        return result(
            check, DiagnosticStatus::ok,
            QStringLiteral("Not yet tried — share your desktop or a single app window as your camera "
                           "feed during demos."),
            std::nullopt,
            [] {
                // The source is chosen before the mode is switched on, so that Desk Mode does not
                // start with a source left from elsewhere.
                DeskModePreference::setSource(DeskModeSource::wholeDesktop);
                DeskModePreference::setEnabled(true);
                return true;
            },
            QStringLiteral("Try It"));
    }
    const auto title = defaults.stringForKey(QStringLiteral("kestrelon.deskmode.window_title"));
    // The window wording needs both the window source and a stored title that is not empty,
    // because the title is all it has to show.
    if (DeskModePreference::source() == DeskModeSource::window && title && !title->isEmpty())
        return result(check, DiagnosticStatus::ok, QStringLiteral("On — Window: ") + *title);
    return result(check, DiagnosticStatus::ok, QStringLiteral("On — Whole Desktop"));
}

// Reads the outcome of the last test from the preferences and does not run a test itself. The test
// runs only from the button, which each of the rows here offers.
DiagnosticResult runSystemAudio(const DiagnosticCheck& check)
{
    // Copies the function under the lock and runs it after the inner block has released it, so
    // setSystemAudioCaptureTest need not wait for a running test. An empty function gives false.
    auto test = [] {
        std::function<bool()> run;
        {
            std::lock_guard lock(g_selfTestMutex);
            run = g_selfTest;
        }
        return run && run();
    };
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (!defaults.boolForKey(QStringLiteral("kestrelonSystemAudioCaptureEnabled")))
        return result(
            check, DiagnosticStatus::ok, QStringLiteral("Off — not capturing remote participants' audio."),
            QStringLiteral("Turn on in Settings → General if you wear headphones during meetings; this "
                           "lets the post-meeting transcript include remote voices."),
            test, QStringLiteral("Run 5s test"));
    const qint64 bytes = defaults.integerForKey(QStringLiteral("kestrelonSystemAudioLastTestBytes"));
    const double testedAt = defaults.doubleForKey(QStringLiteral("kestrelonSystemAudioLastTestAt"));
    // Zero bytes alone do not tell an untested pipeline from a failed test. The time decides: 0
    // bytes with no time means never tested, 0 bytes with a time reaches the error below.
    if (bytes < 1 && testedAt <= 0)
        return result(check, DiagnosticStatus::warning, QStringLiteral("On — pipeline never tested."),
                      QStringLiteral("Play music or a video, then click 'Run 5s test' to verify the capture "
                                     "pipeline writes samples. ~5 seconds."),
                      test, QStringLiteral("Run 5s test"));
    if (bytes < 1)
        return result(
            check, DiagnosticStatus::error, QStringLiteral("Last test captured 0 bytes."),
            QStringLiteral("Make sure an app is playing audio through the default output when testing "
                           "(kestrelon records its monitor). If the test still returns 0, the capture "
                           "pipeline is broken — file a bug."),
            test, QStringLiteral("Re-run 5s test"));
    // The seconds come from dividing the bytes by 32000 and keeping one decimal: 160000 B is shown
    // as 5.0s. Here the time may still be missing, and ageText then says "previously".
    return result(check, DiagnosticStatus::ok,
                  QStringLiteral("On — last test captured %1 B (%2s of audio, %3).")
                      .arg(bytes)
                      .arg(QString::asprintf("%.1f", double(bytes) / 32000.0))
                      .arg(ageText(testedAt, clock().now())),
                  QStringLiteral("Re-run to verify after changing audio devices or system audio config. Play "
                                 "music or a video while testing."),
                  test, QStringLiteral("Re-run 5s test"));
}

} // namespace

// The one environment that runners and fixes share, built on first use. It is handed out by
// reference so that single entries can be replaced, and no lock protects it: do not replace
// entries while checks run on another thread.
Environment& environment()
{
    static Environment e = systemEnvironment();
    return e;
}

// Puts the default entries back. Actions given to setApplicationActions and a replaced audio test
// are stored elsewhere and stay as they are.
void resetEnvironment()
{
    environment() = systemEnvironment();
}

// Returns an empty text when there is nothing to report. It tells apart a socket that had a usable
// path, where the recorded failure is passed on, and one whose paths are all too long, where it
// works out how short the runtime folder must be.
QString socketProblem(const ProgramSocket& socket)
{
    const qsizetype limit = platform::maxSocketPathBytes;
    QString shortest;
    qsizetype shortestBytes = 0;
    for (const QString& path : socket.paths) {
        // The limit counts bytes of the encoded file name, not characters, so a letter outside
        // ASCII may take two or more.
        const qsizetype bytes = QFile::encodeName(path).size();
        // One path that fits is enough. Length is then not the cause, and the socket's own failure
        // text, empty if there was none, is the answer.
        if (bytes > 0 && bytes <= limit)
            return socket.failure;
        // Keeps the candidate closest to fitting, since it needs the smallest change and makes the
        // advice below as mild as possible.
        if (shortest.isEmpty() || bytes < shortestBytes) {
            shortest = path;
            shortestBytes = bytes;
        }
    }
    if (shortest.isEmpty())
        return QStringLiteral("%1: no folder to put its socket in.").arg(socket.name);
    // Takes the folder that contains the application's runtime directory, as that is the part the
    // user can change through XDG_RUNTIME_DIR.
    const QString runtime = QFileInfo(platform::paths::runtimeDirectory()).absolutePath();
    const qsizetype runtimeBytes = QFile::encodeName(runtime).size();
    // The advised length is the runtime folder's length less the excess. With a limit of 100, a
    // path of 120 bytes is 20 too long, so a folder of 45 bytes may have at most 25. The result is
    // held at 1 or more, as a length of zero or below would make no sense in the text.
    return QStringLiteral(
               "%1: its socket %2 is %3 bytes long, a socket path holds at most %4. Start kestrelon "
               "with an XDG_RUNTIME_DIR of at most %5 bytes (%6 is %7).")
        .arg(socket.name, shortest)
        .arg(shortestBytes)
        .arg(limit)
        .arg(std::max<qsizetype>(1, runtimeBytes - (shortestBytes - limit)))
        .arg(runtime)
        .arg(runtimeBytes);
}

// Replaces the whole set: an action left empty in the new value is gone, even if it was set
// before. Calls already under way keep the copy they took.
void setApplicationActions(ApplicationActions actions)
{
    std::lock_guard lock(g_actionsMutex);
    g_actions = std::move(actions);
}

// The new function is used from the next press of a button, also on rows that were built before.
// An empty one makes the test report failure.
void setSystemAudioCaptureTest(std::function<bool()> test)
{
    std::lock_guard lock(g_selfTestMutex);
    g_selfTest = std::move(test);
}

QString supportEmailAddress()
{
    const QString configured =
        platform::BundleInfo::main().string(QStringLiteral("KestrelonSupportEmail")).trimmed();
    // A value that still starts with "$(" is a placeholder that the build did not fill in, so it
    // is treated like an empty one and the built-in address is used.
    return configured.isEmpty() || configured.startsWith(QStringLiteral("$(")) ? kBuiltInSupportEmail
                                                                               : configured;
}

// Takes the time of the test in seconds since the epoch, and the present as a QDateTime. Zero or
// less means that no time was stored.
QString ageText(double testedAt, const QDateTime& now)
{
    if (testedAt <= 0)
        return QStringLiteral("previously");
    const double elapsed = double(now.toMSecsSinceEpoch()) / 1000.0 - testedAt;
    // A time in the future, as after the clock was set back, counts as zero minutes and reads
    // "just now" instead of a negative age.
    const qint64 minutes = elapsed > 0 ? qint64(elapsed / 60.0) : 0;
    if (minutes < 1)
        return QStringLiteral("just now");
    if (minutes < 60)
        return QStringLiteral("%1 min ago").arg(minutes);
    // Hours are rounded down and there is no larger unit: 119 minutes give 1h, and two days give
    // 48h.
    return QStringLiteral("%1h ago").arg(minutes / 60);
}

// The id and the name keep macOS, but the runner reads the Linux distribution and kernel. Like the
// factories after it, this only describes the check; nothing is examined until the runner is
// called.
DiagnosticCheck macOSVersion()
{
    return make("macos.version", "OS version", kAppSystem, runOSVersion);
}
DiagnosticCheck kestrelonBuild()
{
    return make("app.build", "kestrelon build", kAppSystem, runBuild);
}
DiagnosticCheck extensionInstalled()
{
    return make("extension.installed", "Camera extension installed + enabled", kCameraExtension,
                runExtensionInstalled);
}
DiagnosticCheck extensionVersionDrift()
{
    return make("extension.version_drift", "Extension version matches bundled", kCameraExtension,
                runVersionDrift);
}
DiagnosticCheck extensionDeviceVisible()
{
    return make("extension.device_visible", "kestrelon Virtual Camera visible to apps", kCameraExtension,
                runDeviceVisible);
}
// Covers both counts of runStaleExtensions, programs waiting to be replaced and the legacy
// registration, in one row.
DiagnosticCheck sysExtZombieCount()
{
    return make("extension.zombies", "Stale extension versions", kCameraExtension, runStaleExtensions);
}
// The test is whether the account can open the camera devices, as there is no permission prompt
// behind this row on Linux.
DiagnosticCheck cameraTCC()
{
    return make("tcc.camera", "Camera devices open", kPermissions, runCamera);
}
DiagnosticCheck microphoneTCC()
{
    return make("tcc.microphone", "Microphone available", kPermissions, runMicrophone);
}
DiagnosticCheck screenRecordingTCC()
{
    return make("tcc.screenrecording", "Screen can be captured", kPermissions, runScreenRecording);
}
DiagnosticCheck calendarTCC()
{
    return make("tcc.calendar", "System calendar readable", kPermissions, runCalendar);
}
// Listed under permissions with the system calendar, because the two are alternatives: this row
// passes without a token while the system calendar is the selected source.
DiagnosticCheck outlookOAuth()
{
    return make("calendar.outlook_oauth", "Outlook OAuth token", kPermissions, runOutlook);
}
DiagnosticCheck agentRunning()
{
    return make("agent.running", "Agent process", kAgent, runAgent);
}
DiagnosticCheck agentTokenPresent()
{
    return make("agent.token", "Agent authentication token", kAgent, runToken);
}
DiagnosticCheck aiProviderKeys()
{
    return make("ai.provider_keys", "AI provider API keys", kFeatures, runProviderKeys);
}
DiagnosticCheck mlBinariesPresent()
{
    return make("ai.ml_binaries", "Local AI binaries bundled", kFeatures, runMLBinaries);
}
DiagnosticCheck backgroundConfigSanity()
{
    return make("background.config", "Background config", kFeatures, runBackground);
}
DiagnosticCheck deskModeState()
{
    return make("feature.deskmode", "Desk Mode", kFeatures, runDeskMode);
}
// Running this check records nothing; only its button starts the capture test.
DiagnosticCheck systemAudioCapture()
{
    return make("audio.system-capture", "System audio capture", kFeatures, runSystemAudio);
}

// Builds all checks anew at each call, with the rows of one category next to each other in the
// order of the category names above. A new factory has to be added here as well to be part of the
// full set.
std::vector<DiagnosticCheck> all()
{
    return {macOSVersion(),           kestrelonBuild(),    extensionInstalled(), extensionVersionDrift(),
            extensionDeviceVisible(), sysExtZombieCount(), cameraTCC(),          microphoneTCC(),
            screenRecordingTCC(),     calendarTCC(),       outlookOAuth(),       agentRunning(),
            agentTokenPresent(),      aiProviderKeys(),    mlBinariesPresent(),  backgroundConfigSanity(),
            deskModeState(),          systemAudioCapture()};
}

} // namespace DiagnosticChecks
