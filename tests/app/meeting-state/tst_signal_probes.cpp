// The camera scan, the meeting-application table, the meeting window title rules and the
// window detector over a scripted screen.
#include "MeetingSignalProbes.h"
#include "screen/FakeScreenBackend.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace platform;

namespace {

// Builds a scripted camera entry. An absent streamValue means the stream value could not be read,
// and the callback captures its answer by copy, so it stays valid after this helper returns. The
// id matters only where the name is empty, because it then shows up in the attribution.
CameraDeviceEntry device(const QString& name, std::optional<double> vstr, std::optional<bool> running,
                         quint32 id = 1)
{
    CameraDeviceEntry e;
    e.id = id;
    e.name = name;
    e.streamValue = vstr;
    e.runningSomewhere = [running] { return running; };
    return e;
}

// Builds a listed window. A null title leaves w.title unset while an empty string sets it to
// empty, and the detector tests use both forms. An empty process leaves the window without an
// owning application.
ShareableWindow window(quint32 id, const QString& process, const QString& title,
                       QRect frame = {0, 0, 800, 600}, const QString& className = {})
{
    ShareableWindow w;
    w.windowID = id;
    if (!title.isNull())
        w.title = title;
    // The process id is derived from the window id, so window 1 belongs to process 1001.
    // frontmost() passes that same number as our own process id to make the window count as ours.
    if (!process.isEmpty())
        w.owningApplication = RunningApplication{1000 + id, process, {}};
    w.className = className;
    w.frame = frame;
    return w;
}

} // namespace

// Each table-driven test is a pair of slots: Qt Test runs the slot ending in _data first to fill
// the rows, then calls the slot of the same name once per row.
class SignalProbesTest : public QObject
{
    Q_OBJECT

private slots:
    // front is the input that says whether a meeting application is frontmost; stream, camera and
    // attribution are the expected results. Our own virtual camera can only set stream, other
    // cameras can only set camera and attribution.
    void cameraScan_data()
    {
        QTest::addColumn<std::vector<CameraDeviceEntry>>("devices");
        QTest::addColumn<bool>("front");
        QTest::addColumn<bool>("stream");
        QTest::addColumn<bool>("camera");
        QTest::addColumn<QString>("attribution");
        const QString own = QStringLiteral("kestrelon Virtual Camera");
        // The stream counts although no meeting application is frontmost; front only gates the
        // physical cameras.
        QTest::newRow("own streaming")
            << std::vector{device(own, 1, true)} << false << true << false << QString();
        QTest::newRow("vstr 1, not running")
            << std::vector{device(own, 1, false)} << false << false << false << QString();
        // An unknown running state is treated like "not running", so a stream value of 1 is not
        // enough by itself.
        QTest::newRow("vstr 1, running unknown")
            << std::vector{device(own, 1, std::nullopt)} << false << false << false << QString();
        // The opposite half is missing here: the device runs, but without a stream value it is not
        // taken as streaming.
        QTest::newRow("vstr missing")
            << std::vector{device(own, std::nullopt, true)} << false << false << false << QString();
        // Results of several own devices are not combined with "or". The first one streams, the
        // second reads 0, and the scan ends with no stream.
        QTest::newRow("last own device decides") << std::vector{device(own, 1, true), device(own, 0, true)}
                                                 << false << false << false << QString();
        // A name that does not match ours exactly is handled as ordinary hardware: its stream
        // value of 1 is ignored, and running with an application in front makes it the camera in
        // use.
        QTest::newRow("capital K is a physical camera")
            << std::vector{device(QStringLiteral("Kestrelon Camera"), 1, true)} << true << false << true
            << QStringLiteral("Kestrelon Camera");
        // Both devices run with an application in front, yet neither sets stream, camera or
        // attribution, so these names are skipped before either kind of check.
        QTest::newRow("legacy ignored") << std::vector{device(QStringLiteral("HARROWGATE cam"), 1, true),
                                                       device(QStringLiteral("qorb"), 1, true)}
                                        << true << false << false << QString();
        QTest::newRow("running camera, app frontmost")
            << std::vector{device(QStringLiteral("Integrated Camera"), std::nullopt, true)} << true << false
            << true << QStringLiteral("Integrated Camera");
        // Same device as in the row above; only front differs, and that alone clears both the
        // camera flag and the attribution.
        QTest::newRow("running camera, no app frontmost")
            << std::vector{device(QStringLiteral("Integrated Camera"), std::nullopt, true)} << false << false
            << false << QString();
        // Without a name the attribution falls back to a placeholder made from the device id, here
        // 7, so that the result still identifies the camera.
        QTest::newRow("unnamed camera") << std::vector{device(QString(), std::nullopt, true, 7)} << true
                                        << false << true << QStringLiteral("<unnamed id=7>");
        // A is skipped because it is not running. B and C both run, and the attribution names B,
        // so list order decides.
        QTest::newRow("first running camera wins")
            << std::vector{device(QStringLiteral("A"), std::nullopt, false),
                           device(QStringLiteral("B"), std::nullopt, true),
                           device(QStringLiteral("C"), std::nullopt, true)}
            << true << false << true << QStringLiteral("B");
        QTest::newRow("no devices") << std::vector<CameraDeviceEntry>{} << true << false << false
                                    << QString();
    }

    void cameraScan()
    {
        QFETCH(std::vector<CameraDeviceEntry>, devices);
        QFETCH(bool, front);
        // The scan works on plain entries and a flag, so no real device is touched. QTEST below
        // compares each result with the column of the given name in the current row.
        const CameraScanResult r = scanCameras(devices, front);
        QTEST(r.streamActive, "stream");
        QTEST(r.physicalCameraInUse, "camera");
        QTEST(r.attribution, "attribution");
    }

    // The running state is a callback rather than a value so that the scan can avoid the lookup.
    // This test counts the calls.
    void cameraScanAsksRunningOnlyWhenNeeded()
    {
        int asked = 0;
        CameraDeviceEntry cam = device(QStringLiteral("Integrated Camera"), std::nullopt, true);
        // The counter is captured by reference, so copies of cam made for the argument lists still
        // increment the same variable. It must therefore outlive both scans.
        cam.runningSomewhere = [&] {
            ++asked;
            return std::optional<bool>(true);
        };
        scanCameras({cam}, false);
        QCOMPARE(asked, 0); // the /proc scan behind it is not free
        // X is running and comes first, so the answer is settled before cam is reached and its
        // callback stays uncalled even with an application in front.
        scanCameras({device(QStringLiteral("X"), std::nullopt, true), cam}, true);
        QCOMPARE(asked, 0);
    }

    // The V4L2 cameras as /sys and /proc show them: a camera held only by our camera extension (it
    // feeds our camera, whose readers count on their own) is not in use; held by a program it is.
    void physicalCameraHolders_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<bool>("inUse");
        QTest::newRow("our camera extension") << QStringLiteral("kestrelon-camera-extension") << false;
        QTest::newRow("a meeting program") << QStringLiteral("zoom") << true;
    }
    // Builds a miniature /sys and /proc in a temporary directory, with one camera and one process,
    // 500, that has it open. The rows change only the name of that process.
    void physicalCameraHolders()
    {
        QFETCH(QString, holder);
        QTemporaryDir root;
        const QDir dir(root.path());
        QVERIFY(dir.mkpath(QStringLiteral("sys/video0")) && dir.mkpath(QStringLiteral("proc/500/fd")) &&
                dir.mkpath(QStringLiteral("sockets")));
        QFile name(dir.filePath(QStringLiteral("sys/video0/name")));
        QVERIFY(name.open(QIODevice::WriteOnly) && name.write("Integrated Camera\n") > 0);
        // Closing writes the buffered bytes to disk. The probe opens the file by path later, so
        // the content has to be there by then.
        name.close();
        QFile comm(dir.filePath(QStringLiteral("proc/500/comm")));
        // Linux cuts comm to 15 characters, and the fixture does the same:
        // "kestrelon-camera-extension" becomes "kestrelon-camer". The complete program name is
        // then found only in the exe link.
        QVERIFY(comm.open(QIODevice::WriteOnly) && comm.write(holder.left(15).toUtf8() + '\n') > 0);
        comm.close();
        // Both holders are placed in the same directory, so the directory cannot be what tells
        // them apart: "zoom" from there must still count as a foreign program. The link target
        // need not exist, since a symbolic link only stores a path.
        QVERIFY(QFile::link(QStringLiteral("/opt/kestrelon/libexec/") + holder,
                            dir.filePath(QStringLiteral("proc/500/exe"))));
        // An open file shows up in /proc as a link named after its descriptor. This one makes
        // process 500 a holder of video0, the device named under sys/video0.
        QVERIFY(QFile::link(QStringLiteral("/dev/video0"), dir.filePath(QStringLiteral("proc/500/fd/3"))));

        LinuxMeetingSignals::Options options;
        // All three roots point into the temporary tree, which keeps the cameras and processes of
        // the test machine out of the result. The sockets directory is left empty.
        options.cameraSocketDirectory = dir.filePath(QStringLiteral("sockets"));
        options.sysClassRoot = dir.filePath(QStringLiteral("sys"));
        options.procRoot = dir.filePath(QStringLiteral("proc"));
        LinuxMeetingSignals probes(std::make_shared<FakeScreenBackend>(), options);
        // The flag has to be true here. With false no physical camera is reported, and the "zoom"
        // row could not be told from the extension row.
        const CameraScanResult r = scanCameras(probes.cameraDevices(), true);
        QTEST(r.physicalCameraInUse, "inUse");
    }

    // isSelf is an input that selects which process id is passed as ours; meetingApp, expectSelf
    // and identity are the expected classification.
    void frontmost_data()
    {
        QTest::addColumn<QString>("process");
        QTest::addColumn<QString>("className");
        QTest::addColumn<bool>("isSelf");
        QTest::addColumn<bool>("meetingApp");
        QTest::addColumn<bool>("expectSelf");
        QTest::addColumn<QString>("identity");
        // Our own window is recognised by process id, whatever the process is called, and it sets
        // meetingApp as well as self. Callers that want a foreign application have to test both
        // flags.
        QTest::newRow("self") << QStringLiteral("whatever") << QString() << true << true << true
                              << QStringLiteral("com.kestrelon.app");
        // The identity is the table's name for the application and not the raw process name:
        // "firefox-esr" is reported as "firefox".
        QTest::newRow("browser") << QStringLiteral("firefox-esr") << QString() << false << true << false
                                 << QStringLiteral("firefox");
        QTest::newRow("client by process")
            << QStringLiteral("zoom") << QString() << false << true << false << QStringLiteral("zoom");
        // The process name "electron" says nothing about the application, so the window class
        // decides. It is compared without regard to case, and the identity comes back in lower
        // case.
        QTest::newRow("client by class, any case")
            << QStringLiteral("electron") << QStringLiteral("Teams-For-Linux") << false << true << false
            << QStringLiteral("teams-for-linux");
        QTest::newRow("outside the table")
            << QStringLiteral("xterm") << QStringLiteral("XTerm") << false << false << false << QString();
        // Process names, unlike window classes, are compared with case: "Zoom" does not match the
        // "zoom" entry.
        QTest::newRow("process case matters")
            << QStringLiteral("Zoom") << QString() << false << false << false << QString();
    }

    void frontmost()
    {
        QFETCH(QString, process);
        QFETCH(QString, className);
        QFETCH(bool, isSelf);
        ShareableWindow w = window(1, process, QStringLiteral("t"), {}, className);
        // Window 1 belongs to process 1001, so passing 1001 makes it ours, while 42 matches no
        // window built here.
        const FrontmostClassification c = classifyFrontmost(w, isSelf ? 1001 : 42);
        QTEST(c.meetingApp, "meetingApp");
        QTEST(c.self, "expectSelf");
        QTEST(c.identity, "identity");
        // With no frontmost window at all the classification is simply "not a meeting
        // application".
        QVERIFY(!classifyFrontmost(std::nullopt, 42).meetingApp);
    }

    void titleRules_data()
    {
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("service"); // empty: not a meeting
        const QString teams = QStringLiteral("Microsoft Teams");
        QTest::newRow("teams meeting") << "teams-for-linux"
                                       << "Weekly sync | Microsoft Teams" << teams;
        // The subject before the Teams suffix decides. "Chat" is a section of the application and
        // not a meeting, and the next row shows that a team name in between does not change this.
        QTest::newRow("teams chat") << "teams-for-linux"
                                    << "Chat | Microsoft Teams"
                                    << "";
        QTest::newRow("teams chat in team") << "teams"
                                            << "Chat | Finance | Microsoft Teams"
                                            << "";
        QTest::newRow("teams meeting in team") << "teams"
                                               << "Design review | Finance | Microsoft Teams" << teams;
        QTest::newRow("teams alone") << "teams"
                                     << "Microsoft Teams"
                                     << "";
        // The suffix is there but the subject before it is empty, which is not enough for a
        // meeting.
        QTest::newRow("teams only suffix") << "teams"
                                           << " | Microsoft Teams"
                                           << "";
        QTest::newRow("zoom meeting") << "zoom"
                                      << "Zoom Meeting"
                                      << "Zoom";
        // Outer spaces are ignored and text may follow "Zoom Meeting", so the match is on the
        // beginning of the trimmed title.
        QTest::newRow("zoom meeting more") << "zoom"
                                           << "  Zoom Meeting 40-minutes  "
                                           << "Zoom";
        QTest::newRow("zoom alone") << "zoom"
                                    << "Zoom"
                                    << "";
        // The Zoom title is compared with case, so the lower-case form is not a meeting.
        QTest::newRow("zoom lower case") << "zoom"
                                         << "zoom meeting"
                                         << "";
        // Webex works the other way round from Zoom: an arbitrary title counts as a meeting, and
        // titles of the application's own screens, such as the two that follow, are excluded.
        QTest::newRow("webex meeting") << "webex"
                                       << "Team standup"
                                       << "Webex";
        QTest::newRow("webex app") << "webex"
                                   << "Webex App"
                                   << "";
        QTest::newRow("webex meetings") << "webex"
                                        << "Meetings"
                                        << "";
        // White space alone is an empty title. Webex is the strict case for this, because there an
        // unfamiliar title would otherwise count.
        QTest::newRow("empty") << "webex"
                               << "  \n"
                               << "";
        // For browsers the title ends in the browser's name, and the page title before it is what
        // identifies the service.
        QTest::newRow("meet in chrome") << "google-chrome"
                                        << "Meet - abc-defg-hij - Google Chrome"
                                        << "Google Meet";
        QTest::newRow("meet home") << "google-chrome"
                                   << "Google Meet - Google Chrome"
                                   << "";
        // The separators here are an en dash after "Meet" and an em dash before the browser name,
        // where the Chrome row has plain hyphens. Both forms have to be understood.
        QTest::newRow("meet in firefox") << "firefox"
                                         << "Meet – Planning — Mozilla Firefox"
                                         << "Google Meet";
        // This Edge title carries a zero-width space (U+200B) after "Microsoft". A plain
        // comparison with "Microsoft Edge" would fail on it although both look the same on screen.
        QTest::newRow("teams on the web") << "microsoft-edge"
                                          << "Sync | Microsoft Teams - Microsoft\u200b Edge" << teams;
        QTest::newRow("teams web chat") << "firefox"
                                        << "Chat | Microsoft Teams — Mozilla Firefox"
                                        << "";
        QTest::newRow("zoom on the web") << "chromium"
                                         << "Zoom Meeting - Chromium"
                                         << "Zoom";
        QTest::newRow("jitsi room") << "firefox"
                                    << "standup | Jitsi Meet — Mozilla Firefox"
                                    << "Jitsi Meet";
        QTest::newRow("jitsi home") << "firefox"
                                    << "Jitsi Meet — Mozilla Firefox"
                                    << "";
        QTest::newRow("whereby room") << "brave-browser"
                                      << "design-room | Whereby - Brave"
                                      << "Whereby";
        QTest::newRow("ordinary page") << "firefox"
                                       << "News — Mozilla Firefox"
                                       << "";
        // The application is checked before the title: a perfect Zoom title in an application that
        // is not watched yields nothing.
        QTest::newRow("slack is not watched") << "slack"
                                              << "Zoom Meeting"
                                              << "";
    }

    void titleRules()
    {
        QFETCH(QString, app);
        QFETCH(QString, title);
        QFETCH(QString, service);
        // No service is mapped to a null QString, which compares equal to the empty string used in
        // the rows.
        QCOMPARE(MeetingWindowDetector::meetingService(app, title).value_or(QString()), service);
    }

    void boundsFlip()
    {
        // Screen rectangles count y from the top, the result counts it from the bottom: 1080 - (0
        // + 100) = 980. The x position and the size are unchanged.
        QCOMPARE(MeetingWindowDetector::bounds(QRect(10, 0, 300, 100), 1080), QRectF(10, 980, 300, 100));
    }

    void detector()
    {
        auto screen = std::make_shared<FakeScreenBackend>();
        screen->setDisplay({1, QRect(0, 0, 1920, 1080)}, Qt::black);
        MeetingWindowDetector detector(screen, 1);
        // No windows at all, then only other programs' windows: available, nothing present.
        QCOMPARE(detector.detect().available, true);
        // Window 1 has a meeting title but an unwatched process, window 2 a watched process but no
        // meeting title. Neither may count.
        screen->setWindow(window(1, QStringLiteral("xterm"), QStringLiteral("Zoom Meeting")), Qt::red);
        screen->setWindow(window(2, QStringLiteral("zoom"), QStringLiteral("Zoom Workplace")), Qt::red);
        auto r = detector.detect();
        QVERIFY(r.available && !r.present && r.title.isEmpty());

        // First match in list order wins; the title is reported as listed.
        screen->setWindow(
            window(3, QStringLiteral("zoom"), QStringLiteral(" Zoom Meeting "), QRect(0, 0, 640, 480)),
            Qt::red);
        screen->setWindow(
            window(4, QStringLiteral("teams-for-linux"), QStringLiteral("Sync | Microsoft Teams")), Qt::red);
        r = detector.detect();
        QVERIFY(r.present && r.available);
        QCOMPARE(r.title, QStringLiteral(" Zoom Meeting "));
        QCOMPARE(r.application, QStringLiteral("zoom"));
        QCOMPARE(r.service, QStringLiteral("Zoom"));
        // The display is 1080 high, so the window at y 0 with height 480 gets 1080 - (0 + 480) =
        // 600.
        QCOMPARE(r.bounds, std::optional<QRectF>(QRectF(0, 600, 640, 480)));

        // An off-screen meeting window counts too.
        screen->setWindowState(3, FakeScreenBackend::WindowState::OffScreen);
        // Window 4 is also a meeting. Were window 3 dropped for being off screen, the answer would
        // be "teams-for-linux", so "zoom" proves that it still counts.
        QCOMPARE(detector.detect().application, QStringLiteral("zoom"));

        // Without a window list the detector is blind.
        screen->setShareableContentError(
            ScreenError{ScreenErrorCode::WaylandSession, QStringLiteral("wayland")});
        // The windows set above are still in the fake, so it is the error alone that clears both
        // flags. A missing backend, tested last, gives the same answer.
        r = detector.detect();
        QVERIFY(!r.available && !r.present);
        QVERIFY(!MeetingWindowDetector(nullptr).detect().available);
    }

    // Window 1 has no title and window 2 an empty one. Since no watched window can be read, the
    // detector reports itself unavailable instead of claiming that no meeting window exists; the
    // titled xterm does not help, as it is not watched.
    void untitledWatchedWindowsMakeTheDetectorBlind()
    {
        auto screen = std::make_shared<FakeScreenBackend>();
        screen->setWindow(window(1, QStringLiteral("zoom"), QString()), Qt::red);
        screen->setWindow(window(2, QStringLiteral("zoom"), QStringLiteral("")), Qt::red);
        screen->setWindow(window(3, QStringLiteral("xterm"), QStringLiteral("shell")), Qt::red);
        const auto r = MeetingWindowDetector(screen, 1).detect();
        QVERIFY(!r.available);
        QVERIFY(!r.present);
    }

    // Flipping the y axis needs the display height. Without a display the meeting is still
    // reported as present, only its bounds are left out.
    void noDisplayLeavesBoundsAbsent()
    {
        auto screen = std::make_shared<FakeScreenBackend>();
        screen->setWindow(window(1, QStringLiteral("zoom"), QStringLiteral("Zoom Meeting")), Qt::red);
        const auto r = MeetingWindowDetector(screen, 1).detect();
        QVERIFY(r.present);
        QVERIFY(!r.bounds);
    }
};

// Starts the tests on a QCoreApplication, so no display server is needed. The moc file is included
// afterwards because a class with Q_OBJECT is defined in this source file itself.
QTEST_GUILESS_MAIN(SignalProbesTest)
#include "tst_signal_probes.moc"
