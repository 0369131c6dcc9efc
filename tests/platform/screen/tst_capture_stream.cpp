// The capture stream's logic on the scripted screen: frame rate, in-place swaps, closed and
// minimised windows, frame statuses, injected failures and output sizes.
#include "screen/CaptureStream.h"
#include "screen/FakeScreenBackend.h"
#include "screen/ProcessInfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTest>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Drives a stream through a fake screen and a hand-moved clock, so that frame counts are exact and
// nothing waits on real time. A test sets up the screen, starts the stream and advances the clock;
// the ticks that fall due read the screen and hand frames or a stop error to a Recorder. The
// asserts follow advance() directly, so they rely on the handlers having run by the time it
// returns. With the default configuration a tick comes at 0 ms and then 33 ms apart, which is
// where the expected counts come from.
constexpr quint32 MainDisplay = 0x41;
constexpr quint32 SideDisplay = 0x42;

// Builds a listed window that counts as on screen. The fill colour is given apart, to setWindow(),
// and is what the tests recognise the window by in a picture.
ShareableWindow window(quint32 id, QRect frame)
{
    ShareableWindow w;
    w.windowID = id;
    w.title = QStringLiteral("Window %1").arg(id);
    w.frame = frame;
    w.isOnScreen = true;
    return w;
}

// Records what a stream delivers, from its queue.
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
    size_t frameCount()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // Needs at least one recorded frame, since back() on an empty vector is undefined. The result
    // is a copy taken under the lock, so a later push_back() that moves the vector's storage does
    // not touch it.
    CapturedFrame last()
    {
        std::lock_guard lock(mutex);
        return frames.back();
    }
};

// Samples the middle pixel, (960, 540) in a 1920x1080 picture, well away from scaled edges. The
// value includes alpha, and QColor::rgb() reports it as opaque, so a comparison with it also fails
// on a see-through picture. The image must not be null.
QRgb centre(const QImage& image)
{
    return image.pixel(image.width() / 2, image.height() / 2);
}

} // namespace

// QtTest stores table values by metatype, so a ContentFilter column needs this declaration. It
// specialises a Qt template and therefore has to stand at global scope, outside the unnamed
// namespace and before the first use.
Q_DECLARE_METATYPE(platform::ContentFilter)

class CaptureStreamTest : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeScreenBackend> m_screen;
    std::unique_ptr<ManualClock> m_clock;

private slots:
    // QtTest runs this before each test function and each data row, so scripted failures, closed
    // windows and clock time do not leak from one case into the next. The streams are locals of
    // the tests and are gone before the clock and screen are replaced.
    void init()
    {
        m_clock = std::make_unique<ManualClock>();
        m_screen = std::make_shared<FakeScreenBackend>();
        m_screen->setDisplay({MainDisplay, QRect(0, 0, 1920, 1080)}, Qt::darkGray);
        // The side display starts at x 1920, right of the main one, and is twice its size each
        // way. That gives the tests a source larger than the default output and a display whose
        // origin is not (0, 0).
        m_screen->setDisplay({SideDisplay, QRect(1920, 0, 3840, 2160)}, Qt::darkCyan);
        m_screen->setMainDisplayID(MainDisplay);
        m_screen->setWindow(window(10, QRect(100, 100, 640, 360)), Qt::red);
        m_screen->setWindow(window(20, QRect(300, 200, 500, 400)), Qt::blue);
    }

    void deliversFramesAtTheFrameRate()
    {
        CaptureStream stream(m_screen, ContentFilter::display(MainDisplay), {}, QStringLiteral("test.sample"),
                             *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        QCOMPARE(stream.state(), CaptureStream::State::Idle);
        // startCapture() returns an optional error, so an empty result is success and the negation
        // reads as "started". The same holds for stopCapture() and updateContentFilter().
        QVERIFY(!stream.startCapture());
        QCOMPARE(stream.state(), CaptureStream::State::Running);
        // Starting only schedules the first tick. It is due at once, but still needs the clock to
        // be advanced, by 0 ms, to run.
        m_clock->advance(0ms);
        QCOMPARE(recorder.frameCount(), size_t(1)); // the first frame comes at once
        m_clock->advance(99ms);
        // One frame at 0 ms and three more at 33, 66 and 99 ms. Sequence numbers start at 1, so
        // the fourth frame carries 4.
        QCOMPARE(recorder.frameCount(), size_t(4));
        const CapturedFrame frame = recorder.last();
        QCOMPARE(frame.status, FrameStatus::Complete);
        QCOMPARE(frame.sequence, quint64(4));
        QCOMPARE(frame.image.format(), QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(frame.image.size(), QSize(1920, 1080));
        QCOMPARE(centre(frame.image), QColor(Qt::darkGray).rgb());
        QCOMPARE(stream.startCapture()->code, ScreenErrorCode::StreamAlreadyRunning);
    }

    void swapsTheFilterInPlace()
    {
        CaptureStream stream(m_screen, ContentFilter::window(10), {}, QStringLiteral("test.sample"),
                             *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        m_clock->advance(33ms);
        QCOMPARE(centre(recorder.last().image), QColor(Qt::red).rgb());

        QVERIFY(!stream.updateContentFilter(ContentFilter::window(20)));
        // Counted after the swap, so the two frames that follow, at 66 and 99 ms, must both show
        // the new window. A single red or 640x360 frame here would mean that the old source was
        // still read after the swap had been accepted.
        const size_t before = recorder.frameCount();
        m_clock->advance(66ms);
        QCOMPARE(recorder.frameCount(), before + 2);
        for (size_t i = before; i < recorder.frames.size(); ++i) {
            QCOMPARE(recorder.frames[i].image.size(), QSize(500, 400));
            QCOMPARE(centre(recorder.frames[i].image), QColor(Qt::blue).rgb());
        }

        // A swap to a window that is not there keeps the one in force.
        const auto error = stream.updateContentFilter(ContentFilter::window(30));
        QVERIFY(error);
        QCOMPARE(error->code, ScreenErrorCode::WindowNotFound);
        QCOMPARE(stream.contentFilter(), ContentFilter::window(20));
        // The kept filter is checked by a picture as well as by contentFilter(): the stream must
        // still be reading window 20, not just naming it.
        m_clock->advance(33ms);
        QCOMPARE(centre(recorder.last().image), QColor(Qt::blue).rgb());

        // Window to display and to a region of the other display, still the same stream.
        QVERIFY(!stream.updateContentFilter(ContentFilter::region(SideDisplay, QRect(10, 10, 640, 360))));
        m_clock->advance(33ms);
        QCOMPARE(recorder.last().image.size(), QSize(640, 360));
        QCOMPARE(centre(recorder.last().image), QColor(Qt::darkCyan).rgb());
        QCOMPARE(recorder.stops.size(), size_t(0));
    }

    void closedWindowStopsTheStreamOnce()
    {
        CaptureStream stream(m_screen, ContentFilter::window(10), {}, QStringLiteral("test.sample"),
                             *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        m_clock->advance(33ms);
        const size_t before = recorder.frameCount();
        m_screen->closeWindow(10);
        // Six ticks would fall due in these 200 ms, from 66 to 231 ms. The first one finds the
        // window gone and reports it; the error must not come again for the other five.
        m_clock->advance(200ms);
        QCOMPARE(recorder.frameCount(), before); // no frame once the window is gone
        QCOMPARE(recorder.stops.size(), size_t(1));
        QCOMPARE(recorder.stops.front().code, ScreenErrorCode::WindowClosed);
        QCOMPARE(stream.state(), CaptureStream::State::Stopped);
        // Nothing may stay scheduled on the clock after the stop, or a dead stream would go on
        // waking up.
        QCOMPARE(m_clock->pendingCount(), 0);
        QCOMPARE(stream.updateContentFilter(ContentFilter::window(20))->code,
                 ScreenErrorCode::StreamNotRunning);
        QCOMPARE(stream.stopCapture()->code, ScreenErrorCode::StreamNotRunning);
    }

    void minimisedWindowPausesFrames()
    {
        CaptureStream stream(m_screen, ContentFilter::window(10), {}, QStringLiteral("test.sample"),
                             *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        m_clock->advance(33ms);
        const size_t before = recorder.frameCount();
        m_screen->setWindowState(10, FakeScreenBackend::WindowState::Minimized);
        // Ten ticks pass while the window is minimised, and they add a single Suspended frame
        // without a picture. Unlike a closed window, this leaves the stream running, so frames
        // resume by themselves at the first tick after the window returns.
        m_clock->advance(330ms);
        QCOMPARE(recorder.frameCount(), before + 1); // the pause is told once
        QCOMPARE(recorder.last().status, FrameStatus::Suspended);
        QVERIFY(recorder.last().image.isNull());
        m_screen->setWindowState(10, FakeScreenBackend::WindowState::OnScreen);
        m_clock->advance(33ms);
        QCOMPARE(recorder.frameCount(), before + 2);
        QCOMPARE(recorder.last().status, FrameStatus::Complete);
        QCOMPARE(stream.state(), CaptureStream::State::Running);
    }

    void scriptedStatusesReachTheHandler()
    {
        CaptureStream stream(m_screen, ContentFilter::display(MainDisplay), {}, QStringLiteral("test.sample"),
                             *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        // Even FrameStatus::Stopped is just a status on a frame here: it does not end the stream,
        // and a sixth, complete frame follows it.
        const std::vector<FrameStatus> statuses{FrameStatus::Started, FrameStatus::Idle, FrameStatus::Blank,
                                                FrameStatus::Suspended, FrameStatus::Stopped};
        m_screen->queueFrameStatuses(statuses);
        QVERIFY(!stream.startCapture());
        // Six ticks, at 0, 33, 66, 99, 132 and 165 ms. The first five use up one queued status
        // each, and the sixth finds the queue empty and takes a real picture.
        m_clock->advance(165ms);
        QCOMPARE(recorder.frameCount(), size_t(6));
        for (size_t i = 0; i < statuses.size(); ++i) {
            QCOMPARE(recorder.frames[i].status, statuses[i]);
            QVERIFY(recorder.frames[i].image.isNull());
        }
        QCOMPARE(recorder.frames[5].status, FrameStatus::Complete);
    }

    void injectedFailures()
    {
        // This error stays in force until it is cleared below, and it makes the start itself fail.
        // The stream then remains Idle rather than Stopped, and its stop handler is not needed, as
        // the caller already has the error.
        m_screen->setOpenError(ScreenError{ScreenErrorCode::CaptureFailed, QStringLiteral("refused")});
        {
            CaptureStream stream(m_screen, ContentFilter::window(10), {}, QStringLiteral("test.sample"),
                                 *m_clock);
            Recorder recorder;
            recorder.attach(stream);
            const auto error = stream.startCapture();
            QVERIFY(error);
            QCOMPARE(error->message, QStringLiteral("refused"));
            QCOMPARE(stream.state(), CaptureStream::State::Idle);
            m_clock->advance(100ms);
            QCOMPARE(recorder.frameCount(), size_t(0));
        }
        m_screen->setOpenError(std::nullopt);

        CaptureStream stream(m_screen, ContentFilter::window(10), {}, QStringLiteral("test.sample"),
                             *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        m_clock->advance(0ms);
        // A failure while running has no caller to return to, so it goes to the stop handler. The
        // frame at 0 ms was delivered; the tick at 33 ms fails and ends the stream, which leaves
        // one frame and one stop.
        m_screen->failNextCapture(ScreenError{ScreenErrorCode::ConnectionLost, QStringLiteral("lost")});
        m_clock->advance(100ms);
        QCOMPARE(recorder.frameCount(), size_t(1));
        QCOMPARE(recorder.stops.size(), size_t(1));
        QCOMPARE(recorder.stops.front().code, ScreenErrorCode::ConnectionLost);

        m_screen->setShareableContentError(
            ScreenError{ScreenErrorCode::WaylandSession, QStringLiteral("wayland")});
        QCOMPARE(m_screen->shareableContent().error().code, ScreenErrorCode::WaylandSession);
    }

    void stopEndsDelivery()
    {
        CaptureStream stream(m_screen, ContentFilter::window(10), {}, QStringLiteral("test.sample"),
                             *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        // The tick due at 0 ms is still waiting at this point and must be dropped. A stop that was
        // asked for is not reported to the stop handler, which hears of unexpected ends.
        QVERIFY(!stream.stopCapture()); // before the first tick ran
        m_clock->advance(200ms);
        QCOMPARE(recorder.frameCount(), size_t(0));
        QCOMPARE(recorder.stops.size(), size_t(0));
        QCOMPARE(stream.state(), CaptureStream::State::Stopped);
        QVERIFY(!stream.startCapture()); // a stopped stream can start again
        m_clock->advance(0ms);
        QCOMPARE(recorder.frameCount(), size_t(1));
    }

    // The source is scaled by the smaller of the two side ratios. Without scalesToFit that factor
    // is capped at 1, so the output size acts as a limit: 3840x2160 into 1280x1280 gives 1/3 and
    // 1280x720, while 640x360 stays as it is. With scalesToFit, 500x400 into 1280x720 takes
    // min(2.56, 1.8) = 1.8 and becomes 900x720.
    void outputSize_data()
    {
        QTest::addColumn<quint32>("windowOrDisplay");
        QTest::addColumn<bool>("isDisplay");
        QTest::addColumn<QSize>("outputSize");
        QTest::addColumn<bool>("scalesToFit");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("display fits")
            << MainDisplay << true << QSize(1920, 1080) << false << QSize(1920, 1080);
        QTest::newRow("larger display shrinks")
            << SideDisplay << true << QSize(1920, 1080) << false << QSize(1920, 1080);
        QTest::newRow("aspect kept") << SideDisplay << true << QSize(1280, 1280) << false << QSize(1280, 720);
        QTest::newRow("small window stays")
            << quint32(10) << false << QSize(1280, 720) << false << QSize(640, 360);
        QTest::newRow("small window scaled to fit")
            << quint32(10) << false << QSize(1280, 720) << true << QSize(1280, 720);
        QTest::newRow("taller window fits height")
            << quint32(20) << false << QSize(1280, 720) << true << QSize(900, 720);
    }

    void outputSize()
    {
        QFETCH(quint32, windowOrDisplay);
        QFETCH(bool, isDisplay);
        QFETCH(QSize, outputSize);
        QFETCH(bool, scalesToFit);
        QFETCH(QSize, expected);
        StreamConfiguration configuration;
        configuration.outputSize = outputSize;
        configuration.scalesToFit = scalesToFit;
        CaptureStream stream(m_screen,
                             isDisplay ? ContentFilter::display(windowOrDisplay)
                                       : ContentFilter::window(windowOrDisplay),
                             configuration, QStringLiteral("test.sample"), *m_clock);
        Recorder recorder;
        recorder.attach(stream);
        QVERIFY(!stream.startCapture());
        m_clock->advance(0ms);
        QCOMPARE(recorder.frameCount(), size_t(1));
        QCOMPARE(recorder.last().image.size(), expected);
        QCOMPARE(recorder.last().image.format(), QImage::Format_ARGB32_Premultiplied);
    }

    void badTargetsDoNotStart_data()
    {
        QTest::addColumn<ContentFilter>("filter");
        QTest::addColumn<int>("code");
        QTest::newRow("no such window") << ContentFilter::window(99) << int(ScreenErrorCode::WindowNotFound);
        QTest::newRow("no such display")
            << ContentFilter::display(7) << int(ScreenErrorCode::DisplayNotFound);
        // The main display's last column is 1919, so a region that starts at 1920 has no pixel in
        // common with it. The side display does lie there on the desktop, but the region belongs
        // to the display it names.
        QTest::newRow("region beside the display")
            << ContentFilter::region(MainDisplay, QRect(1920, 0, 100, 100))
            << int(ScreenErrorCode::InvalidRegion);
        QTest::newRow("empty region") << ContentFilter::region(MainDisplay, QRect(10, 10, 0, 50))
                                      << int(ScreenErrorCode::InvalidRegion);
    }

    void badTargetsDoNotStart()
    {
        QFETCH(ContentFilter, filter);
        QFETCH(int, code);
        CaptureStream stream(m_screen, filter, {}, QStringLiteral("test.sample"), *m_clock);
        const auto error = stream.startCapture();
        QVERIFY(error);
        QCOMPARE(int(error->code), code);
        // A refused start must leave no tick behind, as there is no running stream to serve it.
        QCOMPARE(m_clock->pendingCount(), 0);
    }

    // Either sign of Wayland, the display variable or the session type, decides for
    // WaylandSession, even when an X display is named as in the third row. NoDisplayServer is left
    // for sessions with neither sign, whether or not DISPLAY is set.
    void sessionErrors_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("waylandDisplay");
        QTest::addColumn<QString>("sessionType");
        QTest::addColumn<int>("code");
        QTest::newRow("wayland only") << ""
                                      << "wayland-0"
                                      << "wayland" << int(ScreenErrorCode::WaylandSession);
        QTest::newRow("wayland display variable") << ""
                                                  << "wayland-1"
                                                  << "" << int(ScreenErrorCode::WaylandSession);
        QTest::newRow("wayland, Xwayland gone") << ":93"
                                                << ""
                                                << "wayland" << int(ScreenErrorCode::WaylandSession);
        QTest::newRow("no display at all") << ""
                                           << ""
                                           << "tty" << int(ScreenErrorCode::NoDisplayServer);
        QTest::newRow("X server down") << ":93"
                                       << ""
                                       << "x11" << int(ScreenErrorCode::NoDisplayServer);
    }

    void sessionErrors()
    {
        QFETCH(QString, display);
        QFETCH(QString, waylandDisplay);
        QFETCH(QString, sessionType);
        QFETCH(int, code);
        const ScreenError error = sessionError(display, waylandDisplay, sessionType);
        QCOMPARE(int(error.code), code);
        QVERIFY(!error.message.isEmpty());
    }

    void processNames()
    {
        // This test's own name is longer than the kernel keeps.
        const auto self = runningApplication(QCoreApplication::applicationPid());
        QVERIFY(self);
        QCOMPARE(self->processID, QCoreApplication::applicationPid());
        // Linux keeps 15 characters of a process's short name, so the full name has to come from
        // somewhere else, such as the executable's path.
        QCOMPARE(self->applicationName, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QCOMPARE(self->executablePath, QCoreApplication::applicationFilePath());
        // No process can be looked up under pid 0, and the largest qint32 is far above the highest
        // pid Linux hands out, so both must give an empty result instead of a half-filled one.
        QVERIFY(!runningApplication(0));
        QVERIFY(!runningApplication(std::numeric_limits<qint32>::max()));
    }
};

// A QCoreApplication is enough: QImage and QColor work without a GUI application, so these tests
// need no display.
QTEST_GUILESS_MAIN(CaptureStreamTest)
#include "tst_capture_stream.moc"
