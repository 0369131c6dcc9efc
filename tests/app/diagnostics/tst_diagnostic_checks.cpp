// The check runners and their fixes, with every question to the system answered by the test:
// the statuses, texts and fix buttons each answer gives, and what each fix does.
#include "../shell/PrivateHome.h"

#include "AppEnvironment.h"
#include "BackgroundImageStore.h"
#include "BackgroundPreference.h"
#include "CalendarSource.h"
#include "DeskModePreference.h"
#include "DiagnosticChecks.h"
#include "MSGraphTokenStore.h"
#include "MeetingPreference.h"
#include "StandInLoopback.h"
#include "camera-device/LoopbackOutput.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <cerrno>

using namespace DiagnosticChecks;
using platform::KeychainStatus;

namespace {

// What the fakes in stubEnvironment() saw happen. A test calls a result's fixAction and then
// compares one counter with exactly 1, which holds only because stubEnvironment() empties this
// struct before each test row. A fix that reached the wrong fake, or called the right one twice,
// shows up here.
struct Recorded
{
    // Kept as a list rather than a count, because agentToken() compares the opened address itself,
    // not just that something was opened.
    QList<QUrl> urls;
    int restartExtension = 0;
    int relaunch = 0;
    int openSettings = 0;
    int restartAgent = 0;
    int calendarRequests = 0;
};

// The text form lets the data tables spell statuses as "ok", "warning" or "error", and a failing
// QCOMPARE then prints those words instead of a bare enum number.
QString statusName(DiagnosticStatus s)
{
    return rawValue(s);
}

// The loopback module (0.12, which says no version), its devices from /dev/video4 on ("lost:" before
// a label: one announcing neither capture nor output; "busy:": capture without output, as while
// another program writes; "denied:": one the user may not open, known by its sysfs name), and the
// one the camera service writes to (an index into labels; -1 for none, with problem).
LoopbackCheck::Facts loopbackFacts(bool loaded, const QStringList& labels, int writing,
                                   const QString& problem)
{
    LoopbackCheck::Facts facts;
    facts.survey.moduleLoaded = loaded;
    // Remembers whether any of the labels was marked "lost:", whichever device it was; needsReload
    // below depends on it.
    bool anyLost = false;
    for (int i = 0; i < labels.size(); ++i) {
        const bool lost = labels[i].startsWith(QStringLiteral("lost:"));
        const bool busy = labels[i].startsWith(QStringLiteral("busy:"));
        const bool denied = labels[i].startsWith(QStringLiteral("denied:"));
        anyLost = anyLost || lost;
        // Device numbers follow the position in labels: index 0 becomes /dev/video4, index 1
        // /dev/video5. The marker is cut off by its length, 7 characters for "denied:" and 5 for
        // both "lost:" and "busy:", so a new marker needs its own length here. The last field is
        // the error an open gives: EACCES for a denied device, 0 for the others.
        facts.survey.devices.push_back({QStringLiteral("/dev/video%1").arg(4 + i),
                                        denied         ? labels[i].mid(7)
                                        : lost || busy ? labels[i].mid(5)
                                                       : labels[i],
                                        busy, !lost && !busy && !denied, denied ? EACCES : 0});
    }
    // The second half of the facts: what the camera service says about its own output, as opposed
    // to what a survey of the device nodes finds. The check gets both and has to weigh them
    // against each other.
    platform::CameraDeviceClient::LoopbackInfo output;
    output.moduleLoaded = loaded;
    output.problem = problem;
    // Set when the service writes nowhere and any device is lost, even one that isn't ours. In the
    // row with a busy device of ours and a lost one of another program it is therefore true, and
    // the check must still advise fuser rather than a reload.
    output.needsReload = writing < 0 && anyLost;
    // The index has to point at a label without a marker: the label is copied as it stands here,
    // whereas the survey entry had its marker removed. With -1 the node, label and frame count
    // keep their defaults, and problem is what tells the story.
    if (writing >= 0) {
        output.node = facts.survey.devices[std::size_t(writing)].node;
        output.label = labels[writing];
        output.framesWritten = 12;
    }
    facts.output = output;
    return facts;
}

} // namespace

// Each test takes the same path: init() puts every shared thing back, the test replaces the few
// environment functions or defaults it is about, calls a check's runner, compares status, summary
// and hint, and where the result has a fix, calls it and looks at m_recorded. Functions ending in
// _data fill the table for the function of the same name, which then runs once for each row.
class DiagnosticChecksTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Time stands still at noon UTC on 1 May 2026. systemAudio() writes its "last tested" moment
    // relative to this clock, so the ages in the expected texts come out the same whenever the
    // tests run.
    platform::ManualClock m_clock{QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC)};
    Recorded m_recorded;
    // Set anew by init(). The tokenFile fake reads it at the moment it is called, so it must hold
    // a usable path before any check runs.
    QString m_tokenPath;

    // Answers that make every check pass; each test changes what it looks at.
    void stubEnvironment()
    {
        // Counters go back to zero together with the fakes that raise them, so a count seen in a
        // test belongs to that row alone.
        m_recorded = {};
        // environment() hands out one shared object by reference. What is assigned here stays in
        // force for later checks until something assigns over it, which is why a test may change a
        // single function and rely on the rest.
        Environment& e = environment();
        e.system = [] {
            return platform::crash::SystemIdentity::fromOSRelease(
                "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                "(bookworm)\"\n",
                QStringLiteral("6.1.0-18-amd64"));
        };
        e.extensionState = [] { return ExtensionState::activated(QStringLiteral("231"), true, true); };
        // The same 231 as the activated extension above, so that the drift check finds nothing to
        // warn about. A test that changes one of the two has to think of the other.
        e.bundledExtensionVersion = [] { return QStringLiteral("231"); };
        e.cameraDeviceNames = [] { return QStringList{QStringLiteral("kestrelon Virtual Camera")}; };
        // One device with our label, and index 0 says that the camera service writes to it, so
        // frames arrive at /dev/video4. extensionDeviceVisible() looks at this answer as well as
        // at cameraDeviceNames, and both must be good for it to pass.
        e.loopback = [] { return loopbackFacts(true, {"kestrelon Virtual Camera"}, 0, QString()); };
        e.staleExtensions = [] { return StaleExtensions{}; };
        e.cameraAuthorization = [] { return platform::CameraAuthorizationStatus::Authorized; };
        e.microphones = [] { return QStringList{QStringLiteral("Built-in Microphone")}; };
        e.screenCaptureProblem = [] { return std::nullopt; };
        e.calendarAccess = [](QString*) { return platform::CalendarStoreAccess::full; };
        e.requestCalendarAccess = [this] { ++m_recorded.calendarRequests; };
        e.outlookToken = [] { return std::nullopt; };
        e.apiKeyStatus = [](const QString&) { return KeychainStatus::ItemNotFound; };
        e.agent = [] { return AgentProcess{true, true, true}; };
        // Returns true because the fix passes on whether the restart worked: agent() expects its
        // fixAction to return true after this has been called.
        e.restartAgent = [this] {
            ++m_recorded.restartAgent;
            return true;
        };
        // Gives a path whether or not a file lies there. init() has removed the file, so the token
        // counts as absent until a test writes one.
        e.tokenFile = [this] { return std::optional<QString>(m_tokenPath); };
        e.mlBinaryPresent = [](const QString&) { return true; };
        e.openURL = [this](const QUrl& url) {
            m_recorded.urls << url;
            return true;
        };
        e.restartExtension = [this] { ++m_recorded.restartExtension; };
        e.relaunch = [this] { ++m_recorded.relaunch; };
        e.openSettings = [this] { ++m_recorded.openSettings; };
        // A pointer to a member, just as the lambdas above hold this. The environment may not be
        // used with these answers after the test object is gone; cleanupTestCase() sees to that.
        e.clock = &m_clock;
    }

    // Calls the runner directly and gets the result back at once, with no event loop in between.
    // Tests with a local variable called run hide this helper and call runner() themselves.
    static DiagnosticResult run(const DiagnosticCheck& check) { return check.runner(); }

    // Writes to the same standard defaults that the preferences are read from. Nothing has to be
    // put back afterwards, since init() clears them before the next row.
    static void setDefault(const QString& key, const QVariant& value)
    {
        platform::UserDefaults::standard().setValue(key, value);
    }

private slots:
    // Qt Test calls this before each test function and, where there is a table, before each of its
    // rows. Defaults, token file, fakes, counters and self-test all start afresh here; anything
    // new that tests share should be reset here too, or one row's leftovers decide the next one's
    // result.
    void init()
    {
        PrivateHome::clearDefaults();
        // The one-time desk-mode migrations switch desk mode off once; done before a test sets it.
        DeskModePreference::migrateFromLegacyIfNeeded();
        DeskModePreference::resetForMenuBarMigrationIfNeeded();
        // The path lies in the private home, so no real token is read or deleted. remove() simply
        // returns false when there is no file, and that is the usual case, so its answer isn't
        // looked at.
        m_tokenPath = m_home.path() + QStringLiteral("/agent-token");
        QFile::remove(m_tokenPath);
        stubEnvironment();
        // An empty function means that no self-test is available. systemAudio() counts on this for
        // its first fix call, and it also drops a lambda that a failed row left behind with a
        // reference to its local counter.
        setSystemAudioCaptureTest({});
    }
    // Runs once after the last test. The fakes hold this and the address of m_clock, so they have
    // to be taken out of the shared environment before the test object is destroyed.
    void cleanupTestCase() { resetEnvironment(); }

    // Goes through all() instead of naming checks, so a newly added one is covered without a
    // change here. The runner fills in id and title separately from the check that owns it, so the
    // two could drift apart. An action without a label would give a button with no text, and a
    // label without an action a button with nothing behind it.
    void everyResultCarriesItsRowsIdAndTitleAndFixesComeInPairs()
    {
        for (const DiagnosticCheck& check : all()) {
            const DiagnosticResult r = run(check);
            QCOMPARE(r.id, check.id);
            QCOMPARE(r.title, check.title);
            QCOMPARE(bool(r.fixAction), r.fixActionLabel.has_value());
        }
    }

    // The rows show their texts as plain text: a Markdown code mark would be shown as it is.
    void rowTextsCarryNoMarkdownMarks_data()
    {
        // One column is enough: false keeps the passing answers from init(), true swaps in failing
        // ones, so that texts of both kinds are looked at.
        QTest::addColumn<bool>("broken");
        QTest::newRow("all well") << false;
        QTest::newRow("everything failing") << true;
    }
    void rowTextsCarryNoMarkdownMarks()
    {
        QFETCH(bool, broken);
        // These answers are meant to bring out the failure texts, hints and button labels. Some
        // checks stay quiet even so: with the defaults cleared, microphone, screen and calendar
        // may report "Not required". Their failure texts are compared in permissions().
        if (broken) {
            Environment& e = environment();
            e.extensionState = [] { return ExtensionState::notInstalled(); };
            e.bundledExtensionVersion = [] { return QStringLiteral("232"); };
            e.cameraDeviceNames = [] { return QStringList{}; };
            // Two pending and one legacy copy make a total of 3, enough for the check to turn from
            // ok to a warning, as the table of staleCopies() shows.
            e.staleExtensions = [] { return StaleExtensions{2, 1, std::nullopt}; };
            e.cameraAuthorization = [] { return platform::CameraAuthorizationStatus::Denied; };
            e.microphones = [] { return QStringList{}; };
            e.screenCaptureProblem = [] { return std::optional<QString>(QStringLiteral("No X display.")); };
            e.calendarAccess = [](QString*) { return platform::CalendarStoreAccess::denied; };
            e.apiKeyStatus = [](const QString&) { return KeychainStatus::NoSecretService; };
            e.agent = [] { return AgentProcess{true, false, false}; };
            e.mlBinaryPresent = [](const QString&) { return false; };
        }
        for (const DiagnosticCheck& check : all()) {
            const DiagnosticResult r = run(check);
            // A missing hint or label becomes an empty string, which contains no mark and passes.
            // The message starts with the check's id because one failure ends the whole loop and
            // the text alone wouldn't say where it came from.
            for (const QString& text :
                 {r.summary, r.hint.value_or(QString()), r.fixActionLabel.value_or(QString())})
                QVERIFY2(!text.contains(QLatin1Char('`')) && !text.contains(QLatin1String("**")),
                         qPrintable(r.id + QStringLiteral(": ") + text));
        }
    }

    // The expected summary is PRETTY_NAME, then "Linux" and the kernel release. The lower bound
    // applies to Debian's VERSION_ID: 11 is an error and 12 is not. Fedora with 40 is accepted
    // without a remark about Debian.
    void osVersion_data()
    {
        QTest::addColumn<QByteArray>("osRelease");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        QTest::newRow("debian 12")
            << QByteArray("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian "
                          "GNU/Linux 12 (bookworm)\"\n")
            << "ok"
            << "Debian GNU/Linux 12 (bookworm), Linux 6.1.0";
        QTest::newRow("debian 11")
            << QByteArray("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"11\"\nPRETTY_NAME=\"Debian "
                          "GNU/Linux 11 (bullseye)\"\n")
            << "error"
            << "Debian GNU/Linux 11 (bullseye), Linux 6.1.0 — kestrelon requires Debian 12 "
               "or later.";
        QTest::newRow("other distribution")
            << QByteArray("NAME=\"Fedora Linux\"\nVERSION_ID=\"40\"\nPRETTY_NAME=\"Fedora Linux 40\"\n")
            << "ok"
            << "Fedora Linux 40, Linux 6.1.0";
    }
    void osVersion()
    {
        QFETCH(QByteArray, osRelease);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        // The kernel release is given as plain "6.1.0" here, without the "-18-amd64" of the usual
        // answer, and appears unchanged in the expected texts. osRelease is captured by value
        // because the lambda stays in the environment after this function has returned.
        environment().system = [osRelease] {
            return platform::crash::SystemIdentity::fromOSRelease(osRelease, QStringLiteral("6.1.0"));
        };
        const DiagnosticResult r = run(macOSVersion());
        QCOMPARE(statusName(r.status), status);
        QCOMPARE(r.summary, summary);
        // A hint comes with the error and not otherwise, and there is never a button in these
        // rows: an operating system can't be upgraded from here.
        QCOMPARE(r.hint.has_value(), status == QLatin1String("error"));
        QVERIFY(!r.fixAction);
    }

    // Each row describes one extension state and what two checks make of it: the installed columns
    // belong to extensionInstalled(), the drift columns to extensionVersionDrift(). An empty
    // installedFix means no button. The state travels as an int and is cast back in the test,
    // since int is a type the table can hold without further registration.
    void extensionStates_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("bundled");
        QTest::addColumn<QString>("installedStatus");
        QTest::addColumn<QString>("installedSummary");
        QTest::addColumn<QString>("installedFix");
        QTest::addColumn<QString>("driftStatus");
        QTest::addColumn<QString>("driftSummary");
        using C = ExtensionState::Case;
        QTest::newRow("activated, same version") << int(C::activated) << "231"
                                                 << "ok"
                                                 << "Activated (version 231)"
                                                 << ""
                                                 << "ok"
                                                 << "Both at 231";
        // Installed 231 against bundled 240. The installation check doesn't care about the bundled
        // version and stays ok, so a drift is reported in one place only.
        QTest::newRow("activated, drift") << int(C::activated) << "240"
                                          << "ok"
                                          << "Activated (version 231)"
                                          << ""
                                          << "warning"
                                          << "Installed 231, bundled 240 — the package manager may have "
                                             "updated the app without the extension "
                                             "swapping.";
        // An empty bundled version means that none was reported. The drift check must not treat it
        // as a version that differs from 231, so the expected text says so instead of naming two
        // versions.
        QTest::newRow("activated, bundled unknown") << int(C::activated) << ""
                                                    << "ok"
                                                    << "Activated (version 231)"
                                                    << ""
                                                    << "warning"
                                                    << "Bundled version not reported.";
        // This state and the next still carry version 231, so the drift check can compare it with
        // the bundled one and finds "Both at 231" although nothing is activated yet.
        QTest::newRow("program can't run") << int(C::waitingForUserApproval) << "231"
                                           << "error"
                                           << "Installed (version 231) but its program can't be run."
                                           << "Restart Camera Extension"
                                           << "ok"
                                           << "Both at 231";
        QTest::newRow("pending") << int(C::willCompleteAfterReboot) << "231"
                                 << "warning"
                                 << "Version 231 pending — restart the camera extension to activate."
                                 << "Restart Camera Extension"
                                 << "ok"
                                 << "Both at 231";
        // From here on the states carry no version, so the drift check has nothing to compare. It
        // warns that the version is unknown, even though the bundled 231 is there.
        QTest::newRow("failed") << int(C::failed) << "231"
                                << "error"
                                << "Activation failed: boom"
                                << "Restart Camera Extension"
                                << "warning"
                                << "Unknown — extension not yet activated.";
        // While the state is still being found out, no restart is offered; besides activated, this
        // is the one kind in the table without a button.
        QTest::newRow("unknown") << int(C::unknown) << "231"
                                 << "warning"
                                 << "Checking\u2026"
                                 << ""
                                 << "warning"
                                 << "Unknown — extension not yet activated.";
        QTest::newRow("not installed") << int(C::notInstalled) << "231"
                                       << "error"
                                       << "Not installed."
                                       << "Restart Camera Extension"
                                       << "warning"
                                       << "Unknown — extension not yet activated.";
    }
    void extensionStates()
    {
        QFETCH(int, kind);
        QFETCH(QString, bundled);
        QFETCH(QString, installedStatus);
        QFETCH(QString, installedSummary);
        QFETCH(QString, installedFix);
        QFETCH(QString, driftStatus);
        QFETCH(QString, driftSummary);
        // Starts from the default state and is replaced for each of the six kinds in the table. A
        // kind added to the table without a case here would silently be tested with the default.
        ExtensionState state;
        switch (ExtensionState::Case(kind)) {
        case ExtensionState::Case::activated:
            // Both flags are false here and true in the usual answer from stubEnvironment(), yet
            // the installation check is ok with either.
            state = ExtensionState::activated(QStringLiteral("231"), false, false);
            break;
        case ExtensionState::Case::waitingForUserApproval:
            state = ExtensionState::waitingForUserApproval(QStringLiteral("231"));
            break;
        case ExtensionState::Case::willCompleteAfterReboot:
            state = ExtensionState::willCompleteAfterReboot(QStringLiteral("231"));
            break;
        case ExtensionState::Case::failed:
            state = ExtensionState::failed(QStringLiteral("boom"));
            break;
        case ExtensionState::Case::unknown:
            state = ExtensionState::unknown();
            break;
        case ExtensionState::Case::notInstalled:
            state = ExtensionState::notInstalled();
            break;
        }
        // Both checks below read the same two answers, so a row can't pass one check with a state
        // that the other never saw.
        environment().extensionState = [state] { return state; };
        environment().bundledExtensionVersion = [bundled] { return bundled; };

        const DiagnosticResult installed = run(extensionInstalled());
        QCOMPARE(statusName(installed.status), installedStatus);
        QCOMPARE(installed.summary, installedSummary);
        QCOMPARE(installed.fixActionLabel.value_or(QString()), installedFix);
        // The column installedFix already says which rows have a button. Pressing it must reach
        // restartExtension once; the relaunch counter further down is separate, so the two fixes
        // can't be taken for one another.
        if (installed.fixAction) {
            QVERIFY(installed.fixAction());
            QCOMPARE(m_recorded.restartExtension, 1);
        }
        const DiagnosticResult drift = run(extensionVersionDrift());
        QCOMPARE(statusName(drift.status), driftStatus);
        QCOMPARE(drift.summary, driftSummary);
        // The table has no column for a drift fix, so it is examined where the check gives one. It
        // must be the relaunch and not the extension restart: with a drift the app itself has to
        // start again.
        if (drift.status == DiagnosticStatus::warning && drift.fixAction) {
            QCOMPARE(*drift.fixActionLabel, QStringLiteral("Quit and Relaunch"));
            QVERIFY(drift.fixAction());
            QCOMPARE(m_recorded.relaunch, 1);
        }
    }

    // Activated, yet no camera can appear under a runtime folder too long for its socket: the
    // check says why rather than "Activated".
    void aRuntimeFolderTooLongForTheCameraIsAnError()
    {
        // The variable belongs to the whole process and init() doesn't touch it, so the old value
        // is kept here.
        const QByteArray kept = qgetenv("XDG_RUNTIME_DIR");
        // A failing QCOMPARE returns from the function at once. The guard restores the variable on
        // that way out too; without it the later tests would run under the overlong folder.
        const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", kept); });
        // "/var/tmp/" has 9 characters and 90 more follow, which makes the 99 bytes that the hint
        // must name below. Changing either length means changing that text as well.
        const QString runtime = QStringLiteral("/var/tmp/") + QString(90, QLatin1Char('r'));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        environment().extensionState = [] { return ExtensionState::activated(QStringLiteral("231"), false, false); };
        DiagnosticResult installed = run(extensionInstalled());
        QCOMPARE(statusName(installed.status), QStringLiteral("error"));
        QCOMPARE(installed.summary, QStringLiteral("Activated (version 231), but the camera cannot appear."));
        const QString hint = installed.hint.value_or(QString());
        // The hint has to name both the folder and its length, so that the user can see which
        // setting is meant and by how much it is too long.
        QVERIFY2(hint.contains(runtime) && hint.contains(QStringLiteral("99 bytes long")), qPrintable(hint));

        // A runtime folder of 80 bytes fits.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(QStringLiteral("/var/tmp/") + QString(71, QLatin1Char('r'))));
        // Nothing but the variable has changed, 9 + 71 = 80 bytes now, and the answer goes from
        // error to ok. So the folder is looked at on each run and not remembered from the first.
        installed = run(extensionInstalled());
        QCOMPARE(statusName(installed.status), QStringLiteral("ok"));
    }

    // These rows vary the list of camera names alone; the loopback answer stays the good one from
    // init(), so a failure here can only come from the names.
    void theVirtualCameraMustBeListed_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("listed");
        QTest::newRow("our device") << QStringList{"Integrated Camera", "kestrelon Virtual Camera"} << true;
        // The name need not be the full "kestrelon Virtual Camera", and upper or lower case makes
        // no difference.
        QTest::newRow("the loopback output in other letters") << QStringList{"KESTRELON loopback"} << true;
        QTest::newRow("other cameras only") << QStringList{"Integrated Camera"} << false;
        QTest::newRow("none") << QStringList{} << false;
    }
    void theVirtualCameraMustBeListed()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, listed);
        // Replaces the usual one-camera list. A plain list is captured by value, so that the check
        // sees exactly the names of this row.
        environment().cameraDeviceNames = [names] { return names; };
        // Activated but not listed is fine for the installation check and an error here.
        QCOMPARE(run(extensionInstalled()).status, DiagnosticStatus::ok);
        const DiagnosticResult r = run(extensionDeviceVisible());
        QCOMPARE(r.status, listed ? DiagnosticStatus::ok : DiagnosticStatus::error);
        // A fix is offered only when the camera is missing from the list; a listed camera leaves
        // nothing to restart.
        QCOMPARE(r.fixActionLabel.has_value(), !listed);
        if (!listed) {
            QVERIFY(r.fixAction());
            QCOMPARE(m_recorded.restartExtension, 1);
        }
    }

    // Meeting applications see the loopback device only: the check says what is missing and what to run.
    void meetingAppsSeeTheLoopbackDevice_data()
    {
        // The first four columns are the arguments for loopbackFacts(), the last three what the
        // check should answer. An empty run stands for a result without any hint. Summaries are
        // matched in part, commands to the end of their line.
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("writing");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("run");
        const QString load =
            "sudo modprobe v4l2loopback exclusive_caps=1 card_label=\"kestrelon Virtual Camera\"";
        // The camera service holds the device it writes to: it is stopped first.
        const QString reload =
            LoopbackCheck::stopCameraServiceCommand() + " && sudo modprobe -r v4l2loopback && " + load;
        // The one good case: the service writes to index 0, which carries our label. The row also
        // fixes that label and node are both named, since the label is what users look for in a
        // meeting app.
        QTest::newRow("our frames reach our device")
            << true << QStringList{"kestrelon Virtual Camera"} << 0 << QString() << int(DiagnosticStatus::ok)
            << "Meeting apps see the camera as kestrelon Virtual Camera (/dev/video4)." << QString();
        // Without the module there is nothing to reload, so the advice starts with installing it
        // and ends with the same load command. The && keeps modprobe from running after a failed
        // install.
        QTest::newRow("module not loaded")
            << false << QStringList{} << -1 << "The v4l2loopback kernel module is not loaded."
            << int(DiagnosticStatus::error) << "The v4l2loopback kernel module is not loaded"
            << "sudo apt install linux-headers-$(uname -r) v4l2loopback-dkms && " + load;
        // The module is loaded but lists no device, so installing would be the wrong advice: it
        // has to be removed and loaded again with the card label.
        QTest::newRow("module without devices") << true << QStringList{} << -1 << QString()
                                                << int(DiagnosticStatus::error) << "has no device" << reload;
        // Frames do arrive here, only under a name the user won't recognise, so this is a warning
        // and not an error. The label is set when the module loads, hence the reload.
        QTest::newRow("a device under another label")
            << true << QStringList{"Dummy video device (0x0000)"} << 0 << QString()
            << int(DiagnosticStatus::warning)
            << "Meeting apps see the camera as \"Dummy video device (0x0000)\" (/dev/video4)" << reload;
        // The device looks healthy in the survey but the service writes nowhere. The advice is to
        // find out who holds it with fuser; a reload would pull the device from under that
        // program.
        QTest::newRow("our device, another program writing")
            << true << QStringList{"kestrelon Virtual Camera"} << -1
            << "Every v4l2loopback device is in use by another program (/dev/video4)."
            << int(DiagnosticStatus::error) << "kestrelon's frames don't reach /dev/video4"
            << "fuser -v /dev/video4";
        // A restart cannot help here: only reloading the module gives the device back.
        QTest::newRow("our device lost until the module is reloaded")
            << true << QStringList{"lost:kestrelon Virtual Camera"} << -1
            << "/dev/video4 lost its output: a program wrote to it without starting a stream, and "
               "v4l2loopback "
               "before 0.13 keeps it so until the module is reloaded."
            << int(DiagnosticStatus::error) << "/dev/video4 (kestrelon Virtual Camera) was left unusable"
            << reload;
        QTest::newRow("our device, not the user's to open")
            << true << QStringList{"denied:kestrelon Virtual Camera"} << -1
            << "Your account may not open /dev/video4 (permission denied)." << int(DiagnosticStatus::error)
            << "Your account may not open /dev/video4 (kestrelon Virtual Camera)"
            << "sudo usermod -aG video $USER";
        // Another program's device, lost: not what keeps our frames from ours.
        QTest::newRow("our device in use, another one lost")
            << true << QStringList{"busy:kestrelon Virtual Camera", "lost:Dummy video device (0x0001)"} << -1
            << "Every v4l2loopback device is in use by another program (/dev/video4, /dev/video5)."
            << int(DiagnosticStatus::error) << "kestrelon's frames don't reach /dev/video4"
            << "fuser -v /dev/video4";
    }
    void meetingAppsSeeTheLoopbackDevice()
    {
        QFETCH(bool, loaded);
        QFETCH(QStringList, labels);
        QFETCH(int, writing);
        QFETCH(QString, problem);
        QFETCH(int, status);
        QFETCH(QString, says);
        QFETCH(QString, run);
        // Captured by value: the lambda outlives this function inside the environment, and
        // references to the row's variables would dangle until the next init().
        environment().loopback = [=] { return loopbackFacts(loaded, labels, writing, problem); };
        // The column variable called run hides the helper of that name, so the runner is called
        // directly.
        const DiagnosticResult r = DiagnosticChecks::extensionDeviceVisible().runner();
        QCOMPARE(int(r.status), status);
        QVERIFY2(r.summary.contains(says), qPrintable(r.summary));
        // The line break after the command makes the match exact at its end: "fuser -v
        // /dev/video4" followed by anything more, such as a second device, would fail. A row
        // without a command must have no hint at all, not just an empty one.
        if (run.isEmpty())
            QVERIFY(!r.hint);
        else
            QVERIFY2(r.hint && r.hint->contains("Run in a terminal: " + run + "\n"),
                     qPrintable(r.hint.value_or("")));
        // Concerns the row with the module not loaded. modprobe by hand lasts until the next boot,
        // so the hint must also name the folders where the module's options and its loading at
        // boot are set.
        if (status == int(DiagnosticStatus::error) && !loaded)
            QVERIFY(r.hint->contains("/etc/modprobe.d/") && r.hint->contains("/etc/modules-load.d/"));
        // Where the command stops the camera service, the fix starts it again.
        if (run.contains("--stop"))
            QVERIFY(r.fixAction && r.fixActionLabel == QStringLiteral("Restart Camera Extension"));
    }

    // Both rows have the same device with every opener taken. What differs is whether the camera
    // service is among the holders, and that alone decides between ok and a warning.
    void aDeviceOthersHoldIsStillOurs_data()
    {
        QTest::addColumn<bool>("writing"); // the camera service writes to it (it holds one opener)
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("run");
        QTest::newRow("every opener taken, our frames reach it")
            << true << int(DiagnosticStatus::ok) << "Meeting apps see the camera as kestrelon Virtual Camera"
            << QString();
        QTest::newRow("every opener taken, the camera service shut out")
            << false << int(DiagnosticStatus::warning) << "is open in as many programs as v4l2loopback allows"
            << "fuser -v ";
    }
    // The survey opens every node: one whose open the module refuses (every opener taken) is known
    // by its sysfs name, and the advice never reloads the module under the programs that hold it.
    void aDeviceOthersHoldIsStillOurs()
    {
        QFETCH(bool, writing);
        QFETCH(int, status);
        QFETCH(QString, says);
        QFETCH(QString, run);
        StandInLoopback folder;
        folder.addNode(0, "kestrelon Virtual Camera");
        const platform::V4l2StandIn devices = folder.devices();
        // Two openers are allowed and the next two lines take both places, so the open that the
        // survey tries is the third and gets refused.
        folder.setMaxOpeners(0, 2);
        // Both handles have to stay alive until the survey is done. If one were closed early, a
        // place would be free, the survey could open the node and the case under test would be
        // gone.
        auto first = devices.open(folder.nodePath(0));
        auto second = devices.open(folder.nodePath(0));
        QVERIFY(first && second);
        LoopbackCheck::Facts facts;
        facts.survey = platform::LoopbackOutput::survey(devices);
        QCOMPARE(facts.survey.devices.size(), std::size_t(1));
        QCOMPARE(facts.survey.devices.front().node, folder.nodePath(0));
        QCOMPARE(facts.survey.devices.front().label, platform::LoopbackOutput::kCardLabel);
        // EBUSY, not the EACCES of a device the user may not open: the two lead to different
        // advice, so the survey must keep the reason and not just the fact of the refusal.
        QCOMPARE(facts.survey.devices.front().refused, EBUSY);
        platform::CameraDeviceClient::LoopbackInfo output;
        output.moduleLoaded = true;
        // The survey is the same in both branches; only the service's own report changes. When it
        // says that it writes, the check must believe that and answer ok, although the survey
        // couldn't open the node.
        if (writing) {
            output.node = folder.nodePath(0);
            output.label = platform::LoopbackOutput::kCardLabel;
            output.framesWritten = 12;
        } else {
            output.problem = QStringLiteral("Every v4l2loopback device is in use by another program (%1).")
                                 .arg(folder.nodePath(0));
        }
        facts.output = output;
        environment().loopback = [=] { return facts; };
        const DiagnosticResult r = DiagnosticChecks::extensionDeviceVisible().runner();
        QCOMPARE(int(r.status), status);
        QVERIFY2(r.summary.contains(says), qPrintable(r.summary));
        QVERIFY2(!r.hint || !r.hint->contains(QLatin1String("modprobe -r")), qPrintable(r.hint.value_or("")));
        if (!run.isEmpty())
            QVERIFY2(r.hint && r.hint->contains("Run in a terminal: " + run + folder.nodePath(0)),
                     qPrintable(r.hint.value_or("")));
    }

    // On 0.12 a device that lost its output looks, while a program still holds it, like one another
    // program writes to: the advice covers both, the reload with the camera service stopped first.
    void aDeviceInUseOn012MayBeLostStill()
    {
        // The same label as in the table above but marked busy, with no device marked lost, so
        // needsReload is false. The hint still has to mention the reload as a second possibility.
        environment().loopback = [] {
            return loopbackFacts(true, {"busy:kestrelon Virtual Camera"}, -1,
                                 "Every v4l2loopback device is in use by another program (/dev/video4).");
        };
        const DiagnosticResult r = DiagnosticChecks::extensionDeviceVisible().runner();
        // fuser is the command given first, as finding the program that holds the device is
        // harmless, while a reload takes the device away from all who use it.
        QVERIFY2(r.hint && r.hint->contains("Run in a terminal: fuser -v /dev/video4\n"),
                 qPrintable(r.hint.value_or("")));
        QVERIFY2(r.hint->contains(LoopbackCheck::reloadCommand()), qPrintable(*r.hint));
        // The stop has to come first and be joined with &&. While the service holds the device the
        // module can't be removed, and if stopping fails the rest of the command must not run.
        QVERIFY(
            LoopbackCheck::reloadCommand().startsWith(LoopbackCheck::stopCameraServiceCommand() + " && "));
        // Only the end is compared: the name of the supervisor, its option and the service's name.
        // The folder in front is left open.
        QVERIFY(LoopbackCheck::stopCameraServiceCommand().endsWith(
            "/kestrelon-extension-supervisor --stop com.kestrelon.app.cameraextension"));
    }

    // Secure Boot, a kernel too new for Debian 12's module and no sudo are said where the install
    // command is given.
    void theInstallAdviceSaysWhatCanStopIt()
    {
        // The module isn't loaded and the service gives no problem text. The advice must therefore
        // come from the module's state alone and not hang on that text being there.
        environment().loopback = [] { return loopbackFacts(false, {}, -1, QString()); };
        const DiagnosticResult r = DiagnosticChecks::extensionDeviceVisible().runner();
        QVERIFY(r.hint);
        // Each of these must appear in the hint: the headers that the module is built against,
        // Secure Boot, which refuses modules signed with a key it doesn't know, the command that
        // enrols the DKMS key, the kernel version and the case without sudo. The message prints
        // the whole hint, so the missing piece can be found.
        for (const char* said : {"linux-headers-$(uname -r)", "Secure Boot",
                                 "mokutil --import /var/lib/dkms/mok.pub", "6.8", "without sudo"})
            QVERIFY2(r.hint->contains(QLatin1String(said)), qPrintable(*r.hint));
    }

    // Pending and legacy copies are added up. A total of 1 is still ok, whichever kind it is, and
    // a total of 3 is a warning; no row fixes what a total of 2 gives.
    void staleCopies_data()
    {
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("legacy");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        QTest::newRow("none") << 0 << 0 << ""
                              << "ok"
                              << "No stale versions pending.";
        QTest::newRow("one pending") << 1 << 0 << ""
                                     << "ok"
                                     << "1 pending uninstall";
        // The pending count is written out even at 0 as soon as a legacy copy is mentioned,
        // whereas with both at 0 a different sentence is used.
        QTest::newRow("legacy only") << 0 << 1 << ""
                                     << "ok"
                                     << "0 pending uninstall; 1 legacy QORB extension still installed";
        QTest::newRow("two pending and legacy")
            << 2 << 1 << ""
            << "warning"
            << "2 pending uninstall; 1 legacy QORB extension still installed";
        // Both counts are 0 here because nothing could be counted. The error has to win over them,
        // or an unreadable folder would look like "No stale versions pending."
        QTest::newRow("unreadable") << 0 << 0 << "not a folder"
                                    << "warning"
                                    << "Couldn't read the camera service registrations: not a folder";
    }
    void staleCopies()
    {
        QFETCH(int, pending);
        QFETCH(int, legacy);
        QFETCH(QString, error);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        // The table writes "no error" as an empty string; the check wants an empty optional for
        // that, so it is converted here.
        environment().staleExtensions = [=] {
            return StaleExtensions{pending, legacy,
                                   error.isEmpty() ? std::nullopt : std::optional<QString>(error)};
        };
        const DiagnosticResult r = run(sysExtZombieCount());
        QCOMPARE(statusName(r.status), status);
        QCOMPARE(r.summary, summary);
        // The hint depends on there being copies, not on the status: a single pending copy is ok
        // and has a hint, while the unreadable row is a warning without one.
        QCOMPARE(r.hint.has_value(), pending + legacy > 0);
        QVERIFY(!r.fixAction);
    }

    // One answer column, "granted" or "denied", drives the four permission questions at once, and
    // check says which check is run. The defaults column switches on the feature that needs the
    // permission; with none the feature is off.
    void permissions_data()
    {
        QTest::addColumn<QString>("check");
        QTest::addColumn<QVariantMap>("defaults");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("fix");
        const QVariantMap none;
        QTest::newRow("camera granted") << "camera" << none << "granted"
                                        << "ok"
                                        << "Your account can open the cameras."
                                        << "";
        QTest::newRow("camera denied") << "camera" << none << "denied"
                                       << "error"
                                       << "No camera opens for your account."
                                       << "";
        const QVariantMap transcribing{{"kestrelonTranscriptionEnabled", true}};
        // The feature is asked about before the permission: with transcription off, a missing
        // microphone is no error, or users who don't want the feature would be troubled by it. The
        // screen and calendar rows follow the same rule.
        QTest::newRow("microphone, transcription off, none available") << "microphone" << none << "denied"
                                                                       << "ok"
                                                                       << "Not required (transcription off)."
                                                                       << "";
        QTest::newRow("microphone available") << "microphone" << transcribing << "granted"
                                              << "ok"
                                              << "A microphone is available."
                                              << "";
        QTest::newRow("no microphone") << "microphone" << transcribing << "denied"
                                       << "error"
                                       << "Transcription is on but no microphone is available."
                                       << "";
        QTest::newRow("screen, both off") << "screen" << none << "denied"
                                          << "ok"
                                          << "Not required (Picture-in-picture + Desk Mode off)."
                                          << "";
        // The summary names just the features that are switched on. Here that is Desk Mode alone;
        // the row with both on expects the two joined by "and". The reason from the screen
        // question is put at the end.
        QTest::newRow("screen, desk mode only")
            << "screen" << QVariantMap{{"kestrelon.deskmode.enabled", true}} << "denied"
            << "error"
            << "Desk Mode needs screen capture but the screen can't be captured: no X server"
            << "";
        QTest::newRow("screen, both on, captured")
            << "screen" << QVariantMap{{"kestrelon.deskmode.enabled", true}, {"kestrelon.pip.enabled", true}}
            << "granted"
            << "ok"
            << "The screen can be captured."
            << "";
        QTest::newRow("screen, both on")
            << "screen" << QVariantMap{{"kestrelon.deskmode.enabled", true}, {"kestrelon.pip.enabled", true}}
            << "denied"
            << "error"
            << "Picture-in-picture and Desk Mode needs screen capture but the screen can't be captured: "
               "no X "
               "server"
            << "";
        const QVariantMap briefing{{"kestrelonPreMeetingBriefing", true}};
        QTest::newRow("calendar, briefing off") << "calendar" << none << "denied"
                                                << "ok"
                                                << "Not required (pre-meeting briefing off)."
                                                << "";
        QTest::newRow("calendar readable") << "calendar" << briefing << "granted"
                                           << "ok"
                                           << "The system calendar can be read."
                                           << "";
        // The only row in this table with a button. It asks for access again, which may succeed
        // once the calendar store is running.
        QTest::newRow("calendar store missing")
            << "calendar" << briefing << "denied"
            << "error"
            << "Pre-meeting briefing is on but the system calendar can't be read."
            << "Check Again";
    }
    void permissions()
    {
        QFETCH(QString, check);
        QFETCH(QVariantMap, defaults);
        QFETCH(QString, answer);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        QFETCH(QString, fix);
        // init() has cleared the defaults, so a key that a row doesn't name is really unset. These
        // must be written before the check runs, since the runner reads them then.
        for (auto it = defaults.begin(); it != defaults.end(); ++it)
            setDefault(it.key(), it.value());
        const bool granted = answer == QLatin1String("granted");
        Environment& e = environment();
        e.cameraAuthorization = [granted] {
            return granted ? platform::CameraAuthorizationStatus::Authorized
                           : platform::CameraAuthorizationStatus::Denied;
        };
        e.microphones = [granted] { return granted ? QStringList{QStringLiteral("mic")} : QStringList{}; };
        e.screenCaptureProblem = [granted] {
            return granted ? std::nullopt : std::optional<QString>(QStringLiteral("no X server"));
        };
        // The reason is filled in for both answers, and the expected summaries don't contain it. A
        // granted row thus also shows that a reason alone isn't taken for a failure.
        e.calendarAccess = [granted](QString* reason) {
            *reason = QStringLiteral("Evolution Data Server is not running on the session bus.");
            return granted ? platform::CalendarStoreAccess::full : platform::CalendarStoreAccess::denied;
        };
        // Whatever isn't one of the first three names ends up at the calendar check, so a mistyped
        // name in the table would test the wrong check without complaint.
        const DiagnosticCheck c = check == QLatin1String("camera")       ? cameraTCC()
                                  : check == QLatin1String("microphone") ? microphoneTCC()
                                  : check == QLatin1String("screen")     ? screenRecordingTCC()
                                                                         : calendarTCC();
        const DiagnosticResult r = run(c);
        QCOMPARE(statusName(r.status), status);
        QCOMPARE(r.summary, summary);
        QCOMPARE(r.fixActionLabel.value_or(QString()), fix);
        QCOMPARE(r.hint.has_value(), r.status != DiagnosticStatus::ok);
        // Of the four checks only the calendar one offers a fix in these rows, so the one counter
        // to look at is calendarRequests.
        if (r.fixAction) {
            QVERIFY(r.fixAction());
            QCOMPARE(m_recorded.calendarRequests, 1);
        }
    }

    // The first four columns are independent switches: Outlook chosen, a sign-in stored, a Secret
    // Service running, a client id built in. They matter in that order only as far as the earlier
    // ones let them: with the system calendar selected the rest isn't reported on.
    void outlook_data()
    {
        QTest::addColumn<bool>("outlook");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("secretService");
        QTest::addColumn<bool>("clientID");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("fix");
        QTest::newRow("system calendar") << false << false << true << true << "ok"
                                         << "Not required (System Calendar selected)."
                                         << "";
        QTest::newRow("connected") << true << true << true << true << "ok"
                                   << "Connected as ann@example.com."
                                   << "";
        // This row and the next both lack a stored sign-in. Only the answer of the Secret Service
        // tells "not signed in yet" from "nowhere to keep a sign-in", and opening the settings is
        // offered just for the first.
        QTest::newRow("no sign-in") << true << false << true << true << "error"
                                    << "Outlook selected but no OAuth token stored."
                                    << "Open Settings";
        QTest::newRow("no secret service") << true << false << false << true << "error"
                                           << "Outlook selected but no Secret Service holds its sign-in."
                                           << "";
        // A build without a Microsoft client id never advises connecting.
        QTest::newRow("no client id")
            << true << false << true << false << "error"
            << "Outlook selected, but this build can't sign in to Microsoft (it has "
               "no client id)."
            << "Open Settings";
    }
    void outlook()
    {
        QFETCH(bool, outlook);
        QFETCH(bool, stored);
        QFETCH(bool, secretService);
        QFETCH(bool, clientID);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        QFETCH(QString, fix);
        // Goes through the real preference, not the environment, so the check reads it the way the
        // app does.
        CalendarSource::setCurrent(outlook ? CalendarSource::outlook : CalendarSource::apple);
        // The return type is spelled out because the two return statements have different types,
        // nullopt and a bundle, and the compiler couldn't work out a common one.
        environment().outlookToken = [stored]() -> std::optional<MSGraphTokenBundle> {
            if (!stored)
                return std::nullopt;
            MSGraphTokenBundle bundle;
            bundle.account.email = QStringLiteral("ann@example.com");
            return bundle;
        };
        environment().apiKeyStatus = [secretService](const QString&) {
            return secretService ? KeychainStatus::ItemNotFound : KeychainStatus::NoSecretService;
        };
        // stubEnvironment() sets no answer for this question, so a test that depends on it has to
        // give one itself, as is done here for each row.
        environment().outlookSignInAvailable = [clientID] { return clientID; };
        const DiagnosticResult r = run(outlookOAuth());
        if (!clientID)
            QVERIFY2(!r.hint.value_or(QString()).contains(QStringLiteral("Connect Outlook")),
                     qPrintable(r.hint.value_or(QString())));
        QCOMPARE(statusName(r.status), status);
        QCOMPARE(r.summary, summary);
        QCOMPARE(r.fixActionLabel.value_or(QString()), fix);
        // With several error rows and two of them offering the same button, the count shows that
        // it leads to the settings in each case.
        if (r.fixAction) {
            QVERIFY(r.fixAction());
            QCOMPARE(m_recorded.openSettings, 1);
        }
    }

    // The summary has no column because it follows from running alone. What the other two switches
    // decide is the button: a restart is offered only where an agent is installed and a supervisor
    // is there to start it.
    void agent_data()
    {
        QTest::addColumn<bool>("supervised");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("fix");
        QTest::newRow("running") << true << true << true << "ok"
                                 << "";
        QTest::newRow("stopped") << true << true << false << "error"
                                 << "Restart Agent";
        QTest::newRow("not installed") << true << false << false << "error"
                                       << "";
        QTest::newRow("no supervisor") << false << false << false << "error"
                                       << "";
    }
    void agent()
    {
        QFETCH(bool, supervised);
        QFETCH(bool, installed);
        QFETCH(bool, running);
        QFETCH(QString, status);
        QFETCH(QString, fix);
        environment().agent = [=] { return AgentProcess{supervised, installed, running}; };
        const DiagnosticResult r = run(agentRunning());
        QCOMPARE(statusName(r.status), status);
        // All three error rows share one summary, so the difference between stopped, not installed
        // and no supervisor is seen here only through the fix label compared next.
        QCOMPARE(r.summary, running ? QStringLiteral("Running.") : QStringLiteral("Not running."));
        QCOMPARE(r.fixActionLabel.value_or(QString()), fix);
        if (r.fixAction) {
            QVERIFY(r.fixAction());
            QCOMPARE(m_recorded.restartAgent, 1);
        }
    }

    // A file being there isn't enough. One with nothing but white space and one whose bytes aren't
    // valid UTF-8 count as no token, just like a missing file. The line break after the real token
    // must not spoil it.
    void agentToken_data()
    {
        QTest::addColumn<QByteArray>("content"); // "-" for no file
        QTest::addColumn<bool>("present");
        QTest::newRow("no file") << QByteArray("-") << false;
        QTest::newRow("blank lines") << QByteArray(" \n\t\n") << false;
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\xfa") << false;
        QTest::newRow("token") << QByteArray("tok-SECRET-77\n") << true;
    }
    void agentToken()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, present);
        // The row with "-" writes nothing and relies on init() having removed the file of the row
        // before.
        if (content != "-") {
            // The inner block matters: the file is closed and its content written out when it goes
            // out of scope, before the check reads it.
            QFile file(m_tokenPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const DiagnosticResult r = run(agentTokenPresent());
        QCOMPARE(r.status, present ? DiagnosticStatus::ok : DiagnosticStatus::error);
        // The summary travels in reports: not one character of the token.
        QVERIFY(!r.summary.contains(QStringLiteral("SECRET")) && !r.summary.contains(QStringLiteral("tok")));
        if (present) {
            // The whole text is compared, so neither a part of the token nor its length can slip
            // in later.
            QCOMPARE(r.summary, QStringLiteral("Present (\u2026)"));
            QVERIFY(!r.fixAction);
            return;
        }
        // Without a token the fix leads to the web dashboard. The address is built from
        // backendURL() here as well, so the test follows whichever backend is configured, and the
        // list comparison also rules out a second page being opened.
        QCOMPARE(*r.fixActionLabel, QStringLiteral("Open Dashboard Settings"));
        QVERIFY(r.fixAction());
        QCOMPARE(m_recorded.urls,
                 QList<QUrl>{QUrl(AppEnvironment::backendURL() + QStringLiteral("/settings"))});
    }

    // The two status columns hold KeychainStatus as int, for the two providers, and localAI says
    // whether the app can do without them. One key is enough for ok; a missing key isn't mentioned
    // while the other is there.
    void providerKeys_data()
    {
        QTest::addColumn<int>("anthropic");
        QTest::addColumn<int>("openai");
        QTest::addColumn<bool>("localAI");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        const int found = int(KeychainStatus::Success), missing = int(KeychainStatus::ItemNotFound),
                  noService = int(KeychainStatus::NoSecretService);
        QTest::newRow("both") << found << found << false << "ok"
                              << "Configured: Anthropic, OpenAI.";
        QTest::newRow("openai only") << missing << found << false << "ok"
                                     << "Configured: OpenAI.";
        // Local AI softens the result by one step: no keys goes from a warning to ok, no Secret
        // Service from an error to a warning. The last case stays a warning since keys the user
        // may have stored can't be read.
        QTest::newRow("none, local AI") << missing << missing << true << "ok"
                                        << "No cloud keys (local AI in use).";
        QTest::newRow("none") << missing << missing << false << "warning"
                              << "No API keys set + local AI disabled — AI features will fall back to "
                                 "engine-unavailable state.";
        QTest::newRow("no secret service") << noService << noService << false << "error"
                                           << "No Secret Service — API keys can't be read or stored.";
        QTest::newRow("no secret service, local AI")
            << noService << noService << true << "warning"
            << "No Secret Service — cloud keys can't be read (local AI in use).";
    }
    void providerKeys()
    {
        QFETCH(int, anthropic);
        QFETCH(int, openai);
        QFETCH(bool, localAI);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        setDefault(QStringLiteral("kestrelonLocalAIEnabled"), localAI);
        // Every provider other than "anthropic" gets the openai answer. A third provider added to
        // the check would be answered the same way, so it would need a column of its own.
        environment().apiKeyStatus = [=](const QString& provider) {
            return KeychainStatus(provider == QLatin1String("anthropic") ? anthropic : openai);
        };
        const DiagnosticResult r = run(aiProviderKeys());
        QCOMPARE(statusName(r.status), status);
        QCOMPARE(r.summary, summary);
        QVERIFY(!r.fixAction);
    }

    // The missing programs are listed by name in one summary, joined by commas and each with what
    // it runs in brackets. One missing is as much an error as both.
    void modelBinaries_data()
    {
        QTest::addColumn<bool>("whisper");
        QTest::addColumn<bool>("llama");
        QTest::addColumn<QString>("summary");
        QTest::newRow("both") << true << true << "kestrelon-ml + kestrelon-ml-llama both present.";
        QTest::newRow("no llama") << true << false << "Missing: kestrelon-ml-llama (Qwen).";
        QTest::newRow("none") << false << false
                              << "Missing: kestrelon-ml (Whisper), kestrelon-ml-llama (Qwen).";
    }
    void modelBinaries()
    {
        QFETCH(bool, whisper);
        QFETCH(bool, llama);
        QFETCH(QString, summary);
        // Anything but the exact name "kestrelon-ml" is answered with the llama value. The
        // comparison has to be exact, because the one name is the beginning of the other.
        environment().mlBinaryPresent = [=](const QString& name) {
            return name == QLatin1String("kestrelon-ml") ? whisper : llama;
        };
        const DiagnosticResult r = run(mlBinariesPresent());
        QCOMPARE(r.summary, summary);
        QCOMPARE(r.status, whisper && llama ? DiagnosticStatus::ok : DiagnosticStatus::error);
        // A program missing from the installation isn't something the user can put right from a
        // row, so the hint has to say where to write.
        if (r.status == DiagnosticStatus::error)
            QVERIFY(r.hint->contains(supportEmailAddress()));
    }

    // The columns radius and imageBytes use 0 for "leave it alone", so a row states only what its
    // mode needs.
    void background_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<double>("radius");
        QTest::addColumn<int>("imageBytes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        QTest::newRow("off") << "none" << 0.0 << 0 << "ok"
                             << "Off.";
        // 22.9 is shown as 22: the fraction is cut off, not rounded, which would give 23.
        QTest::newRow("blur with a fraction") << "blur" << 22.9 << 0 << "ok"
                                              << "Blur, radius 22 pt.";
        // Comes before the rows that import an image, as this class has no step of its own that
        // deletes an imported one again. Keep that order when adding rows.
        QTest::newRow("image missing") << "image" << 0.0 << 0 << "warning"
                                       << "Image mode selected but no image cached.";
        // Sizes are divided by 1024 and cut to whole KB: 1000 bytes give 0, and 5000 bytes in the
        // next row give 4, where dividing by 1000 would give 5. A size of 0 KB is still an image
        // and therefore ok.
        QTest::newRow("small image") << "image" << 0.0 << 1000 << "ok"
                                     << "Custom image (0 KB).";
        QTest::newRow("image") << "image" << 0.0 << 5000 << "ok"
                               << "Custom image (4 KB).";
    }
    void background()
    {
        QFETCH(QString, mode);
        QFETCH(double, radius);
        QFETCH(int, imageBytes);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        // The optional is dereferenced without a check, so a mode in the table has to be a
        // spelling that modeFromRawValue() knows.
        BackgroundPreference::setMode(*BackgroundPreference::modeFromRawValue(mode));
        if (radius > 0)
            BackgroundPreference::setBlurRadius(radius);
        // The content is just the letter j repeated, not a picture. That is enough here, as the
        // check reports the size and the import takes the bytes as they are.
        if (imageBytes > 0)
            QVERIFY(
                BackgroundImageStore::importJPEGBytes(QByteArray(imageBytes, 'j'), QStringLiteral("test")));
        const DiagnosticResult r = run(backgroundConfigSanity());
        QCOMPARE(statusName(r.status), status);
        QCOMPARE(r.summary, summary);
    }

    // Follows one user through the states in order: never tried, switched on by the fix, a window
    // chosen, the window's title gone, switched off. The steps build on each other, so they can't
    // be reordered or split without setting up the state before them.
    void deskModeIsOfferedUntilFirstTried()
    {
        DiagnosticResult r = run(deskModeState());
        QCOMPARE(r.summary,
                 QStringLiteral("Not yet tried — share your desktop or a single app window as your camera "
                                "feed during demos."));
        QCOMPARE(*r.fixActionLabel, QStringLiteral("Try It"));
        // Set to the window on purpose before the fix is called. Otherwise the comparison with
        // wholeDesktop below could pass merely because that was the source already.
        DeskModePreference::setSource(DeskModeSource::window);
        QVERIFY(r.fixAction());
        QVERIFY(DeskModePreference::enabled());
        QCOMPARE(DeskModePreference::source(), DeskModeSource::wholeDesktop);
        QCOMPARE(run(deskModeState()).summary, QStringLiteral("On — Whole Desktop"));

        DeskModePreference::setSource(DeskModeSource::window);
        DeskModePreference::setWindowTitle(QStringLiteral("Slides"));
        QCOMPARE(run(deskModeState()).summary, QStringLiteral("On — Window: Slides"));
        // A window source without a title has no window to name, and the summary then speaks of
        // the whole desktop even though the stored source is still the window.
        DeskModePreference::setWindowTitle(std::nullopt);
        QCOMPARE(run(deskModeState()).summary, QStringLiteral("On — Whole Desktop"));

        // Off after having been on is not the same as never tried: the offer with its "Try It"
        // button doesn't come back, and the text says where the switch is instead.
        DeskModePreference::setEnabled(false);
        r = run(deskModeState());
        QCOMPARE(r.summary, QStringLiteral("Off — toggle from kestrelon menu → Desk Mode"));
        QVERIFY(!r.fixAction);
        QCOMPARE(r.status, DiagnosticStatus::ok);
    }

    // The expected texts show how bytes become seconds: 32000 bytes are 1.0 s, 48000 are 1.5 s,
    // and 160000 are the full 5.0 s of the test the button runs. A test without any bytes is an
    // error, and never having tested is a warning. When capture is off neither is reported.
    void systemAudio_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("minutesAgo"); // -1: never tested
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("fix");
        QTest::newRow("off") << false << qint64(0) << -1 << "ok"
                             << "Off — not capturing remote participants' audio."
                             << "Run 5s test";
        QTest::newRow("never tested") << true << qint64(0) << -1 << "warning"
                                      << "On — pipeline never tested."
                                      << "Run 5s test";
        QTest::newRow("nothing captured") << true << qint64(0) << 3 << "error"
                                          << "Last test captured 0 bytes."
                                          << "Re-run 5s test";
        // 90 minutes read as "1h ago": the hours are cut to whole ones and the remaining 30
        // minutes are dropped. The next row stays in minutes, just below the change at 60.
        QTest::newRow("90 minutes ago") << true << qint64(32000) << 90 << "ok"
                                        << "On — last test captured 32000 B (1.0s of audio, 1h ago)."
                                        << "Re-run 5s test";
        QTest::newRow("59 minutes ago") << true << qint64(48000) << 59 << "ok"
                                        << "On — last test captured 48000 B (1.5s of audio, 59 min ago)."
                                        << "Re-run 5s test";
        QTest::newRow("just now") << true << qint64(160000) << 0 << "ok"
                                  << "On — last test captured 160000 B (5.0s of audio, just now)."
                                  << "Re-run 5s test";
    }
    void systemAudio()
    {
        QFETCH(bool, enabled);
        QFETCH(qint64, bytes);
        QFETCH(int, minutesAgo);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        QFETCH(QString, fix);
        setDefault(QStringLiteral("kestrelonSystemAudioCaptureEnabled"), enabled);
        setDefault(QStringLiteral("kestrelonSystemAudioLastTestBytes"), bytes);
        // With -1 the time is left unset, which is how the check knows that no test has ever run.
        // Otherwise 30 seconds are added to the minutes, so the age lies well inside a minute: 59
        // minutes become 3570 s and still read "59 min ago", and 0 becomes 30 s, "just now".
        if (minutesAgo >= 0)
            setDefault(QStringLiteral("kestrelonSystemAudioLastTestAt"),
                       double(m_clock.now().addSecs(-60 * minutesAgo - 30).toSecsSinceEpoch()));
        const DiagnosticResult r = run(systemAudioCapture());
        QCOMPARE(statusName(r.status), status);
        QCOMPARE(r.summary, summary);
        QCOMPARE(r.fixActionLabel.value_or(QString()), fix);
        // The hint names the button the row shows and where the switch lives.
        QVERIFY(!r.hint->contains(QStringLiteral("'Run test'")));
        // The hint is read without asking whether there is one, so this check has to give a hint
        // in each row, the ok ones included.
        QVERIFY(!r.hint->contains(QStringLiteral("Settings → Privacy")));

        // Without a self-test the fix starts nothing; with one it runs it.
        QVERIFY(!r.fixAction());
        // The same result r is used before and after a self-test is set. Its fix must therefore
        // look for the self-test when it is called, not when the check ran.
        int runs = 0;
        setSystemAudioCaptureTest([&runs] {
            ++runs;
            return true;
        });
        QVERIFY(r.fixAction());
        QCOMPARE(runs, 1);
        // The lambda holds a reference to the local counter, so it has to be removed before this
        // function returns. If a comparison above fails first, init() does it before the next row.
        setSystemAudioCaptureTest({});
    }

    // The rows sit on both sides of each change of unit: 59 s and 60 s, then 3599 s and 3600 s.
    // Values are cut down, so 3599 s are 59 minutes and not an hour. There is no unit above the
    // hour: 86400 / 3600 gives "24h ago". A time in the future, as after a clock was set back,
    // reads "just now".
    void ageText_data()
    {
        QTest::addColumn<double>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("in the future") << -600.0 << "just now";
        QTest::newRow("59 s") << 59.0 << "just now";
        QTest::newRow("60 s") << 60.0 << "1 min ago";
        QTest::newRow("59 min 59 s") << 3599.0 << "59 min ago";
        QTest::newRow("60 min") << 3600.0 << "1h ago";
        QTest::newRow("a day") << 86400.0 << "24h ago";
    }
    void ageText()
    {
        QFETCH(double, secondsAgo);
        QFETCH(QString, text);
        const QDateTime now = m_clock.now();
        // The function takes the moment as seconds since 1970, the form in which systemAudio()
        // stores it, so the age in the table is subtracted from now first.
        QCOMPARE(DiagnosticChecks::ageText(double(now.toSecsSinceEpoch()) - secondsAgo, now), text);
        // A moment of 0 stands for "not known". Taken as a real time it would be 1970 and give an
        // absurd number of hours, so it gets a word of its own.
        QCOMPARE(DiagnosticChecks::ageText(0, now), QStringLiteral("previously"));
    }
};

// Starts with a QCoreApplication and no window system, so the tests also run where there is no
// display; the question about the screen is answered by a fake. The .moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(DiagnosticChecksTest)
#include "tst_diagnostic_checks.moc"
