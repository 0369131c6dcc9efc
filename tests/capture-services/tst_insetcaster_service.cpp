// Insetcaster's service in process on a scripted screen and a manual clock: start modes, the
// surface over a real socket, sentinel reactions, visibility, a closed window and the exits.
#include "CaptureTestSupport.h"
#include "InsetcasterService.h"
#include "PiPSurfaceProtocol.h"
#include "screen/FakeScreenBackend.h"
#include "services/ServiceConnection.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTest>
#include <future>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Opaque colours, one for each source, so a single pixel tells what was drawn last: red for window
// 10, blue for window 20, grey for the display, and green for window 10 once it is recoloured.
// qRgb sets alpha to 0xff, so none of them can be mistaken for the 0 of an untouched surface.
const QRgb kRed = qRgb(0xff, 0, 0);
const QRgb kBlue = qRgb(0, 0, 0xff);
const QRgb kGreen = qRgb(0, 0xff, 0);
const QRgb kGrey = qRgb(0x80, 0x80, 0x80);

// The title carries a fixed phrase that the tests search the log for, so a title that leaks from
// the window list is noticed.
ShareableWindow window(quint32 id, QSize size)
{
    ShareableWindow w;
    w.windowID = id;
    w.title = QStringLiteral("private title %1").arg(id);
    w.frame = QRect(QPoint(50, 50), size);
    w.isOnScreen = true;
    return w;
}

QJsonObject windowSentinel(quint32 id)
{
    // The id is passed as a double because QJsonValue has no constructor for an unsigned 32-bit
    // number; a double holds all such values exactly.
    return {{QStringLiteral("enabled"), true},
            {QStringLiteral("source"), QStringLiteral("window")},
            {QStringLiteral("window_id"), double(id)},
            {QStringLiteral("window_title"), QStringLiteral("T")}};
}

// Runs the service inside the test process with its outside world replaced: the screen is
// scripted, time moves when a test advances it, and exit only records a status. The listening
// socket and the sentinel file stay real.
class Harness
{
public:
    // A backend given here takes the place of the scripted screen in the service. The scripted one
    // is still filled in, but then has no effect.
    explicit Harness(std::shared_ptr<ScreenBackend> backend = {})
    {
        screen->setDisplay({1, QRect(0, 0, 1920, 1080)}, QColor(kGrey));
        screen->setWindow(window(10, QSize(400, 300)), QColor(kRed));
        screen->setWindow(window(20, QSize(800, 450)), QColor(kBlue));
        CaptureServiceEnvironment env;
        env.screen = backend ? backend : std::shared_ptr<ScreenBackend>(screen);
        env.clock = &clock;
        // The clients below live in this same process, so the listener has to accept the test's
        // own executable as a caller.
        env.listenerOptions.allowedCallerExecutables = {QCoreApplication::applicationFilePath()};
        // Storing the status instead of ending the process lets the test go on and inspect the log
        // and the socket after a shutdown.
        env.exit = [this](int status) { exitStatus = status; };
        service = std::make_unique<InsetcasterService>(env);
    }
    // Lets time pass, then waits for what it set off.
    void step(std::chrono::milliseconds by)
    {
        // The first round fires the timers now due and waits for the work they queue. The second
        // moves no time, but gives a turn to whatever that work made due at the current moment,
        // such as the first frame after a start.
        clock.advance(by);
        service->drain();
        clock.advance(0ms);
        service->drain();
    }
    // (320, 180) is the middle of the 640×360 surface. A centred picture covers it whatever its
    // aspect ratio, so the 4:3 window 10 can be checked there as well as the 16:9 window 20.
    QRgb centre() const { return service->frameBuffer().surface()->image().pixel(320, 180); }

    LogRecorder log;
    std::shared_ptr<FakeScreenBackend> screen = std::make_shared<FakeScreenBackend>();
    ManualClock clock;
    // Atomic because the callback may run on another thread than the one checking it. -1 means
    // that exit has not been called.
    std::atomic<int> exitStatus{-1};
    // Declared last so that it is destroyed first: the service holds a raw pointer to the clock
    // and a callback that writes to exitStatus, and both must outlive it.
    std::unique_ptr<InsetcasterService> service;
};

// A client of this test's own executable, as the listener above allows.
struct Client
{
    SerialQueue queue{QStringLiteral("com.kestrelon.test.client")};
    // Declared after the queue it was created with, so it is destroyed before that queue.
    std::shared_ptr<ServiceConnection> connection;
    Client()
    {
        ServiceConnectionOptions options;
        // The client checks the service's executable too, and in this process that is again the
        // test itself.
        options.allowedServiceExecutables = {QCoreApplication::applicationFilePath()};
        connection = ServiceConnection::create(QLatin1String(kestrelonPiPModeXPCServiceName), queue, options);
    }
    std::shared_ptr<const SharedSurface> fetch()
    {
        // The promise is shared between both callbacks, of which one fulfils it. Shared ownership
        // also keeps it alive for a reply that comes after the wait below has given up.
        auto promise = std::make_shared<std::promise<std::shared_ptr<const SharedSurface>>>();
        queue.async([&, promise] {
            fetchSurface(
                *connection, PiPSurfaceProtocol, [promise](auto s) { promise->set_value(std::move(s)); },
                [promise](const ServiceError&) { promise->set_value(nullptr); });
        });
        auto future = promise->get_future();
        // An error and a five-second timeout both give a null pointer, so callers need only test
        // the result. The wait blocks the calling thread, which is why the request runs on the
        // client's queue.
        return future.wait_for(5s) == std::future_status::ready ? future.get() : nullptr;
    }
    void close()
    {
        // Waits until the connection is invalidated on its own queue. The service learns of it
        // through the socket afterwards, so callers still have to wait for its reaction.
        queue.sync([&] { connection->invalidate(); });
    }
};

// The tests take the presence of this file as the sign that the service is listening.
QString socketPath()
{
    return serviceSocketPath(QLatin1String(kestrelonPiPModeXPCServiceName), ServiceDirectories::standard());
}

} // namespace

// Most tests follow one rhythm: write a sentinel, start from it, step(0ms) for the first frame,
// change something, then step 150 ms for the service to notice the sentinel and 40 ms for a new
// frame. Steps of 2000 ms are for the slower visibility probe. Shortening a step can make a check
// run before the reaction it looks for.
class InsetcasterServiceTest : public QObject
{
    Q_OBJECT
    PrivateFolders m_folders;

private slots:
    // Runs after each test and each data row. They share one sentinel path, so a file left behind
    // would still be there for the next one.
    void cleanup() { QFile::remove(sentinelPath(kestrelonPiPModeSentinelFileName)); }

    void listenerOnlyVendsTheZeroSurfaceUntilItsClientLeaves()
    {
        Harness h;
        h.service->startListenerOnly();
        Client first;
        Client second;
        const auto a = first.fetch();
        const auto b = first.fetch();
        const auto c = second.fetch();
        QVERIFY(a && b && c);
        // Two requests on one connection and one on another must yield the same surface, not a
        // copy for each client.
        QCOMPARE(a->identity(), b->identity());
        QCOMPARE(a->identity(), c->identity());
        QCOMPARE(QSize(a->width(), a->height()), QSize(640, 360));
        QCOMPARE(a->image().pixel(320, 180), 0u); // zero bytes: nothing is drawn in this mode
        h.step(5000ms);
        QCOMPARE(a->image().pixel(320, 180), 0u);
        QVERIFY(h.log.contains(QStringLiteral("accepting a connection from the camera extension, pid=%1")
                                   .arg(QCoreApplication::applicationPid())));
        QCOMPARE(h.exitStatus.load(), -1);
        // Either client leaving ends the service, in order.
        second.close();
        // The disconnect travels over a real socket, which the manual clock does not drive, so
        // this polls in real time. The first client is still connected when the status arrives.
        QTRY_COMPARE(h.exitStatus.load(), 0);
        QVERIFY(h.log.contains(QStringLiteral("the camera extension disconnected; shutting down")));
        QVERIFY(!QFileInfo::exists(socketPath()));
    }

    void surfaceThatCannotBeMadeEndsWithStatusOne()
    {
        // Set before the harness exists so that it covers construction as well as the start, and
        // cleared before the checks because the variable would otherwise stay set for the later
        // tests in this process.
        qputenv("KESTRELON_TEST_FAIL_SURFACE_ALLOCATION", "1");
        Harness h;
        h.service->startFull(PiPSentinelConfig{true, QStringLiteral("window"), 10u, {}, 0, 0, 0, 0, 0});
        qunsetenv("KESTRELON_TEST_FAIL_SURFACE_ALLOCATION");
        // Checked without a drain or a step: the failure must be reported before startFull
        // returns.
        QCOMPARE(h.exitStatus.load(), 1);
        QVERIFY(h.log.contains(QStringLiteral("frame buffer allocation failed — exiting")));
        QVERIFY(!QFileInfo::exists(socketPath())); // never listened
    }

    // Each row starts from window 10 and names the sentinel that replaces it, what should be shown
    // afterwards and a log line to find. An empty log line means that no change may be logged at
    // all.
    void sentinelChangesChooseTheirReaction_data()
    {
        QTest::addColumn<QJsonObject>("change");
        QTest::addColumn<QString>("outcome"); // window10 | window20 | region | pattern
        QTest::addColumn<QString>("logLine");
        QJsonObject region{
            {QStringLiteral("enabled"), true},       {QStringLiteral("source"), QStringLiteral("region")},
            {QStringLiteral("region_x"), 0},         {QStringLiteral("region_y"), 0},
            {QStringLiteral("region_width"), 640},   {QStringLiteral("region_height"), 360},
            {QStringLiteral("region_display_id"), 1}};
        QTest::newRow("another window: in place") << windowSentinel(20) << "window20"
                                                  << "in-place filter swap → window id=20";
        QTest::newRow("region: restart") << region << "region"
                                         << "screen capture started — region 640×360 at (0,0) on display 1";
        QJsonObject unknownDisplay = region;
        unknownDisplay.insert(QStringLiteral("region_display_id"), 99);
        QTest::newRow("region on an unknown display: the main one")
            << unknownDisplay << "region"
            << "screen capture started — region 640×360 at (0,0) on display 1";
        QJsonObject flat = region;
        flat.insert(QStringLiteral("region_width"), 0);
        QTest::newRow("region without width: test pattern") << flat << "pattern"
                                                            << "test-pattern render timer started";
        // The source still says "window" and the sentinel is still enabled, but without a number
        // there is nothing to capture, so the service draws its pattern instead of exiting.
        QJsonObject noWindow = windowSentinel(10);
        noWindow.remove(QStringLiteral("window_id"));
        QTest::newRow("window number removed: test pattern")
            << noWindow << "pattern"
            << "sentinel changed: source window → window, wid 10 → nil";
        QJsonObject title = windowSentinel(10);
        title.insert(QStringLiteral("window_title"), QStringLiteral("renamed"));
        QTest::newRow("title only: nothing") << title << "window10"
                                             << "";
    }
    void sentinelChangesChooseTheirReaction()
    {
        QFETCH(QJsonObject, change);
        QFETCH(QString, outcome);
        QFETCH(QString, logLine);
        Harness h;
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(10)));
        h.service->startFull(readPiPSentinel(h.service->logger()));
        h.step(0ms);
        QCOMPARE(h.centre(), kRed);
        QVERIFY(h.log.contains(QStringLiteral("screen capture started — window id=10")));
        // Drops the lines of the initial start, so those found below belong to the change.
        h.log.clear();

        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, change));
        h.step(150ms);
        h.step(40ms);
        const auto filter = h.service->streamFilter();
        if (outcome == u"window10" || outcome == u"window20") {
            QVERIFY(filter && filter->kind() == ContentFilter::Kind::Window);
            QCOMPARE(filter->windowID(), outcome == u"window10" ? 10u : 20u);
            QCOMPARE(h.centre(), outcome == u"window10" ? kRed : kBlue);
            QVERIFY(!h.service->hasTestPattern());
        } else if (outcome == u"region") {
            QVERIFY(filter && filter->kind() == ContentFilter::Kind::Region);
            QCOMPARE(filter->displayID(), 1u);
            QCOMPARE(h.centre(), kGrey);
        } else {
            QVERIFY(!filter);
            QVERIFY(h.service->hasTestPattern());
            // The expected phase is 0.05 × 2 = 0.1, so this also pins how far the pattern has
            // moved by now. Different step lengths above may call for a different phase.
            QCOMPARE(h.centre(), PiPFrameBuffer::testPatternColors(0.05 * 2).first);
        }
        if (logLine.isEmpty())
            QVERIFY2(!h.log.contains(QStringLiteral("sentinel changed")),
                     qPrintable(h.log.lines().join(u'\n')));
        else
            QVERIFY2(h.log.contains(logLine), qPrintable(h.log.lines().join(u'\n')));
        QCOMPARE(h.exitStatus.load(), -1);
        // No title ever reaches the log.
        QVERIFY(!h.log.contains(QStringLiteral("private title")));
    }

    void quickChangesLeaveOnlyTheLatestRunning()
    {
        // Guards against a slow reaction to an old sentinel finishing after a newer one and
        // putting its own source back.
        Harness h;
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(10)));
        h.service->startFull(readPiPSentinel(h.service->logger()));
        h.step(0ms);
        QJsonObject noWindow = windowSentinel(10);
        noWindow.remove(QStringLiteral("window_id"));
        QJsonObject region = {{QStringLiteral("enabled"), true},
                              {QStringLiteral("source"), QStringLiteral("region")},
                              {QStringLiteral("region_width"), 100},
                              {QStringLiteral("region_height"), 100}};
        // Ticks do not wait for the reactions they start.
        for (const QJsonObject& change :
             {region, noWindow, windowSentinel(10), region, noWindow, windowSentinel(20)}) {
            QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, change));
            // Only the clock moves here, with no drain, so a restart begun for one change may
            // still be under way when the next arrives. The list mixes restarts, the pattern and
            // windows to make the reactions overlap in different ways.
            h.clock.advance(150ms);
        }
        h.step(0ms);
        h.step(40ms);
        const auto filter = h.service->streamFilter();
        QVERIFY(filter && filter->kind() == ContentFilter::Kind::Window);
        QCOMPARE(filter->windowID(), 20u);
        QVERIFY(!h.service->hasTestPattern());
        QCOMPARE(h.centre(), kBlue);
        // Leaves time for a leftover stream or pattern timer to draw over window 20, which would
        // change the colour.
        h.step(500ms);
        QCOMPARE(h.centre(), kBlue);
    }

    void closedWindowFreezesUntilAnotherIsPicked()
    {
        Harness h;
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(10)));
        h.service->startFull(readPiPSentinel(h.service->logger()));
        h.step(0ms);
        QCOMPARE(h.centre(), kRed);
        // Losing the window ends the stream with an error, yet the service neither exits nor turns
        // to the pattern: the last red frame stays.
        h.screen->closeWindow(10);
        h.step(40ms);
        QVERIFY(h.log.contains(QStringLiteral("screen capture stopped with error: Window 10 was closed")));
        h.step(4000ms); // the visibility probe pauses too; nothing restarts by itself
        QCOMPARE(h.centre(), kRed);
        QVERIFY(!h.service->hasTestPattern());
        // Picking another window starts a new stream on it.
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(20)));
        h.step(150ms);
        h.step(40ms);
        // The new stream is already on window 20 here, but the probe has paused writing, so the
        // picture follows only after the next probe.
        QCOMPARE(h.service->streamFilter()->windowID(), 20u);
        h.step(2000ms); // visible again: writing resumes
        h.step(40ms);
        QCOMPARE(h.centre(), kBlue);
    }

    void closedBeforeStartShowsTheTestPattern()
    {
        Harness h;
        // No window 99 exists on the scripted screen. Unlike a window closed during capture there
        // is no last frame to keep, so the pattern is shown.
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(99)));
        h.service->startFull(readPiPSentinel(h.service->logger()));
        h.step(0ms);
        QVERIFY(h.log.contains(QStringLiteral("startStreamAsync: window id=99 is not on screen; "
                                              "window may have closed. Falling back to test pattern.")));
        QVERIFY(h.service->hasTestPattern());
        QVERIFY(!h.service->streamFilter());
        const QRgb first = h.centre();
        h.step(100ms);
        QVERIFY(h.centre() != first); // it moves
    }

    void hiddenWindowFreezesTheLastFrameAndResumes()
    {
        Harness h;
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(10)));
        h.service->startFull(readPiPSentinel(h.service->logger()));
        h.step(0ms);
        QCOMPARE(h.centre(), kRed);
        h.screen->setWindowState(10, FakeScreenBackend::WindowState::Minimized);
        h.step(2000ms);
        QVERIFY(h.service->isPaused());
        QVERIFY(h.log.contains(
            QStringLiteral("visibility: window 10 hidden/minimized → pause (freeze last frame)")));
        // Frames that arrive while paused are not written.
        h.screen->setWindowColour(10, QColor(kGreen));
        h.screen->setWindowState(10, FakeScreenBackend::WindowState::OnScreen);
        // 100 ms is enough for frames to arrive but too short for the next probe. The service
        // still counts as paused and the centre stays red although the window is back.
        h.step(100ms);
        QCOMPARE(h.centre(), kRed);
        h.step(2000ms);
        QVERIFY(!h.service->isPaused());
        h.step(40ms);
        QCOMPARE(h.centre(), kGreen);
        QVERIFY(h.log.contains(QStringLiteral("visibility: window 10 returned → resume")));
    }

    // Each of these faults must end the service just as a disabled sentinel does: same log line,
    // status 0 and no socket left.
    void untrustedSentinelWhileRunningEndsTheService_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("disabled") << "disabled";
        QTest::newRow("deleted") << "deleted";
        QTest::newRow("array") << "array";
        QTest::newRow("symbolic link") << "symlink";
    }
    void untrustedSentinelWhileRunningEndsTheService()
    {
        QFETCH(QString, fault);
        Harness h;
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(10)));
        h.service->startFull(readPiPSentinel(h.service->logger()));
        h.step(0ms);
        QVERIFY(QFileInfo::exists(socketPath()));
        const QString path = sentinelPath(kestrelonPiPModeSentinelFileName);
        if (fault == u"disabled") {
            QJsonObject off = windowSentinel(10);
            off.insert(QStringLiteral("enabled"), false);
            QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, off));
        } else if (fault == u"deleted") {
            QVERIFY(QFile::remove(path));
        } else if (fault == u"array") {
            QVERIFY(writeSentinelBytes(kestrelonPiPModeSentinelFileName, "[]"));
        } else {
            // The link's target is a valid, enabled sentinel for window 20. If the link were
            // followed, the service would swap windows and keep running, so the exit shows that
            // the link itself is refused.
            const QString elsewhere = m_folders.path(QStringLiteral("elsewhere"));
            QVERIFY(writeFileAtomically(elsewhere, QJsonDocument(windowSentinel(20)).toJson()));
            // QFile::link does not replace an existing file, so the old one goes first. The manual
            // clock stands still in between, so no tick sees the gap and takes it for a deletion.
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(elsewhere, path));
        }
        h.step(150ms);
        QCOMPARE(h.exitStatus.load(), 0);
        QVERIFY(h.log.contains(QStringLiteral("sentinel flipped to disabled — shutting down")));
        QVERIFY(!QFileInfo::exists(socketPath()));
    }

    void waylandSessionFallsBackToTheTestPattern()
    {
        const QByteArray display = qgetenv("DISPLAY");
        // The environment is altered just while the backend is opened, since that is when the
        // session type is looked at. The failure itself shows up later, when the service lists the
        // windows.
        qunsetenv("DISPLAY");
        qputenv("WAYLAND_DISPLAY", "wayland-0");
        Harness h(openScreenBackend());
        qunsetenv("WAYLAND_DISPLAY");
        if (!display.isEmpty())
            qputenv("DISPLAY", display);
        QVERIFY(writeSentinel(kestrelonPiPModeSentinelFileName, windowSentinel(10)));
        h.service->startFull(readPiPSentinel(h.service->logger()));
        h.step(0ms);
        QVERIFY(h.log.contains(
            QStringLiteral("listing the screen's windows failed: Screen capture needs an X11 session")));
        QVERIFY(h.service->hasTestPattern());
        QCOMPARE(h.exitStatus.load(), -1);
    }
};

// QImage and QColor work without a GUI application, so the test needs no display. The moc file is
// included below because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(InsetcasterServiceTest)
#include "tst_insetcaster_service.moc"
