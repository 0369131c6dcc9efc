// The "Set up kestrelon" window as a view of the camera extension's state and camera access:
// the page, the step rows and the two buttons for every state, and what each button does.
#include "../camera-control/ScreenshotSupport.h"
#include "DeskModePreference.h"
#include "ExtensionStatusController.h"
#include "FontScales.h"
#include "OnboardingWindowController.h"
#include "camera-device/LoopbackOutput.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

using namespace std::chrono_literals;
using Auth = platform::CameraAuthorizationStatus;
using Status = StepRowView::Status;

namespace {

// Takes requests and never answers: the test sets the state itself.
class SilentManager final : public platform::SystemExtensionManager
{
public:
    int submitted = 0;
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest>) override { ++submitted; }
};

// What the window asked of its services: the lambdas in make() fill it and init() empties it
// before a test. Only alertAnswer goes the other way, from the test to the window.
struct Recorded
{
    int activations = 0;
    int terminations = 0;
    int previews = 0;
    int accessRequests = 0;
    QList<QUrl> urls;
    QStringList alerts;
    QStringList copied;
    // The index of the button the alert reports as pressed. 1 is "Cancel" on the restart page, so
    // a test that wants the restart has to set 0.
    int alertAnswer = 1;
};

// Flattens the step rows into one string to compare, such as "done | done | inProgress | pending".
// The expected strings count on the rows coming in step order, install first and verify last.
QString rows(OnboardingWindowController& c)
{
    QStringList out;
    for (const auto& [step, row] : c.rowViews) {
        switch (row->status()) {
        case Status::pending:
            out << "pending";
            break;
        case Status::inProgress:
            // isHidden() tells whether the label itself was hidden, whether or not the window is
            // on screen. A hidden detail leaves the bare word, so a hint that appears unexpectedly
            // changes the string.
            out << (row->detailLabel->isHidden() ? QString("inProgress")
                                                 : "inProgress: " + row->detailLabel->text());
            break;
        case Status::done:
            out << "done";
            break;
        case Status::needsAttention:
            // A row asking for attention has its detail added without a look at whether the label
            // is hidden: the text is part of what the tests expect.
            out << "attention: " + row->detailLabel->text();
            break;
        }
    }
    return out.join(" | ");
}

} // namespace

// Lets a state travel in a QVariant, which is how the data tables hand it to QFETCH.
Q_DECLARE_METATYPE(ExtensionState)

class OnboardingWindowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Shared by the status controller and the window. It stands still unless a test advances it,
    // so the time shown after a check can be worked out exactly.
    platform::ManualClock m_clock;
    // Lent to the status controller as a plain pointer, so it is declared before the controller
    // and outlives it.
    SilentManager m_manager;
    // Made anew in init(). The window keeps a plain pointer to it, so it has to be there before
    // make() and go after the window.
    std::unique_ptr<ExtensionStatusController> m_status;
    std::unique_ptr<OnboardingWindowController> m_window;
    Recorded m_recorded;
    // Read through a lambda whenever the window asks for the access status: a test changes it here
    // and the window learns of it at its next look.
    Auth m_auth = Auth::Authorized;
    // What the loopback check finds, read by the window off the GUI thread.
    std::mutex m_loopbackMutex;
    // The node of a working device of ours, or empty for a module that is not loaded.
    std::optional<QString> m_loopback;
    // When set, this is returned as it is and m_loopback counts for nothing. It is for the cases
    // between "works" and "not loaded".
    std::optional<LoopbackCheck::Facts> m_facts;
    // Changes only what the next check will find and tells the window nothing: call it before
    // showing the window or before pressing "Check Again".
    void setLoopback(const std::optional<QString>& node)
    {
        // The check may be reading on its own thread at this moment, and neither a QString nor an
        // optional can be read while it is being assigned.
        std::lock_guard lock(m_loopbackMutex);
        m_loopback = node;
    }
    // An empty value hands the answer back to m_loopback.
    void setFacts(const std::optional<LoopbackCheck::Facts>& facts)
    {
        std::lock_guard lock(m_loopbackMutex);
        m_facts = facts;
    }
    // Shown, and the loopback device looked at once when the camera is activated.
    void show()
    {
        // The check's answer comes from another thread, and the page depends on it, so the helper
        // waits for it before the test compares anything. A timeout here ends only this helper:
        // the calling test runs on and fails at its own comparisons.
        m_window->showAndActivate();
        if (m_status->state().is(ExtensionState::Case::activated))
            QTRY_VERIFY(m_window->loopbackChecked());
    }

    // Builds a window over the current m_status with services that record instead of acting.
    // init() calls it for each test. A test calls it again for a fresh controller on the same
    // state, for another font scale or as if the application had been launched again.
    void make()
    {
        OnboardingWindowController::Services s;
        s.extensionStatus = m_status.get();
        s.cameraAuthorizationStatus = [this] { return m_auth; };
        // Stands for a system that refuses. The status changes before the answer is given, so a
        // window that reads it again from inside the callback already sees Denied.
        s.requestCameraAccess = [this](std::function<void(bool)> answer) {
            ++m_recorded.accessRequests;
            m_auth = Auth::Denied;
            answer(false);
        };
        // Counts and leaves the state alone, so the page stays where it was after "Install" or
        // "Retry" and the test can go on to its other button.
        s.requestExtensionActivation = [this] { ++m_recorded.activations; };
        s.terminate = [this] { ++m_recorded.terminations; };
        s.openURL = [this](const QUrl& url) {
            m_recorded.urls << url;
            return true;
        };
        // Recorded as "message [first, second]", which checks the order of the buttons too, as the
        // answer is an index into them. The explanatory text is dropped.
        s.presentAlert = [this](const QString& message, const QString&, const QStringList& buttons) {
            m_recorded.alerts << message + " [" + buttons.join(", ") + "]";
            return m_recorded.alertAnswer;
        };
        // Reports success without making frames flow: the state moves on only when a test sets it.
        s.openCameraPreview = [this] {
            ++m_recorded.previews;
            return true;
        };
        // Runs off the GUI thread, so it touches nothing of the test but the two members under the
        // mutex, and holds the lock until the facts are built.
        s.loopback = [this] {
            // A device labelled for us that our frames reach, or no module at all; or m_facts as set.
            std::lock_guard lock(m_loopbackMutex);
            if (m_facts)
                return *m_facts;
            LoopbackCheck::Facts facts;
            // With "/dev/video4" set, the facts are a loaded module, one device with our label and
            // 30 frames written to it. With nothing set they are no module, no device and no
            // output at all.
            facts.survey.moduleLoaded = m_loopback.has_value();
            if (m_loopback) {
                facts.survey.devices = {{*m_loopback, platform::LoopbackOutput::kCardLabel}};
                platform::CameraDeviceClient::LoopbackInfo output;
                output.moduleLoaded = true;
                output.node = *m_loopback;
                output.label = platform::LoopbackOutput::kCardLabel;
                output.framesWritten = 30;
                facts.output = output;
            }
            return facts;
        };
        s.copyToClipboard = [this](const QString& text) { m_recorded.copied << text; };
        // A fixed folder, so the page's text and the opened URL can be compared without an
        // installation.
        s.extensionProgramFolder = [] { return QStringLiteral("/opt/kestrelon/libexec/kestrelon"); };
        // The same clock as the status controller's, which lets a test predict the time in the
        // "Checked at" line.
        s.clock = &m_clock;
        m_window = std::make_unique<OnboardingWindowController>(s);
    }

    // Returns once the controller reports the new state. A window that is already open may still
    // be behind it, so tests wait for its labels with QTRY_COMPARE. A window shown afterwards
    // starts from the new state.
    void setState(const ExtensionState& state)
    {
        m_status->setState(state);
        QTRY_COMPARE(m_status->state(), state);
    }

    // Asks whether the button itself was hidden, so the answer holds for a closed window as well,
    // where isVisible() would be false for every button.
    bool secondaryShown() const { return !m_window->secondaryButton->isHidden(); }

private slots:
    // Runs once, before the first init(). The folders are moved into the temporary directory
    // before anything asks for the standard defaults, because init() deletes every key it finds
    // there.
    void initTestCase()
    {
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath("data")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.filePath("runtime")));
        // The version the pages work with: the all-set page shows it as "0.2.5 (build 231)", and
        // most states below use the same build number.
        platform::BundleInfo::setMainForTesting(
            {{"CFBundleShortVersionString", "0.2.5"}, {"CFBundleVersion", "231"}});
    }
    // Qt Test runs this before each test and also before each row of a data table, so no row sees
    // the defaults, the records or the window of the one before.
    void init()
    {
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        for (const QString& key : defaults.allKeys())
            defaults.remove(key);
        // After the loop, which would otherwise delete the two flags again.
        defaults.setValue(DeskModePreference::migratedFromSpotlightKey, true);
        defaults.setValue(DeskModePreference::resetForMenuBarKey, true);
        m_recorded = {};
        m_auth = Auth::Authorized;
        // The usual case is a device that works. Without it a test with frames flowing would land
        // on the page about meeting applications and not on the tour.
        setLoopback(QStringLiteral("/dev/video4"));
        // Cleared because it goes before m_loopback: facts left by an earlier test would hide the
        // device set above.
        setFacts(std::nullopt);
        ExtensionStatusController::Dependencies d;
        d.manager = &m_manager;
        d.clock = &m_clock;
        // No test creates this file, so the controller finds no extension description there.
        d.extensionDescriptionPath = m_home.filePath("none.json");
        // An empty list keeps the cameras of the machine that runs the tests out of the state. A
        // device becomes visible only through setState().
        d.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>{}; };
        m_status = std::make_unique<ExtensionStatusController>(std::move(d));
        // Last, because the window takes a pointer to the status controller made just above.
        make();
    }
    // Runs after each test and each data row, also after a failed one. The window goes first, as
    // it holds a plain pointer to the status controller.
    void cleanup()
    {
        m_window.reset();
        m_status.reset();
    }

    // One row for each page: the state and the camera access that lead to it, then what the window
    // has to show. The rowStates column is in the format of rows().
    void everyStateHasItsPage_data()
    {
        QTest::addColumn<ExtensionState>("state");
        // Carried as a number and cast back to the enumeration in the test.
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("secondary"); // empty: hidden
        QTest::addColumn<QString>("rowStates");
        // The name of the picture to save; empty saves none.
        QTest::addColumn<QString>("screenshot");
        const int ok = int(Auth::Authorized);
        // Nothing is known yet, so there is nothing to offer but leaving, and the one button does
        // that.
        QTest::newRow("checking") << ExtensionState::unknown() << ok << "Set up kestrelon"
                                  << "Quit"
                                  << ""
                                  << "inProgress | pending | pending | pending"
                                  << "";
        QTest::newRow("install") << ExtensionState::notInstalled() << ok << "Set up kestrelon"
                                 << "Install"
                                 << "Quit"
                                 << "inProgress | pending | pending | pending"
                                 << "onboarding_install";
        // The reason given with the state has to come out unchanged as the detail of the first
        // row.
        QTest::newRow("failed") << ExtensionState::failed("the service did not start") << ok
                                << "Camera extension failed to activate"
                                << "Retry"
                                << "Quit"
                                << "attention: the service did not start | pending | pending | pending"
                                << "onboarding_failed";
        // The extension is installed but cannot start, so the first step counts as done and the
        // second is the open one.
        QTest::newRow("cannot run") << ExtensionState::waitingForUserApproval("231") << ok
                                    << "The camera extension cannot run"
                                    << "Open Extension Folder"
                                    << "Quit"
                                    << "done | inProgress | pending | pending"
                                    << "onboarding_cannot_run";
        // The second step asks for attention here, while in the row above it is merely in
        // progress: this one waits for the user's restart.
        QTest::newRow("restart") << ExtensionState::willCompleteAfterReboot("232") << ok
                                 << "Restart the camera extension"
                                 << "Restart Now"
                                 << "Later"
                                 << "done | attention: Restart required | pending | pending"
                                 << "";
        // The device is visible and the first two steps are done, yet the page is about access: it
        // goes before the test page that the same state gives to an authorized user. The last row
        // keeps its own hint meanwhile.
        QTest::newRow("camera denied")
            << ExtensionState::activated("231", true, false) << int(Auth::Denied) << "Allow camera access"
            << "Check Again"
            << "Close"
            << "done | done | attention: No camera opens for your user — check that your account may use "
               "video "
               "devices | inProgress: Open the preview, Zoom, or Teams and pick kestrelon Virtual Camera."
            << "onboarding_camera_denied";
        // Nobody has refused yet, so the step is in progress and needs no attention, and the
        // button asks for access instead of checking it again.
        QTest::newRow("camera not asked yet") << ExtensionState::activated("231", false, false)
                                              << int(Auth::NotDetermined) << "Allow camera access"
                                              << "Request Access"
                                              << "Close"
                                              << "done | done | inProgress | pending"
                                              << "";
        // Activated with access, but no device has appeared: the user can only wait, and the
        // single button closes the window.
        QTest::newRow("verifying")
            << ExtensionState::activated("231", false, false) << ok << "Verifying camera…"
            << "Done"
            << ""
            << "done | done | done | inProgress: kestrelon is starting the camera — usually "
               "a few seconds."
            << "";
        // One flag further than the row above: the device is visible but no frames flow, so the
        // user is asked to open something that uses the camera.
        QTest::newRow("test") << ExtensionState::activated("231", true, false) << ok
                              << "Test kestrelon in your video app"
                              << "Open Preview"
                              << "Close"
                              << "done | done | done | inProgress: Open the preview, Zoom, or Teams and pick "
                                 "kestrelon Virtual Camera."
                              << "onboarding_test";
        // Two more things lead here beside the state: the working loopback device and the emptied
        // defaults, both from init(). With the tour already marked as seen the page would be
        // "You're all set".
        QTest::newRow("tour") << ExtensionState::activated("231", true, true) << ok << "Meet your Control HUD"
                              << "Got it"
                              << ""
                              << "done | done | done | done"
                              << "onboarding_tour";
    }
    // Compares the whole page for one row. Access and state are set before the window is shown, so
    // its first page is already the one expected.
    void everyStateHasItsPage()
    {
        QFETCH(ExtensionState, state);
        QFETCH(int, auth);
        QFETCH(QString, title);
        QFETCH(QString, primary);
        QFETCH(QString, secondary);
        QFETCH(QString, rowStates);
        QFETCH(QString, screenshot);
        m_auth = Auth(auth);
        setState(state);
        show();
        QCOMPARE(m_window->window()->windowTitle(), QStringLiteral("Set up kestrelon"));
        // The size is the same for every page in the table; a page that grew the window would fail
        // here.
        QCOMPARE(m_window->window()->size(), QSize(540, 460));
        QCOMPARE(m_window->titleLabel->text(), title);
        QCOMPARE(m_window->primaryButton->text(), primary);
        // A hidden button compares as an empty string, so one column covers both its text and its
        // absence.
        QCOMPARE(secondaryShown() ? m_window->secondaryButton->text() : QString(), secondary);
        QCOMPARE(rows(*m_window), rowStates);
        // The tour and the list of steps take turns: exactly one of them shows on any page.
        // isVisibleTo() asks about the widget within its window and does not depend on the window
        // being on screen yet.
        QCOMPARE(m_window->controlHUDTourView->isVisibleTo(m_window->window()),
                 title == "Meet your Control HUD");
        QCOMPARE(m_window->stepsStack->isVisibleTo(m_window->window()), title != "Meet your Control HUD");
        // None of these pages offers Desk Mode. Were the flag set, the second button would do that
        // instead of what its text says.
        QVERIFY(!m_window->secondaryActsAsTryDeskMode);
        if (!screenshot.isEmpty()) {
            // The picture is taken from a window that is really on screen, and a slow display gets
            // up to 30 seconds for it.
            QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
            saveScreenshot(m_window->window(), screenshot);
        }
    }

    // The extension runs but its socket cannot fit under the runtime folder: Set-up says why
    // instead of waiting for a camera that cannot appear.
    void aRuntimeFolderTooLongForTheCameraIsExplained()
    {
        const QByteArray kept = qgetenv("XDG_RUNTIME_DIR");
        // Puts the folder back however the test ends. The environment belongs to the whole
        // process, so the later tests would otherwise run with the long path.
        const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", kept); });
        // 9 characters and 90 more make 99 bytes, well over the 80 that the page names as the
        // most.
        const QString runtime = QStringLiteral("/var/tmp/") + QString(90, QLatin1Char('r'));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        // Each pass builds its own window, so the page is laid out at that scale from the start. A
        // failed comparison inside leaves only the lambda, not the test.
        atEachFontScale([&](double scale) {
            make();
            // With a folder of normal length this state gives "Verifying camera…", a page that
            // would wait for a device.
            setState(ExtensionState::activated("231", false, false));
            m_window->showAndActivate();
            QCOMPARE(m_window->titleLabel->text(), QStringLiteral("The camera cannot start"));
            // The folder itself has to be named, so that the user can see which path to shorten.
            // The page's text is printed if it is missing.
            QVERIFY2(m_window->subtitleLabel->text().contains(runtime),
                     qPrintable(m_window->subtitleLabel->text()));
            QVERIFY(m_window->subtitleLabel->text().contains(QStringLiteral("at most 80 bytes")));
            QCOMPARE(rows(*m_window),
                     QStringLiteral("done | done | done | attention: The runtime folder's path is "
                                    "too long"));
            QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
            saveScreenshot(m_window->window(), QStringLiteral("onboarding_runtime_too_long_x%1").arg(scale));
            // Gone before the scale changes, so no window is left over from one pass to the next.
            m_window.reset();
        });
    }

    // The window follows every announced change while it is open, and stops polling when closed.
    void followsTheStateWhileOpenAndStopsPollingWhenClosed()
    {
        // Showing the window is what starts both the polling and the observing; a controller that
        // was only made does neither for this test to see.
        m_window->showAndActivate();
        QVERIFY(m_status->isPolling());
        QVERIFY(m_window->isObserving());
        QCOMPARE(m_window->primaryButton->text(), QStringLiteral("Quit"));
        setState(ExtensionState::activated("231", false, false));
        // The change reaches an open window through the event loop, so the title may lag behind
        // the state and is waited for.
        QTRY_COMPARE(m_window->titleLabel->text(), QStringLiteral("Verifying camera…"));
        // The hint moves from "starting" to the preview once the device shows, and done with frames.
        setState(ExtensionState::activated("231", true, false));
        QTRY_COMPARE(m_window->titleLabel->text(), QStringLiteral("Test kestrelon in your video app"));
        setState(ExtensionState::activated("231", true, true));
        // Frames alone do not finish this step: the loopback check has to have found the device as
        // well, and that answer comes from another thread.
        QTRY_COMPARE(m_window->rowViews[OnboardingWindowController::Step::verify]->status(), Status::done);

        m_window->window()->close();
        QVERIFY(!m_status->isPolling());
        QVERIFY(!m_window->isObserving());
        setState(ExtensionState::failed("gone"));
        // Gives a change that was wrongly still observed the time to reach the window. Without the
        // wait the next line would pass too early to prove anything.
        QTest::qWait(50);
        // Still the page from before closing, although the state is "failed" by now.
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("Meet your Control HUD"));
        m_window->showAndActivate(); // shown again: observing and polling again
        QVERIFY(m_status->isPolling());
        // Compared without waiting: showing the window renders the present state at once,
        // including what changed while it was closed.
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("Camera extension failed to activate"));
    }

    void checkingPageOnlyQuits()
    {
        m_window->showAndActivate();
        // The slot is called directly because a hidden button can't be clicked. It proves that the
        // slot itself goes by the page and not merely that the button is out of reach.
        m_window->secondaryButtonTapped(); // hidden, and does nothing
        QCOMPARE(m_recorded.terminations, 0);
        m_window->primaryButtonTapped();
        QCOMPARE(m_recorded.terminations, 1);
    }

    // Two pages with different texts on the first button, and the same request behind both.
    void installAndRetryAskTheShellToActivate_data()
    {
        QTest::addColumn<ExtensionState>("state");
        QTest::newRow("install") << ExtensionState::notInstalled();
        QTest::newRow("retry") << ExtensionState::failed("no");
    }
    void installAndRetryAskTheShellToActivate()
    {
        QFETCH(ExtensionState, state);
        setState(state);
        m_window->showAndActivate();
        // The request goes to the shell's service and is only counted there. As the state doesn't
        // change, the page still stands and its second button still means "Quit".
        m_window->primaryButtonTapped();
        QCOMPARE(m_recorded.activations, 1);
        m_window->secondaryButtonTapped(); // "Quit"
        QCOMPARE(m_recorded.terminations, 1);
    }

    void cannotRunPageOpensTheProgramFolderAndRelabels()
    {
        setState(ExtensionState::waitingForUserApproval("231"));
        m_window->showAndActivate();
        // The text names the folder that the service in make() returned, the same one the button
        // opens.
        QVERIFY(m_window->subtitleLabel->text().contains("/opt/kestrelon/libexec/kestrelon"));
        m_window->primaryButtonTapped();
        QCOMPARE(m_recorded.urls, QList<QUrl>{QUrl::fromLocalFile("/opt/kestrelon/libexec/kestrelon")});
        // The text changes with the press itself: no new state arrives to cause it.
        QCOMPARE(m_window->primaryButton->text(), QStringLiteral("Re-open Extension Folder"));
        // Closing doesn't reset the new text: the controller remembers it, and the page gets it
        // again when shown.
        m_window->window()->close();
        m_window->showAndActivate(); // for the life of the controller
        QCOMPARE(m_window->primaryButton->text(), QStringLiteral("Re-open Extension Folder"));
    }

    // "Restart Now" asks first and then restarts the camera extension (no reboot); "Later" closes.
    void restartPageConfirmsFirst()
    {
        setState(ExtensionState::willCompleteAfterReboot("232"));
        m_window->showAndActivate();
        // The build is the one carried by the state, 232, and not the running 231.
        QVERIFY(m_window->subtitleLabel->text().contains("(build 232)"));
        m_recorded.alertAnswer = 1; // Cancel
        m_window->primaryButtonTapped();
        // Exactly one alert so far, with "Restart Now" first. That order gives the answers their
        // meaning: 0 restarts, 1 cancels.
        QCOMPARE(
            m_recorded.alerts,
            QStringList{"Restart the camera extension to finish updating kestrelon [Restart Now, Cancel]"});
        // Cancelling has asked for nothing, and the page stays for another try.
        QCOMPARE(m_recorded.activations, 0);
        m_recorded.alertAnswer = 0;
        m_window->primaryButtonTapped();
        // Once confirmed, the restart is the same request to the shell that "Install" makes.
        QCOMPARE(m_recorded.activations, 1);
        m_window->secondaryButtonTapped();
        QVERIFY(!m_window->window()->isVisible());
        QCOMPARE(m_recorded.terminations, 0);
    }

    // The camera-access page's second button reads what it does: it closes, it never quits.
    void cameraPageChecksAgainAndItsSecondButtonCloses()
    {
        // Access is undecided and no device is visible yet, so after access is granted the next
        // page will be "Verifying camera…" and not the test page.
        m_auth = Auth::NotDetermined;
        setState(ExtensionState::activated("231", false, false));
        m_window->showAndActivate();
        // The service turns m_auth to Denied and answers before it returns. The page then has to
        // change its button from asking to checking, since asking again would lead nowhere.
        m_window->primaryButtonTapped(); // Request Access: the system answers "denied"
        QTRY_COMPARE(m_window->primaryButton->text(), QStringLiteral("Check Again"));
        QCOMPARE(m_recorded.accessRequests, 1);
        m_auth = Auth::Authorized; // the user fixed the device permissions
        m_window->primaryButtonTapped();
        // "Check Again" reads the access anew; the state has not changed since the test set it.
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("Verifying camera…"));
        // Changed behind the window's back: the button has to act for the page on screen,
        // "Verifying camera…", and the refusal counts when the window is next shown.
        m_auth = Auth::Denied;
        m_window->primaryButtonTapped(); // "Done" on the verifying page closes
        QVERIFY(!m_window->window()->isVisible());
        m_window->showAndActivate();
        // Showing the window has read the access again, so it is back on the camera page.
        QCOMPARE(m_window->secondaryButton->text(), QStringLiteral("Close"));
        m_window->secondaryButtonTapped();
        QVERIFY(!m_window->window()->isVisible());
        QCOMPARE(m_recorded.terminations, 0);
    }

    void testPageOpensThePreviewAndExplainsTheLoopbackDevice_data()
    {
        // Empty stands for a module that is not loaded.
        QTest::addColumn<std::optional<QString>>("loopback");
        // The whole text for the row with a device. For the row without one only its beginning, as
        // more advice follows it on the page.
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("row"); // the verify step's hint
        QTest::newRow("v4l2loopback loaded")
            << std::optional<QString>("/dev/video4")
            << "Or open Zoom, Teams, or your browser and pick \"kestrelon Virtual Camera\" there "
               "(/dev/video4)."
            << "Open the preview, Zoom, or Teams and pick kestrelon Virtual Camera.";
        // The step never sends the user to Zoom or Teams right above the text saying they can't see it.
        // The install command as the Diagnostic window and the README give it, Secure Boot included.
        QTest::newRow("no v4l2loopback")
            << std::optional<QString>()
            << "The v4l2loopback kernel module is not loaded, so Zoom, Teams and your browser can't see the "
               "camera. With Secure Boot on, enrol the module's key first (sudo mokutil --import "
               "/var/lib/dkms/mok.pub, then restart)."
            << "Open the preview to watch kestrelon Virtual Camera.";
    }
    void testPageOpensThePreviewAndExplainsTheLoopbackDevice()
    {
        QFETCH(std::optional<QString>, loopback);
        QFETCH(QString, detail);
        QFETCH(QString, row);
        setLoopback(loopback);
        setState(ExtensionState::activated("231", true, false));
        // show() and not showAndActivate(): both the detail and the last row's hint depend on what
        // the check has found.
        show();
        if (loopback) {
            QCOMPARE(m_window->detailLabel->text(), detail);
        } else {
            QVERIFY2(m_window->detailLabel->text().startsWith(detail),
                     qPrintable(m_window->detailLabel->text()));
            // The text's last line leads into the command below it, which stands in a field of its
            // own and not in the text.
            QVERIFY(m_window->detailLabel->text().endsWith(QStringLiteral("\nRun this in a terminal:")));
            QCOMPARE(
                m_window->commandField->text(),
                "sudo apt install linux-headers-$(uname -r) v4l2loopback-dkms && sudo modprobe v4l2loopback "
                "exclusive_caps=1 card_label=\"kestrelon Virtual Camera\"");
        }
        QCOMPARE(rows(*m_window), QStringLiteral("done | done | done | inProgress: ") + row);
        // The command shows only when there is something to run.
        QCOMPARE(m_window->commandRow->isVisibleTo(m_window->window()), !loopback);
        m_window->primaryButtonTapped();
        // The preview was asked for once and the window stays open: it still has to follow the
        // frames that the preview sets going.
        QCOMPARE(m_recorded.previews, 1);
        QVERIFY(m_window->window()->isVisible());
    }

    // Frames flow in our own preview, but without v4l2loopback no meeting application sees the
    // camera: set-up is not done. The page says so, offers the command to copy and checks again.
    void meetingAppsNeedTheLoopbackDevice()
    {
        setLoopback(std::nullopt);
        // The same state that gives the tour in everyStateHasItsPage(). Only the missing module
        // makes the difference.
        setState(ExtensionState::activated("231", true, true));
        show();
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("Let meeting apps see the camera"));
        // The last step asks for attention although frames flow: the step is about meeting
        // applications, not about our own preview.
        QCOMPARE(rows(*m_window),
                 QStringLiteral("done | done | done | attention: Meeting apps can't see the camera yet"));
        QCOMPARE(m_window->primaryButton->text(), QStringLiteral("Check Again"));
        QCOMPARE(m_window->secondaryButton->text(), QStringLiteral("Close"));
        QVERIFY(m_window->commandRow->isVisibleTo(m_window->window()));
        // Without the package (the usual case) modprobe alone says "Module not found".
        const QString command = QStringLiteral(
            "sudo apt install linux-headers-$(uname -r) v4l2loopback-dkms && sudo modprobe v4l2loopback "
            "exclusive_caps=1 card_label=\"kestrelon Virtual Camera\"");
        QCOMPARE(m_window->commandField->text(), command);
        // And how to keep it loaded, and what can stop the commands.
        for (const char* said : {"/etc/modules-load.d/", "Secure Boot", "mokutil", "6.8", "Without sudo"})
            QVERIFY2(m_window->detailLabel->text().contains(QLatin1String(said)),
                     qPrintable(m_window->detailLabel->text()));
        // The user can also mark the command by hand and not only use the copy button.
        QVERIFY(m_window->commandField->textInteractionFlags() & Qt::TextSelectableByMouse);
        // The tour has not begun behind this page; it waits until meeting applications can see the
        // camera.
        QVERIFY(!m_window->inControlHUDTour);
        m_window->copyCommandButton->click();
        // The clipboard gets the command alone, in one piece, without the text around it.
        QCOMPARE(m_recorded.copied, QStringList{command});
        QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
        saveScreenshot(m_window->window(), "onboarding_no_loopback");
        // The screen has room for the whole page: it does not scroll.
        auto* scroll = m_window->window()->findChild<QScrollArea*>();
        QVERIFY(scroll);
        // Whether the scroll bar shows is settled by the layout of a window on screen, which is
        // why the exposure was waited for above. The message gives the heights needed to tell a
        // small screen from a page that is too long.
        QVERIFY2(!scroll->verticalScrollBar()->isVisible(),
                 qPrintable(QStringLiteral("%1 px high, the page needs %2; window %3, screen %4")
                                .arg(scroll->viewport()->height())
                                .arg(scroll->widget()->sizeHint().height())
                                .arg(m_window->window()->height())
                                .arg(m_window->window()->screen()->availableGeometry().height())));

        // Nothing has changed for the check to find, so the button must neither close the window
        // nor go on.
        m_window->primaryButtonTapped(); // still not loaded: the page stays
        QVERIFY(m_window->window()->isVisible());
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("Let meeting apps see the camera"));
        setLoopback(QStringLiteral("/dev/video4"));
        m_window->primaryButtonTapped(); // loaded now: set-up goes on to the tour
        // The check runs off the GUI thread, so the new page comes some time after the press.
        QTRY_COMPARE(m_window->titleLabel->text(), QStringLiteral("Meet your Control HUD"));
        QVERIFY(!m_window->commandRow->isVisibleTo(m_window->window()));
        QVERIFY(m_window->window()->isVisible());
    }

    // The pages with what can stop the commands stay whole at every font scale: nothing scrolls.
    void meetingAppsPageFitsAtEachFontScale_data()
    {
        // Both rows have a visible device and no module. The flag alone decides which of the two
        // long pages comes up.
        QTest::addColumn<bool>("framesFlowing");
        QTest::addColumn<QString>("title");
        QTest::newRow("test page") << false << QStringLiteral("Test kestrelon in your video app");
        QTest::newRow("meeting apps page") << true << QStringLiteral("Let meeting apps see the camera");
    }
    void meetingAppsPageFitsAtEachFontScale()
    {
        QFETCH(bool, framesFlowing);
        QFETCH(QString, title);
        // Set once for every scale: the passes build new windows, but they share the test's
        // loopback members.
        setLoopback(std::nullopt);
        atEachFontScale([&](double scale) {
            make();
            setState(ExtensionState::activated("231", true, framesFlowing));
            // Waits for the check, because the advice that makes these pages long comes from its
            // result.
            show();
            QCOMPARE(m_window->titleLabel->text(), title);
            QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
            saveScreenshot(m_window->window(), QStringLiteral("onboarding_no_loopback_%1_x%2")
                                                   .arg(framesFlowing ? "meeting_apps" : "test")
                                                   .arg(scale));
            auto* scroll = m_window->window()->findChild<QScrollArea*>();
            QVERIFY(scroll);
            // The message says at which scale the page overflowed and by how much, as one failed
            // scale doesn't stop the others.
            QVERIFY2(!scroll->verticalScrollBar()->isVisible(),
                     qPrintable(QStringLiteral("at x%1: %2 px high, the page needs %3")
                                    .arg(scale)
                                    .arg(scroll->viewport()->height())
                                    .arg(scroll->widget()->sizeHint().height())));
            // The window is dropped while its own scale still holds; the next pass makes another.
            m_window.reset();
        });
    }

    // Whatever keeps meeting applications from the camera, the page says it and what to run.
    void meetingAppsPageSaysWhatToRun_data()
    {
        QTest::addColumn<bool>("moduleLoaded");
        QTest::addColumn<QStringList>("labels"); // the loopback devices, /dev/video4 onwards
        QTest::addColumn<QString>("problem"); // what the camera service says; empty: it writes to the first
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("command");
        // The part that the first two commands share. It gives the device the label by which
        // kestrelon knows it as its own.
        const QString load = QStringLiteral(
            "sudo modprobe v4l2loopback exclusive_caps=1 card_label=\"kestrelon Virtual Camera\"");
        // The package is installed before the module is loaded, and && keeps modprobe from running
        // if the installation fails.
        QTest::newRow("module not loaded")
            << false << QStringList{} << QStringLiteral("The v4l2loopback kernel module is not loaded.")
            << "The v4l2loopback kernel module is not loaded, so Zoom, Teams and your browser can't see the "
               "camera."
            << "sudo apt install linux-headers-$(uname -r) v4l2loopback-dkms && " + load;
        // A loaded module gets a device by being loaded again. The order matters: modprobe -r
        // refuses a module that is in use, so the camera service stops first.
        QTest::newRow("module without a device")
            << true << QStringList{} << QStringLiteral("The v4l2loopback module is loaded but has no device.")
            << "The v4l2loopback module is loaded but has no device."
            << LoopbackCheck::stopCameraServiceCommand() + " && sudo modprobe -r v4l2loopback && " + load;
        // The module and the label are right, but the frames go nowhere. The page puts the device
        // in front of what the service reported, and the command only shows who is using the
        // device; it changes nothing.
        QTest::newRow("our device written by another program")
            << true << QStringList{"kestrelon Virtual Camera"}
            << QStringLiteral("Every v4l2loopback device is in use by another program (/dev/video4).")
            << "kestrelon's frames don't reach /dev/video4 (kestrelon Virtual Camera): Every v4l2loopback "
               "device is "
               "in use by another program (/dev/video4)."
            << "fuser -v /dev/video4";
    }
    void meetingAppsPageSaysWhatToRun()
    {
        QFETCH(bool, moduleLoaded);
        QFETCH(QStringList, labels);
        QFETCH(QString, problem);
        QFETCH(QString, summary);
        QFETCH(QString, command);
        LoopbackCheck::Facts facts;
        facts.survey.moduleLoaded = moduleLoaded;
        // Nodes are numbered from 4: the first label belongs to /dev/video4, a second one would
        // belong to /dev/video5.
        for (int i = 0; i < labels.size(); ++i)
            facts.survey.devices.push_back({QStringLiteral("/dev/video%1").arg(4 + i), labels[i]});
        // The service's side of the story: it reports a problem and no node, so no device counts
        // as reached by our frames, even one with our label.
        platform::CameraDeviceClient::LoopbackInfo output;
        output.moduleLoaded = moduleLoaded;
        output.problem = problem;
        facts.output = output;
        // Goes before the working device from init(), which would lead to the tour.
        setFacts(facts);
        setState(ExtensionState::activated("231", true, true));
        show();
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("Let meeting apps see the camera"));
        // The whole text is compared, so nothing may be added to or lost from what the service
        // said.
        QCOMPARE(m_window->subtitleLabel->text(), summary);
        QVERIFY(m_window->commandRow->isVisibleTo(m_window->window()));
        QCOMPARE(m_window->commandField->text(), command);
        m_window->copyCommandButton->click();
        QCOMPARE(m_recorded.copied, QStringList{command});
        // The command whole, without scrolling, however long (a reload stops the camera service first).
        QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
        // The row's name becomes part of the file name with underscores for spaces, such as
        // onboarding_what_to_run_module_not_loaded.
        saveScreenshot(m_window->window(),
                       QStringLiteral("onboarding_what_to_run_%1").arg(QTest::currentDataTag()).replace(u' ', u'_'));
        auto* scroll = m_window->window()->findChild<QScrollArea*>();
        QVERIFY(scroll);
        QVERIFY(!scroll->verticalScrollBar()->isVisible());
    }

    // "Check Again" that finds nothing new still answers on the page: what was checked and when.
    void checkAgainSaysWhatItFoundAndWhen_data()
    {
        // Chooses the page through two things at once: true is access granted with frames flowing,
        // false is access denied with no device visible.
        QTest::addColumn<bool>("framesFlowing");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("found");
        QTest::newRow("meeting apps page") << true << "Let meeting apps see the camera"
                                           << "The v4l2loopback kernel module is not loaded, so Zoom, Teams "
                                              "and your browser can't see the camera.";
        QTest::newRow("camera access page") << false << "Allow camera access"
                                            << "still no camera opens for your user.";
    }
    void checkAgainSaysWhatItFoundAndWhen()
    {
        QFETCH(bool, framesFlowing);
        QFETCH(QString, title);
        QFETCH(QString, found);
        setLoopback(std::nullopt);
        // Access is looked at before the loopback device, so the second row reaches its page
        // although the module is missing there too.
        m_auth = framesFlowing ? Auth::Authorized : Auth::Denied;
        setState(ExtensionState::activated("231", framesFlowing, framesFlowing));
        show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
        QCOMPARE(m_window->titleLabel->text(), title);
        // Finds the line by how it begins, as it has no member of its own in this test. Hidden
        // labels don't count: an empty answer means that the user sees no such line.
        const auto checkedLine = [this] {
            for (const QLabel* label : m_window->window()->findChildren<QLabel*>())
                if (label->isVisible() && label->text().startsWith(QStringLiteral("Checked at ")))
                    return label->text();
            return QString();
        };
        // The check made when the window opens leaves no line: it is the answer to a press of the
        // button.
        QCOMPARE(checkedLine(), QString());
        // One press at the starting time and one seven minutes later. If the first line says
        // 10:00, the second has to say 10:07, so a line left over from the first press fails.
        for (int minutes : {0, 7}) {
            m_clock.advance(std::chrono::minutes(minutes));
            QTest::mouseClick(m_window->primaryButton, Qt::LeftButton); // Check Again
            // Waits, since the answer of the loopback check comes from another thread. The
            // expected time is taken from the test's clock in local time.
            QTRY_COMPARE(checkedLine(),
                         QStringLiteral("Checked at %1: %2")
                             .arg(m_clock.now().toLocalTime().toString(QStringLiteral("HH:mm")), found));
            QCOMPARE(m_window->titleLabel->text(), title);
        }
        saveScreenshot(m_window->window(),
                       framesFlowing ? "onboarding_checked_loopback" : "onboarding_checked_camera");
        // Another page shows nothing of it.
        m_auth = Auth::Authorized;
        // Both obstacles are removed together, so either page can go on: the first to the tour,
        // the second to "Verifying camera…".
        setLoopback(QStringLiteral("/dev/video4"));
        QTest::mouseClick(m_window->primaryButton, Qt::LeftButton);
        // The two rows end on different pages, so it is enough that the title is no longer the old
        // one.
        QTRY_VERIFY(m_window->titleLabel->text() != title);
        QCOMPARE(checkedLine(), QString());
    }

    // The first time everything works the tour shows, also across re-renders, until "Got it";
    // then "You're all set" for good.
    void tourShowsOnceThenAllSet()
    {
        setState(ExtensionState::activated("231", true, true));
        show();
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("Meet your Control HUD"));
        // The frames stop while the tour is open. The title follows the state, but the tour is not
        // over: inControlHUDTour stays set until the user answers it.
        setState(ExtensionState::activated("231", true, false));
        QTRY_COMPARE(m_window->titleLabel->text(), QStringLiteral("Test kestrelon in your video app"));
        QVERIFY(m_window->inControlHUDTour);
        m_window->primaryButtonTapped(); // still the tour's "Got it"
        // The press has ended the tour and not opened the preview, although the page under it is
        // the test page.
        QCOMPARE(m_recorded.previews, 0);
        // Kept in the defaults and not merely in the controller, so it outlives this window.
        QVERIFY(platform::UserDefaults::standard().boolForKey(
            OnboardingWindowController::hasSeenControlHUDTourKey));
        setState(ExtensionState::activated("231", true, true));
        QTRY_COMPARE(m_window->titleLabel->text(), QStringLiteral("You're all set"));
        // Put together from the version and build set in initTestCase().
        QCOMPARE(m_window->detailLabel->text(), QStringLiteral("Public Beta · 0.2.5 (build 231)"));
        QVERIFY(QTest::qWaitForWindowExposed(m_window->window(), 30000));
        saveScreenshot(m_window->window(), "onboarding_all_set");

        m_window->window()->close();
        // The old controller is moved aside and lives until the new one is made; it is gone before
        // the new window is shown. Both use the same status controller and the same defaults.
        auto second = std::move(m_window);
        make(); // a new controller (another launch) never shows the tour again
        second.reset();
        show();
        // Only the defaults can have told the new controller that the tour was seen.
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("You're all set"));
    }

    void allSetOffersDeskModeOnlyToThoseWhoNeverUsedIt_data()
    {
        QTest::addColumn<bool>("usedBefore");
        QTest::newRow("never used") << false;
        QTest::newRow("used before") << true;
    }
    void allSetOffersDeskModeOnlyToThoseWhoNeverUsedIt()
    {
        QFETCH(bool, usedBefore);
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        // Skips the tour, which would otherwise come first. The window was already made in init(),
        // so it has to read both values when it shows the page and not when it is built.
        defaults.setValue(OnboardingWindowController::hasSeenControlHUDTourKey, true);
        defaults.setValue(DeskModePreference::hasBeenEnabledEverKey, usedBefore);
        setState(ExtensionState::activated("231", true, true));
        show();
        QCOMPARE(m_window->titleLabel->text(), QStringLiteral("You're all set"));
        QCOMPARE(secondaryShown(), !usedBefore);
        QCOMPARE(m_window->secondaryActsAsTryDeskMode, !usedBefore);
        // The offer is set off from the first line by two line breaks; without the offer the text
        // is a single line.
        QCOMPARE(m_window->subtitleLabel->text().count('\n'), usedBefore ? 0 : 2);
        if (usedBefore) {
            // With no offer there is only "Done", and the rest of the test is about the offer.
            m_window->primaryButtonTapped(); // Done
            QVERIFY(!m_window->window()->isVisible());
            return;
        }
        // Accepting switches Desk Mode on for the whole desktop and closes the window in one step.
        m_window->secondaryButtonTapped(); // Try Desk Mode
        QVERIFY(DeskModePreference::enabled());
        QCOMPARE(DeskModePreference::source(), DeskModeSource::wholeDesktop);
        QVERIFY(!m_window->window()->isVisible());
        // The extension fails afterwards: that page's "Quit" quits.
        m_window->showAndActivate();
        setState(ExtensionState::failed("gone"));
        // The second button had meant "Try Desk Mode" on the page before. On this page it has to
        // quit, so the earlier meaning must not outlast its page.
        QTRY_COMPARE(m_window->secondaryButton->text(), QStringLiteral("Quit"));
        m_window->secondaryButtonTapped();
        QCOMPARE(m_recorded.terminations, 1);
    }

    void releasePhaseLabel_data()
    {
        QTest::addColumn<QVariantMap>("info");
        QTest::addColumn<QString>("label");
        // The phase comes from the version: 0.2.5 gets "Public Beta" in front, 1.0 in the next row
        // gets nothing.
        QTest::newRow("public beta") << QVariantMap{{"CFBundleShortVersionString", "0.2.5"},
                                                    {"CFBundleVersion", "231"}}
                                     << "Public Beta · 0.2.5 (build 231)";
        QTest::newRow("no phase") << QVariantMap{{"CFBundleShortVersionString", "1.0"},
                                                 {"CFBundleVersion", "7"}}
                                  << "1.0 (build 7)";
        // A missing value becomes a question mark, so the label keeps its shape and is never
        // empty.
        QTest::newRow("no version keys") << QVariantMap{} << "? (build ?)";
        // Numbers are not turned into text: a value that isn't a string counts as missing.
        QTest::newRow("not strings") << QVariantMap{{"CFBundleShortVersionString", 2}, {"CFBundleVersion", 3}}
                                     << "? (build ?)";
    }
    void releasePhaseLabel()
    {
        QFETCH(QVariantMap, info);
        QFETCH(QString, label);
        // Replaced after the window was made in init(): the label has to be read from the bundle
        // when asked for.
        platform::BundleInfo::setMainForTesting(info);
        QCOMPARE(m_window->releasePhaseLabel(), label);
        // The bundle information belongs to the whole process, so the usual version goes back for
        // the tests that follow.
        platform::BundleInfo::setMainForTesting(
            {{"CFBundleShortVersionString", "0.2.5"}, {"CFBundleVersion", "231"}});
    }

    void stepsFromRawValues()
    {
        // The four steps have the values 0 to 3. Numbers just outside, 4 and -1, give an empty
        // result and not the nearest step.
        QCOMPARE(OnboardingWindowController::stepFromRawValue(0), OnboardingWindowController::Step::install);
        QCOMPARE(OnboardingWindowController::stepFromRawValue(3), OnboardingWindowController::Step::verify);
        QVERIFY(!OnboardingWindowController::stepFromRawValue(4));
        QVERIFY(!OnboardingWindowController::stepFromRawValue(-1));
    }
};

// Makes the application object the widgets need and runs the private slots. The class with
// Q_OBJECT stands in a .cpp file, so the output of moc is included after it.
QTEST_MAIN(OnboardingWindowTest)
#include "tst_onboarding_window.moc"
