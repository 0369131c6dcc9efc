// The X11 screen under the test session's Xvfb and openbox, with real client windows from the
// x11-window peer: the window list, displays, window capture under cover, region and display
// pictures, stream swaps, closed, withdrawn and minimised windows, the cursor and Wayland.
#include "X11WindowPeer.h"
#include "screen/CaptureStream.h"
#include "screen/X11ScreenBackend.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The window peer, by default on the session's display.
class Peer : public X11WindowPeer
{
public:
    // Puts the arguments that vary between tests first and passes them on in the base class's
    // order, with the program in front and the display last. An empty display leaves the peer on
    // the session's own.
    Peer(const QString& title, const QRect& geometry, const QString& colour, const QString& split = {},
         const QString& program = QStringLiteral(X11_WINDOW_PEER), const QString& display = {})
        : X11WindowPeer(program, title, geometry, colour, split, display)
    {
    }
};

// Handlers write under the mutex and keep this object's address, so it must not go away while its
// stream can still deliver. The tests move the clock themselves and look at the lists after
// advance() has returned.
struct Recorder
{
    std::mutex mutex;
    std::vector<CapturedFrame> frames;
    std::vector<ScreenError> stops;

    void attach(CaptureStream& stream)
    {
        stream.setOutputHandler([this](const CapturedFrame& f) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
        });
        stream.setStopHandler([this](const ScreenError& e) {
            std::lock_guard lock(mutex);
            stops.push_back(e);
        });
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    CapturedFrame last()
    {
        std::lock_guard lock(mutex);
        return frames.back();
    }
};

// Asks the screen afresh on each call, which is what makes it usable as a polled condition. The
// window is copied out because the pointer from content->window() leads into a result that dies
// with this function. An empty return stands for a failed query as well as for an unlisted window.
std::optional<ShareableWindow> listed(ScreenBackend& screen, quint32 id, bool onScreenOnly = false)
{
    auto content = screen.shareableContent({onScreenOnly});
    if (!content)
        return std::nullopt;
    if (const ShareableWindow* w = content->window(id))
        return *w;
    return std::nullopt;
}

// One picture of a filter through a stream, as the services see it.
QImage captureOnce(std::shared_ptr<ScreenBackend> screen, const ContentFilter& filter, bool cursor = false)
{
    ManualClock clock;
    StreamConfiguration configuration;
    configuration.showsCursor = cursor;
    CaptureStream stream(std::move(screen), filter, configuration, QStringLiteral("test.sample"), clock);
    Recorder recorder;
    recorder.attach(stream);
    if (stream.startCapture())
        return {};
    clock.advance(0ms);
    return recorder.count() ? recorder.last().image : QImage();
}

// Compares alpha too: qRgb() yields an opaque colour, so a pixel with the right colour but a lower
// alpha fails. One differing pixel is enough, which lets the tests detect a sliver of another
// window or a drawn cursor.
bool uniform(const QImage& image, QRgb colour)
{
    // Without this a null image would pass, as the loops would find no pixel to object to.
    if (image.isNull())
        return false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != colour)
                return false;
    return true;
}

} // namespace

// The X server, the window manager and a peer process answer within this on a busy machine.
constexpr int answerMs = 15000;

// The tests share one backend connection but create their own windows, which other processes own.
// Whatever passes through the window manager happens some time after the request, so those
// conditions are polled with QTRY_* up to answerMs. Stream time is separate: it moves only when a
// test advances its ManualClock, and a poll that waits for a stream therefore has to advance the
// clock inside its condition.
class X11ScreenTest : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<X11ScreenBackend> m_screen;
    quint32 m_main = 0;

private slots:
    // Runs once, before the tests; if a check fails here QtTest skips them, so they may use
    // m_screen and m_main without testing them.
    void initTestCase()
    {
        auto screen = X11ScreenBackend::connect();
        QVERIFY2(screen, qPrintable(screen.error().message));
        m_screen = screen.value();
        // Both X extensions are required of the test server. Composite keeps the contents of
        // covered windows readable, and shared memory is one of the two capture paths compared
        // further down.
        QVERIFY(m_screen->usesComposite());
        QVERIFY(m_screen->usesSharedMemory());
        m_main = m_screen->mainDisplayID();
    }

    void displays()
    {
        auto content = m_screen->shareableContent();
        QVERIFY(content);
        QVERIFY(!content->displays.empty());
        QVERIFY(m_main != 0);
        const ShareableDisplay* main = content->display(m_main);
        QVERIFY(main);
        // The session's X server must have exactly this size. The expected edge and corner pixels
        // in regionAndDisplayPictures() build on it as well.
        QCOMPARE(main->frame, QRect(0, 0, 1366, 768));
    }

    void windowListShowsTitleOwnerAndFrame()
    {
        // The dash is outside Latin-1, so the title survives only if it is read as Unicode text.
        const QString title = QStringLiteral("Kestrelon peer – ü");
        Peer peer(title, QRect(200, 150, 400, 300), QStringLiteral("ff0000"));
        QVERIFY(peer.window());
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window(), true), answerMs);
        const ShareableWindow w = *listed(*m_screen, peer.window(), true);
        QCOMPARE(w.title, std::optional<QString>(title));
        QVERIFY(w.owningApplication);
        QCOMPARE(w.owningApplication->processID, peer.pid());
        QCOMPARE(w.owningApplication->applicationName, QStringLiteral("x11-window"));
        // The frame must equal the geometry the peer asked for, with nothing added for a border or
        // title bar.
        QCOMPARE(w.frame, QRect(200, 150, 400, 300));
        QVERIFY(w.isOnScreen);
        QVERIFY(!w.isMinimized);

        // A retitle shows up on the next query.
        QVERIFY(peer.send("title Second title"));
        QTRY_COMPARE_WITH_TIMEOUT(listed(*m_screen, peer.window())->title,
                                  std::optional<QString>(QStringLiteral("Second title")), answerMs);
    }

    // WM_CLASS as listed, and the window the window manager made active.
    void windowClassAndActiveWindow()
    {
        // Uses the base class directly because Peer has no parameter for extra program arguments.
        // The value after --class holds the instance first and the class second, and the two
        // differ in case so that a mix-up shows.
        X11WindowPeer first(QStringLiteral(X11_WINDOW_PEER), QStringLiteral("first"),
                            QRect(100, 100, 200, 150), QStringLiteral("ff0000"), {}, {},
                            {QStringLiteral("--class"), QStringLiteral("zoom,Zoom")});
        Peer second(QStringLiteral("second"), QRect(400, 100, 200, 150), QStringLiteral("00ff00"));
        QVERIFY(first.window() && second.window());
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, first.window()), answerMs);
        const ShareableWindow w = *listed(*m_screen, first.window());
        QCOMPARE(w.classInstance, QStringLiteral("zoom"));
        QCOMPARE(w.className, QStringLiteral("Zoom"));
        QCOMPARE(listed(*m_screen, second.window())->className, QStringLiteral("X11Window"));

        // Waited for with qWaitFor, which reads once a turn and stops at the first match: while the
        // focus moves, the window manager's active window passes through others before it settles,
        // and QTRY_* reads its condition again after the wait.
        std::optional<ShareableWindow> active;
        // Stores what it read in active, so once the wait succeeds the checks below look at the
        // very answer that matched and need no second query. A failed query and a desktop with no
        // active window both leave it empty.
        const auto activeIs = [&](quint32 id) {
            auto result = m_screen->activeWindow();
            active = result ? result.value() : std::nullopt;
            return active && active->windowID == id;
        };
        QVERIFY(first.send("raise"));
        QVERIFY(QTest::qWaitFor([&] { return activeIs(first.window()); }, answerMs));
        QCOMPARE(active->className, QStringLiteral("Zoom"));
        QVERIFY(active->owningApplication);
        QCOMPARE(active->owningApplication->processID, first.pid());
        QVERIFY(second.send("raise"));
        QVERIFY(QTest::qWaitFor([&] { return activeIs(second.window()); }, answerMs));
    }

    // The kernel's short process name holds 15 characters and would read "x11-window-with" here.
    // The program is copied under a 27-character name to show that the full one is found. The
    // directory is declared before the peer, so the peer is gone before its executable is removed.
    void longProcessNamesAreNotCut()
    {
        QTemporaryDir dir;
        const QString program = dir.filePath(QStringLiteral("x11-window-with-a-long-name"));
        QVERIFY(QFile::copy(QStringLiteral(X11_WINDOW_PEER), program));
        Peer peer(QStringLiteral("long"), QRect(50, 50, 200, 200), QStringLiteral("00ff00"), {}, program);
        QVERIFY(peer.window());
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window()), answerMs);
        QCOMPARE(listed(*m_screen, peer.window())->owningApplication->applicationName,
                 QStringLiteral("x11-window-with-a-long-name"));
    }

    void minimisedWindowsAreOffScreen()
    {
        Peer peer(QStringLiteral("minimise me"), QRect(300, 300, 300, 200), QStringLiteral("0000ff"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window(), true), answerMs);
        QVERIFY(peer.send("minimize"));
        // The first query guards the second, since a window that is not listed gives nothing to
        // dereference.
        QTRY_VERIFY_WITH_TIMEOUT(
            listed(*m_screen, peer.window()) && listed(*m_screen, peer.window())->isMinimized, answerMs);
        // A minimised window stays in the full list and is marked there; it is just missing from
        // the on-screen one. Callers can thus still tell it from a closed window.
        QVERIFY(!listed(*m_screen, peer.window())->isOnScreen);
        QVERIFY(!listed(*m_screen, peer.window(), true)); // on-screen windows only
        QVERIFY(peer.send("map"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window(), true), answerMs);
    }

    void windowCaptureSeesThroughCoveringWindows()
    {
        Peer covered(QStringLiteral("covered"), QRect(100, 100, 300, 200), QStringLiteral("ff0000"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, covered.window(), true), answerMs);
        // Started after the first window is listed, so that it is stacked on top. It spans x 50 to
        // 549 and y 50 to 449 and hides the covered window, at x 100 to 399 and y 100 to 299,
        // completely.
        Peer cover(QStringLiteral("cover"), QRect(50, 50, 500, 400), QStringLiteral("0000ff"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, cover.window(), true), answerMs);

        // On the display the cover is what shows ...
        QTRY_VERIFY_WITH_TIMEOUT(
            uniform(captureOnce(m_screen, ContentFilter::region(m_main, QRect(100, 100, 300, 200))),
                    qRgb(0, 0, 255)),
            answerMs);
        // ... while the covered window's own contents are still red.
        const QImage own = captureOnce(m_screen, ContentFilter::window(covered.window()));
        // The size is the covered window's own, and the red must be unbroken: a picture cut out of
        // the display would be blue throughout.
        QCOMPARE(own.size(), QSize(300, 200));
        QCOMPARE(own.format(), QImage::Format_ARGB32_Premultiplied);
        QVERIFY(uniform(own, qRgb(255, 0, 0)));
    }

    void regionAndDisplayPictures_data()
    {
        QTest::addColumn<bool>("sharedMemory");
        QTest::newRow("MIT-SHM") << true;
        QTest::newRow("GetImage") << false;
    }

    void regionAndDisplayPictures()
    {
        QFETCH(bool, sharedMemory);
        // A second connection with the capture path chosen by the row, while m_screen goes on
        // serving the window list. The display id from m_screen is used with it, so ids must agree
        // between connections to the same server.
        auto screen = X11ScreenBackend::connect({sharedMemory});
        QVERIFY(screen);
        QCOMPARE(screen.value()->usesSharedMemory(), sharedMemory);
        // The left half is green and the right half magenta. Two colours reveal a picture that is
        // mirrored, shifted or read with the wrong row length, which a plain fill would hide.
        Peer peer(QStringLiteral("split"), QRect(800, 500, 400, 200), QStringLiteral("00ff00"),
                  QStringLiteral("ff00ff"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window(), true), answerMs);

        // The comma expression stores the picture and then tests it, so the one that passed
        // remains in region for the checks after the wait.
        QImage region;
        QTRY_VERIFY_WITH_TIMEOUT(
            (region = captureOnce(screen.value(), ContentFilter::region(m_main, QRect(800, 500, 400, 200))),
             region.pixel(100, 100) == qRgb(0, 255, 0)),
            answerMs);
        QCOMPARE(region.size(), QSize(400, 200));
        QCOMPARE(region.pixel(300, 100), qRgb(255, 0, 255));
        // X pictures of depth 24 carry no alpha, so the backend has to fill that byte in; left at
        // 0 it would make the premultiplied image transparent.
        QCOMPARE(qAlpha(region.pixel(0, 0)), 255);

        // A region reaching past the display's edge is cut at it.
        const QImage edge =
            captureOnce(screen.value(), ContentFilter::region(m_main, QRect(1246, 688, 400, 400)));
        // 1366 - 1246 = 120 columns and 768 - 688 = 80 rows remain of the 400x400 asked for.
        QCOMPARE(edge.size(), QSize(120, 80));

        const QImage display = captureOnce(screen.value(), ContentFilter::display(m_main));
        QCOMPARE(display.size(), QSize(1366, 768));
        // The same two points as in the region, now in display coordinates: 800 + 100 = 900 and
        // 800 + 300 = 1100, with y at 500 + 100 = 600.
        QCOMPARE(display.pixel(900, 600), qRgb(0, 255, 0));
        QCOMPARE(display.pixel(1100, 600), qRgb(255, 0, 255));
        QCOMPARE(qAlpha(display.pixel(5, 5)), 255);
        // The very last pixel, so the picture must be filled right up to its far corner.
        QCOMPARE(qAlpha(display.pixel(1365, 767)), 255);
    }

    void streamSwapsInPlaceAndReportsAClosedWindow()
    {
        Peer first(QStringLiteral("first"), QRect(100, 600, 200, 150), QStringLiteral("ff0000"));
        Peer second(QStringLiteral("second"), QRect(400, 600, 250, 150), QStringLiteral("00ffff"));
        QTRY_VERIFY_WITH_TIMEOUT(
            listed(*m_screen, first.window(), true) && listed(*m_screen, second.window(), true), answerMs);

        ManualClock clock;
        CaptureStream stream(m_screen, ContentFilter::window(first.window()), {},
                             QStringLiteral("test.sample"), clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        clock.advance(33ms);
        // The ticks at 0 and 33 ms, both taken from the red window.
        QCOMPARE(recorder.count(), size_t(2));
        QVERIFY(uniform(recorder.last().image, qRgb(255, 0, 0)));

        // The window's own changes show in the next frame.
        QVERIFY(first.send("colour ffff00"));
        clock.advance(33ms);
        QVERIFY(uniform(recorder.last().image, qRgb(255, 255, 0)));
        // Pictures handed out are never written again, though the grabber reuses free buffers.
        QVERIFY(uniform(recorder.frames.front().image, qRgb(255, 0, 0)));

        QVERIFY(!stream.updateContentFilter(ContentFilter::window(second.window())));
        // Taken after the swap, so both frames that follow must show the second window alone. A
        // leftover red or yellow frame would fail the loop.
        size_t before = recorder.count();
        clock.advance(66ms);
        QCOMPARE(recorder.count(), before + 2);
        for (size_t i = before; i < recorder.count(); ++i)
            QVERIFY(uniform(recorder.frames[i].image, qRgb(0, 255, 255)));

        QVERIFY(second.send("destroy"));
        before = recorder.count();
        // The first tick after the window is destroyed must report the close by itself, without a
        // last frame. The 330 ms that follow cover ten more intervals, in which neither a frame
        // nor a second stop may come.
        clock.advance(33ms);
        QCOMPARE(recorder.stops.size(), size_t(1));
        QCOMPARE(recorder.stops.front().code, ScreenErrorCode::WindowClosed);
        clock.advance(330ms);
        QCOMPARE(recorder.count(), before); // nothing after the close
        QCOMPARE(stream.state(), CaptureStream::State::Stopped);
    }

    void withdrawnWindowEndsTheStream()
    {
        Peer peer(QStringLiteral("withdraw"), QRect(700, 100, 200, 200), QStringLiteral("ffffff"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window(), true), answerMs);
        ManualClock clock;
        CaptureStream stream(m_screen, ContentFilter::window(peer.window()), {},
                             QStringLiteral("test.sample"), clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        clock.advance(0ms);
        QCOMPARE(recorder.count(), size_t(1));
        QVERIFY(peer.send("unmap"));
        // An unmapped window can be minimised or withdrawn, so the stream may pause before it can
        // tell that the window is gone for good. Each poll therefore advances the clock by one
        // frame. The inner parentheses keep the comma inside a single macro argument.
        QTRY_VERIFY((clock.advance(33ms), !recorder.stops.empty()));
        QCOMPARE(recorder.stops.front().code, ScreenErrorCode::WindowClosed);
        // Frame 0 is the picture taken before the unmap. Whatever came between it and the stop may
        // only be a pause notice, not a picture of a window that is no longer shown.
        for (size_t i = 1; i < recorder.count(); ++i)
            QCOMPARE(recorder.frames[i].status, FrameStatus::Suspended);
    }

    void minimisedWindowPausesTheStream()
    {
        Peer peer(QStringLiteral("pause"), QRect(1000, 100, 200, 200), QStringLiteral("808000"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window(), true), answerMs);
        ManualClock clock;
        CaptureStream stream(m_screen, ContentFilter::window(peer.window()), {},
                             QStringLiteral("test.sample"), clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        clock.advance(0ms);
        QVERIFY(peer.send("minimize"));
        // The window manager minimises in its own time, so an unknown number of ordinary frames
        // can come first. That is why the count is taken after the pause shows, and not before the
        // request.
        QTRY_VERIFY((clock.advance(33ms), recorder.last().status == FrameStatus::Suspended));
        const size_t paused = recorder.count();
        clock.advance(330ms);
        // Ten further ticks add nothing: the pause is announced once and the stream stays alive
        // without repeating it.
        QCOMPARE(recorder.count(), paused);
        QVERIFY(recorder.stops.empty());
        QVERIFY(peer.send("map"));
        // Advances one frame per poll until the window is back. No new start is needed, and the
        // picture must be whole at the first complete frame.
        QTRY_VERIFY((clock.advance(33ms), recorder.last().status == FrameStatus::Complete));
        QVERIFY(uniform(recorder.last().image, qRgb(0x80, 0x80, 0)));
        QVERIFY(recorder.stops.empty());
    }

    void cursorIsDrawnOnlyWhenAsked()
    {
        Peer peer(QStringLiteral("under the pointer"), QRect(1000, 400, 300, 300), QStringLiteral("204060"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(*m_screen, peer.window(), true), answerMs);
        // The pointer goes to the middle of the area captured below, x 1100 to 1199 and y 500 to
        // 599, and also lies inside the peer's window, at (150, 150) from its corner.
        QCOMPARE(
            QProcess::execute(QStringLiteral("xdotool"),
                              {QStringLiteral("mousemove"), QStringLiteral("1150"), QStringLiteral("550")}),
            0);
        const ContentFilter area = ContentFilter::region(m_main, QRect(1100, 500, 100, 100));
        // Waits until the window has painted its colour without a cursor. After that, a differing
        // pixel in the next pictures can only come from the pointer.
        QTRY_VERIFY_WITH_TIMEOUT(uniform(captureOnce(m_screen, area, false), qRgb(0x20, 0x40, 0x60)),
                                 answerMs);
        QVERIFY(!uniform(captureOnce(m_screen, area, true), qRgb(0x20, 0x40, 0x60)));
        // A window picture has its own origin, so the pointer's display position has to be shifted
        // by the window's before it is drawn: 1150 - 1000 = 150.
        QVERIFY(!uniform(captureOnce(m_screen, ContentFilter::window(peer.window()), true),
                         qRgb(0x20, 0x40, 0x60)));
        QVERIFY(uniform(captureOnce(m_screen, ContentFilter::window(peer.window()), false),
                        qRgb(0x20, 0x40, 0x60)));
    }

    void windowListWithoutWindowManager()
    {
        // A second X server with no window manager: the list comes from the root's children.
        QTemporaryDir dir;
        const QString displayFile = dir.filePath(QStringLiteral("display"));
        QProcess xvfb;
        // Xvfb picks a free display number and writes it to descriptor 3, which the shell points
        // at displayFile, passed in as $0. Because of exec the server takes the shell's place, so
        // terminate() further down reaches Xvfb itself. With -noreset the server does not start
        // over when its last client leaves.
        xvfb.start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral(
                 "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>\"$0\" 2>/dev/null"),
             displayFile});
        QVERIFY(xvfb.waitForStarted());
        QString display;
        // The file may be absent or still empty at first, which yields a bare ":". A length above
        // 1 means the number has arrived.
        QTRY_VERIFY_WITH_TIMEOUT((display = QStringLiteral(":") + QString::fromLatin1([&] {
                                                QFile f(displayFile);
                                                return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed()
                                                                                   : QByteArray();
                                            }()),
                                  display.size() > 1),
                                 answerMs);

        Peer peer(QStringLiteral("bare"), QRect(120, 80, 320, 240), QStringLiteral("ff8000"), {},
                  QStringLiteral(X11_WINDOW_PEER), display);
        QVERIFY(peer.window());
        // connect() is led to the second server by DISPLAY, which is changed for that one call and
        // put back before the first check that could leave the function. The peer gets its display
        // as an argument and does not depend on it.
        const QByteArray saved = qgetenv("DISPLAY");
        qputenv("DISPLAY", display.toLatin1());
        auto bare = X11ScreenBackend::connect();
        qputenv("DISPLAY", saved);
        QVERIFY(bare);
        // No polling is needed here: with no window manager in between, the peer's window is on
        // the screen as soon as the peer has reported it.
        const auto w = listed(*bare.value(), peer.window(), true);
        QVERIFY(w);
        QCOMPARE(w->title, std::optional<QString>(QStringLiteral("bare")));
        QCOMPARE(w->frame, QRect(120, 80, 320, 240));
        QCOMPARE(w->owningApplication->processID, peer.pid());
        QVERIFY(w->isOnScreen);
        // Untitled helper windows of clients are left out; only the peer is there.
        QCOMPARE(bare.value()->shareableContent({false})->windows.size(), size_t(1));
        QVERIFY(uniform(captureOnce(bare.value(), ContentFilter::window(peer.window())), qRgb(255, 0x80, 0)));

        QVERIFY(peer.send("destroy"));
        QVERIFY(!listed(*bare.value(), peer.window()));

        // The X server going away ends a running stream with an error.
        ManualClock clock;
        CaptureStream stream(bare.value(), ContentFilter::display(bare.value()->mainDisplayID()), {},
                             QStringLiteral("test.sample"), clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        clock.advance(0ms);
        QCOMPARE(recorder.count(), size_t(1));
        // Matches the 800x600 in the Xvfb command line, which shows that the stream reads the
        // second server and not the session's 1366x768 screen.
        QCOMPARE(recorder.last().image.size(), QSize(800, 600));
        xvfb.terminate();
        // The server must be fully gone before the next tick, or that tick could still get a
        // picture from it.
        QVERIFY(xvfb.waitForFinished(3000));
        clock.advance(33ms);
        QCOMPARE(recorder.stops.size(), size_t(1));
        // A lost server has to arrive as an ordinary stop error, with this process still running.
        // Later queries on the same backend give the same code instead of an empty list.
        QCOMPARE(recorder.stops.front().code, ScreenErrorCode::ConnectionLost);
        QCOMPARE(recorder.count(), size_t(1));
        QCOMPARE(bare.value()->shareableContent().error().code, ScreenErrorCode::ConnectionLost);
    }

    // A code of -1 marks the row in which the screen must work: Wayland is announced, but DISPLAY
    // still leads to a reachable X server. The ":93" row depends on no server running under that
    // number.
    void waylandWithoutXIsReported_data()
    {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("waylandDisplay");
        QTest::addColumn<QByteArray>("sessionType");
        QTest::addColumn<int>("code");
        QTest::newRow("Wayland only") << QByteArray() << QByteArray("wayland-0") << QByteArray("wayland")
                                      << int(ScreenErrorCode::WaylandSession);
        QTest::newRow("Xwayland not running") << QByteArray(":93") << QByteArray() << QByteArray("wayland")
                                              << int(ScreenErrorCode::WaylandSession);
        QTest::newRow("with Xwayland")
            << qgetenv("DISPLAY") << QByteArray("wayland-0") << QByteArray("wayland") << -1;
    }

    void waylandWithoutXIsReported()
    {
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, waylandDisplay);
        QFETCH(QByteArray, sessionType);
        QFETCH(int, code);
        const QByteArray saved[3] = {qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"),
                                     qgetenv("XDG_SESSION_TYPE")};
        // An empty value removes the variable, so that a name which was unset before the test is
        // unset again afterwards instead of being present but empty.
        const auto set = [](const char* name, const QByteArray& value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("DISPLAY", display);
        set("WAYLAND_DISPLAY", waylandDisplay);
        set("XDG_SESSION_TYPE", sessionType);
        // The backend is opened between the two sets of changes, and the old values return before
        // the first QVERIFY. A failed check leaves the function at once and would otherwise pass
        // the altered environment on to later tests.
        const auto screen = openScreenBackend();
        set("DISPLAY", saved[0]);
        set("WAYLAND_DISPLAY", saved[1]);
        set("XDG_SESSION_TYPE", saved[2]);

        // There is a backend object even when no X server can be reached. The reason is kept for
        // the calls made on it, so callers handle one kind of error and no null pointer.
        QVERIFY(screen);
        const auto content = screen->shareableContent();
        if (code < 0) {
            QVERIFY(content);
            return;
        }
        QVERIFY(!content);
        QVERIFY(!screen->activeWindow());
        QCOMPARE(int(content.error().code), code);
        QVERIFY(content.error().message.contains(QStringLiteral("Wayland")));
        // The display id does not matter: the start must fail with the session's error, before the
        // id is looked up and reported as an unknown display.
        CaptureStream stream(screen, ContentFilter::display(1), {});
        const auto error = stream.startCapture();
        QVERIFY(error);
        QCOMPARE(int(error->code), code);
    }
};

// The test process needs only a QCoreApplication, since the backend opens its own X connection. Qt
// itself therefore does not depend on DISPLAY, which the tests change while running.
QTEST_GUILESS_MAIN(X11ScreenTest)
#include "tst_x11_screen.moc"
