// The composition steps of the frame loop, on a stream built in process.
#include "CameraDevice.h"
#include "CameraProvider.h"
#include "CameraStream.h"
#include "StandInLoopback.h"
#include "WidgetRenderer.h"
#include "media/FedCamera.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <future>

#include <QTest>
#include <mutex>

namespace {

QImage solid(int w, int h, QRgb color)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

} // namespace

// No stream is shared between tests, so unlike the tests against the real process these do not
// build on each other's stored settings.
class CameraStreamTest : public QObject
{
    Q_OBJECT
private slots:
    // The band keeps its 320x120 pixels at both sizes and is centred, so only its position
    // differs.
    void testPatternBandPerSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("band");
        QTest::newRow("720p") << QSize(1280, 720) << QRect(480, 300, 320, 120);
        QTest::newRow("1080p") << QSize(1920, 1080) << QRect(800, 480, 320, 120);
    }

    void testPatternBandPerSize()
    {
        QFETCH(QSize, size);
        QFETCH(QRect, band);
        const QImage image = CameraStream::createTestPattern(size);
        QCOMPARE(image.size(), size);
        // Bytes in memory: B, G, R, A.
        const uchar* inBand = image.constScanLine(band.top()) + band.left() * 4;
        // Compared as raw bytes because pixel() returns a colour value and would hide the order in
        // memory.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(inBand), 4), QByteArray("\xD0\xD0\x06\xFF"));
        const uchar* outside = image.constScanLine(band.top() - 1) + band.left() * 4;
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(outside), 4), QByteArray("\x3B\x29\x1E\xFF"));
        // QRect::right() is the last column inside, 480 + 320 - 1 = 799 at 720p, so right() + 1 is
        // the first column outside; bottom() works the same way.
        QCOMPARE(image.pixel(band.right(), band.bottom()), qRgb(0x06, 0xd0, 0xd0));
        QCOMPARE(image.pixel(band.right() + 1, band.bottom()), qRgb(0x1e, 0x29, 0x3b));
        QCOMPARE(image.pixel(band.left(), band.bottom() + 1), qRgb(0x1e, 0x29, 0x3b));
    }

    // The rows rely on the stream's default size percentage, which the test leaves alone. The
    // height follows the surface's shape, 256 * 360 / 640 = 144, and with a margin of 16 the
    // right-hand inset starts at 1280 - 16 - 256 = 1008.
    void insetGeometry_data()
    {
        QTest::addColumn<QString>("corner");
        QTest::addColumn<double>("xFraction");
        QTest::addColumn<double>("yFraction");
        QTest::addColumn<QRect>("expected"); // top-left origin
        // 20 % of 1280 from a 640x360 surface: 256 x 144.
        QTest::newRow("bottomRight") << "bottomRight" << 0.0 << 0.0 << QRect(1008, 720 - 16 - 144, 256, 144);
        QTest::newRow("topLeft") << "topLeft" << 0.0 << 0.0 << QRect(16, 16, 256, 144);
        // Without fractions a custom corner ends up where bottomRight does, as 720 - 16 - 144 is
        // 560.
        QTest::newRow("custom without fractions") << "custom" << 0.0 << 0.0 << QRect(1008, 560, 256, 144);
        // The fractions place the inset's top-left corner, without a margin: 0.5 * 1280 = 640 and
        // 0.5 * 720 = 360.
        QTest::newRow("fractions") << "custom" << 0.5 << 0.5 << QRect(640, 360, 256, 144);
    }

    void insetGeometry()
    {
        QFETCH(QString, corner);
        QFETCH(double, xFraction);
        QFETCH(double, yFraction);
        QFETCH(QRect, expected);
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        {
            // Held just while the fields are written. The block ends before compositing starts,
            // which would hang if it took the same non-recursive lock.
            std::lock_guard lock(stream.pipModeLock);
            stream.pipCorner = corner;
            stream.pipXFraction = xFraction;
            stream.pipYFraction = yFraction;
        }
        QImage picture = solid(1280, 720, qRgb(0, 0, 0));
        stream.compositePiPInset(solid(640, 360, qRgb(255, 0, 0)), picture, picture.size());
        QCOMPARE(picture.pixel(expected.center()), qRgb(255, 0, 0));
        // The probes are one pixel inside the corners and two outside, so a softened edge does not
        // decide the result.
        QCOMPARE(picture.pixel(expected.topLeft() + QPoint(1, 1)), qRgb(255, 0, 0));
        QCOMPARE(picture.pixel(expected.bottomRight() - QPoint(1, 1)), qRgb(255, 0, 0));
        QCOMPARE(picture.pixel(expected.topLeft() - QPoint(2, 2)), qRgb(0, 0, 0));
        QCOMPARE(picture.pixel(expected.bottomRight() + QPoint(2, 2)), qRgb(0, 0, 0));
    }

    void faceCircleMediumBottomRight()
    {
        // 1920x1080 "medium": D = 216, margin 32.4, square at (1671.6, 32.4) from the bottom.
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        QImage picture = solid(1920, 1080, qRgb(0, 0, 0));
        stream.compositeFaceCircle(solid(640, 480, qRgb(0, 255, 0)), picture, picture.size());
        // Seen from the top the centre is at (1779.6, 939.6), with a radius of 108. The figures
        // follow from the height: 216 is 20 % of 1080 and 32.4 is 3 %.
        const QPointF centre(1671.6 + 108, 1080 - 32.4 - 108);
        QCOMPARE(picture.pixel(centre.toPoint()), qRgb(0, 255, 0));
        QCOMPARE(picture.pixel((centre + QPointF(100, 0)).toPoint()), qRgb(0, 255, 0));
        // This point is still within the 216-pixel square, but about 148 from the centre, so it
        // shows that the picture is cut to a circle and not just placed.
        QCOMPARE(picture.pixel((centre + QPointF(105, 105)).toPoint()), qRgb(0, 0, 0)); // outside the circle
        QCOMPARE(picture.pixel((centre + QPointF(0, 112)).toPoint()), qRgb(0, 0, 0));
    }

    void composerRunsOnCameraFramesWithEnabledWidgetsOnly()
    {
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        stream.applyWidgetConfigJSON(R"({"widgets":[
            {"id":"a","kind":"clock","name":"A","enabled":true,"position":{"x":0,"y":0},"size":{"width":0.5,"height":0.5}},
            {"id":"b","kind":"clock","name":"B","enabled":false,"position":{"x":0,"y":0},"size":{"width":0.5,"height":0.5}}]})");
        QStringList drawn;
        stream.setWidgetComposer([&](QImage& frame, const std::vector<WidgetInfo>& widgets) {
            for (const WidgetInfo& w : widgets)
                drawn << w.id;
            frame.setPixel(0, 0, qRgb(1, 2, 3));
        });
        const QImage camera = solid(64, 32, qRgb(9, 9, 9));
        const QImage out = stream.renderProcessed(camera, true, QImage(), true);
        QCOMPARE(drawn, QStringList{QStringLiteral("a")});
        QCOMPARE(out.pixel(0, 0), qRgb(1, 2, 3));
        // QImage copies share their pixels until one is written to. The mark must have gone to a
        // separate copy, because the captured frame may be composed again.
        QCOMPARE(camera.pixel(0, 0), qRgb(9, 9, 9)); // the camera's own pixels are untouched

        // A payload that does not decode keeps the widgets in force.
        stream.applyWidgetConfigJSON("{broken");
        // Cleared so that the next comparison sees the second rendering alone; the widget from the
        // first configuration must turn up again.
        drawn.clear();
        stream.renderProcessed(camera, true, QImage(), true);
        QCOMPARE(drawn, QStringList{QStringLiteral("a")});
    }

    // An agent that sends a thousand name cards must not take the camera's frame rate: the
    // first ones are drawn, the rest dropped with one log line.
    void widgetsBeyondTheBoundAreDropped()
    {
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        QStringList lines;
        // Removed again before rendering, so the log line counted below has to come from applying
        // the configuration.
        platform::Logger::setTestSink([&](const platform::LogEntry& e) { lines << e.message; });
        QByteArray json = R"({"widgets":[)";
        // Builds the array with a comma in front of each element except the first. The ids run
        // from w0 to w999, which lets the test see which ones were kept.
        for (int i = 0; i < 1000; ++i)
            json += QStringLiteral(R"(%1{"id":"w%2","kind":"name_card","name":"N","enabled":true,)"
                                   R"("position":{"x":0.1,"y":0.1},"size":{"width":0.3,"height":0.1}})")
                        .arg(i ? QStringLiteral(",") : QString())
                        .arg(i)
                        .toUtf8();
        json += "]}";
        stream.applyWidgetConfigJSON(json);
        platform::Logger::setTestSink(nullptr);
        QStringList drawn;
        stream.setWidgetComposer([&](QImage&, const std::vector<WidgetInfo>& widgets) {
            for (const WidgetInfo& w : widgets)
                drawn << w.id;
        });
        stream.renderProcessed(solid(64, 32, qRgb(9, 9, 9)), true, QImage(), true);
        // The bound keeps the beginning of the list in its order, so w0 is still the first one
        // drawn.
        QCOMPARE(drawn.size(), int(kMaximumDrawnWidgets));
        QCOMPARE(drawn.front(), QStringLiteral("w0"));
        QCOMPARE(lines.filter(QStringLiteral("dropped")).size(), 1);
        // The single line has to state how many were left out, which is the 1000 sent less the
        // bound.
        QVERIFY(lines.filter(QStringLiteral("dropped"))
                    .front()
                    .contains(QString::number(1000 - kMaximumDrawnWidgets)));
    }

    void preferHighResActsOnlyWhenItChanges()
    {
        QStringList lines;
        std::mutex mutex;
        // Keeps just the lines about the preference, since other messages would upset the exact
        // comparison at the end. The mutex covers messages logged from another thread.
        platform::Logger::setTestSink([&](const platform::LogEntry& e) {
            std::lock_guard lock(mutex);
            if (e.message.startsWith(QLatin1String("Resolution preference changed")))
                lines << e.message;
        });
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        // The first configuration without the flag: 720p already, nothing to do.
        stream.applyWidgetConfigJSON(R"({"widgets":[]})");
        // A missing flag is recorded as false, which matches the 720p already active, so the
        // format index stays 0.
        QCOMPARE(stream.lastAppliedPreferHighRes, std::optional<bool>(false));
        QCOMPARE(stream.activeFormatIndex.load(), 0);
        stream.applyWidgetConfigJSON(R"({"widgets":[],"prefer_high_res":true})");
        QCOMPARE(stream.activeFormatIndex.load(), 1);
        QCOMPARE(stream.createTestPattern().size(), QSize(1920, 1080));
        // A consumer picks 720p; the same preference again does not override it.
        stream.setStreamProperties({{platform::kStreamActiveFormatIndex, 0.0}});
        stream.applyWidgetConfigJSON(R"({"widgets":[],"prefer_high_res":true})");
        QCOMPARE(stream.activeFormatIndex.load(), 0);
        // The composed frame follows the format: a 720p camera frame after a switch to 1080p
        // goes out at 1920x1080.
        stream.applyWidgetConfigJSON(R"({"widgets":[],"prefer_high_res":false})");
        stream.setStreamProperties({{platform::kStreamActiveFormatIndex, 1.0}});
        // Set directly and without the lock, as no capture is running in this test that could
        // write to it.
        stream.latestCapturedBuffer = solid(1280, 720, qRgb(10, 20, 30));
        const QImage frame = stream.composeFrame();
        QCOMPARE(frame.size(), QSize(1920, 1080));
        QCOMPARE(frame.pixel(960, 540), qRgb(10, 20, 30));
        // Withdrawn before the list is read, and before the list and mutex it refers to go out of
        // scope.
        platform::Logger::setTestSink(nullptr);
        QCOMPARE(lines, QStringList{QStringLiteral("Resolution preference changed: 720p → 1080p; reconfiguring")});
    }

    // With a physical camera (frames of a real camera's shape through the seam): the camera runs
    // with its format of the active size, the frames come through at that size, and a change of
    // the active format brings the camera up again in the format of the new size.
    void physicalCameraFormatFollowsTheActiveFormat()
    {
        using F = QVideoFrameFormat;
        // Shared between the test and the camera objects opened later, so counts and choices
        // survive when the stream closes one camera and opens another.
        auto camera = std::make_shared<platform::FedCamera::State>();
        camera->formats = {{F::Format_YUYV, QSize(640, 480), 5, 30},
                           {F::Format_YUYV, QSize(1280, 720), 5, 10},
                           {F::Format_Jpeg, QSize(1280, 720), 5, 30},
                           {F::Format_Jpeg, QSize(1920, 1080), 5, 30}};
        auto cameras = std::make_shared<platform::VideoCameraStandIn>();
        cameras->devices = {{QStringLiteral("loop"), QStringLiteral("kestrelon Virtual Camera")},
                            {QStringLiteral("usb"), QStringLiteral("USB Camera")}};
        cameras->open =
            [camera](const platform::CameraDeviceDescription& d) -> std::unique_ptr<platform::VideoCamera> {
            // The first device listed carries the extension's own name and cannot be opened here,
            // so reaching a running camera requires choosing the USB one.
            if (d.id != QLatin1String("usb"))
                return nullptr;
            return std::make_unique<platform::FedCamera>(camera);
        };
        platform::setVideoCameraStandIn(cameras);
        // Declared before the stream and therefore run after the stream's destructor. It also
        // takes effect when a failed check leaves the test early.
        const auto restore = qScopeGuard([] { platform::setVideoCameraStandIn(nullptr); });
        // Takes the three values under one lock so that they belong together. The 99 stands for no
        // choice yet and is not an index in the format list.
        const auto state = [&] {
            std::lock_guard lock(camera->mutex);
            return std::make_tuple(camera->opened, camera->chosen.value_or(99), camera->running);
        };
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        // Copies the frame while holding the lock, since the capture side may replace it at any
        // moment.
        const auto latest = [&] {
            std::lock_guard lock(stream.captureBufferLock);
            return stream.latestCapturedBuffer;
        };
        stream.startStream();
        // Opened once, with format index 2: the Jpeg entry at 1280x720 ending in 30, preferred to
        // the YUYV entry of the same size ending in 10.
        QTRY_COMPARE(state(), std::make_tuple(1, std::size_t(2), true));
        QVERIFY(platform::FedCamera::feed(
            *camera, platform::FedCamera::frame(solid(1280, 720, qRgb(200, 100, 50)), F::Format_Jpeg)));
        // Checked without polling, so feeding a frame must have delivered it by the time the call
        // returns.
        QCOMPARE(latest().size(), QSize(1280, 720));

        stream.setStreamProperties({{platform::kStreamActiveFormatIndex, 1.0}});
        // The count of 2 shows that the camera was opened again, now with index 3, the 1920x1080
        // entry.
        QTRY_COMPARE(state(), std::make_tuple(2, std::size_t(3), true));
        QVERIFY(latest().isNull()); // until the camera's first frame at the new size
        QVERIFY(platform::FedCamera::feed(
            *camera, platform::FedCamera::frame(solid(1920, 1080, qRgb(200, 100, 50)), F::Format_Jpeg)));
        QCOMPARE(latest().size(), QSize(1920, 1080));
        // JPEG does not keep colours exactly, hence the tolerance.
        QVERIFY(std::abs(qRed(latest().pixel(960, 540)) - 200) < 8);

        // Off the main thread, as the device host calls it: the camera's objects live on it.
        auto stopped = std::async(std::launch::async, [&] { stream.stopStream(); });
        // Polling keeps the main thread handling events while the other thread stops the stream.
        // Blocking on the future instead could deadlock, as the stop needs work done on the main
        // thread.
        QTRY_VERIFY(stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        QCOMPARE(std::get<2>(state()), false);
        QVERIFY(latest().isNull());
    }

    // A loopback device loaded without our label (its default name) that the camera writes to,
    // listed as a camera before the webcam: never captured, or the camera would film itself.
    void ownLoopbackOutputIsNeverCaptured()
    {
        QTemporaryDir runtime;
        StandInLoopback folder;
        folder.addNode(0, "Dummy video device (0x0000)");
        // Both variables must be in place before the provider is created, so that it works with
        // the temporary folders and not with the machine's real devices.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        qputenv("KESTRELON_V4L2_STANDIN_DIR", QFile::encodeName(folder.path()));
        std::mutex mutex;
        QStringList opened;
        auto camera = std::make_shared<platform::FedCamera::State>();
        camera->formats = {{QVideoFrameFormat::Format_YUYV, QSize(1280, 720), 5, 30}};
        auto cameras = std::make_shared<platform::VideoCameraStandIn>();
        // Listed first on purpose: a stream that simply took the first camera would open its own
        // output.
        cameras->devices = {{folder.nodePath(0), QStringLiteral("Dummy video device (0x0000)")},
                            {QStringLiteral("usb"), QStringLiteral("USB Camera")}};
        cameras->open =
            [&](const platform::CameraDeviceDescription& d) -> std::unique_ptr<platform::VideoCamera> {
            // Opening may happen on a thread other than the test's, so the list of opened devices
            // is guarded.
            std::lock_guard lock(mutex);
            opened << d.id;
            return std::make_unique<platform::FedCamera>(camera);
        };
        platform::setVideoCameraStandIn(cameras);
        const auto restore = qScopeGuard([] { platform::setVideoCameraStandIn(nullptr); });

        CameraProvider provider;
        QString error;
        QVERIFY2(provider.provider().startService(&error), qPrintable(error));
        CameraStream& stream = *provider.device()._stream;
        // The stream has to know its output node before capture starts, otherwise there would be
        // nothing to recognise and leave out.
        QTRY_COMPARE(stream.stream->loopbackNode(), folder.nodePath(0));
        stream.startStream();
        const auto first = [&] {
            std::lock_guard lock(mutex);
            // value(0) gives an empty string while the list is still empty, so the polling below
            // can go on without an index error.
            return opened.value(0);
        };
        QTRY_COMPARE(first(), QStringLiteral("usb"));
        auto stopped = std::async(std::launch::async, [&] { stream.stopStream(); });
        QTRY_VERIFY(stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        std::lock_guard lock(mutex);
        // Compares the whole list, so a later attempt to open the loopback device would be caught
        // as well as an early one.
        QCOMPARE(opened, QStringList{QStringLiteral("usb")});
    }

    void directiveDecoding()
    {
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        // Holds one payload and the settings expected after it. The cases run in order on a single
        // stream, so a rejected payload is expected to leave the values of the third case: 30,
        // bottomLeft and 0. The size is limited to 10 through 50, which turns 5 into 10 and 80
        // into 50, and a null or missing fraction counts as 0.
        struct Case
        {
            QByteArray payload;
            int size;
            QString corner;
            double x;
        };
        // A disabled directive still stores its settings (nothing is dialled for it).
        const Case cases[] = {
            {R"({"enabled":false,"width":640,"height":360,"size_percent":5,"corner":"topLeft","x_fraction":0.25})", 10, "topLeft", 0.25},
            {R"({"enabled":false,"width":640,"height":360,"size_percent":80,"corner":"custom","x_fraction":null})", 50, "custom", 0.0},
            {R"({"enabled":false,"width":640,"height":360,"size_percent":30,"corner":"bottomLeft"})", 30, "bottomLeft", 0.0},
            // Undecodable: no corner; a string width; a fractional size; not an object. Nothing changes.
            {R"({"enabled":false,"width":640,"height":360,"size_percent":40})", 30, "bottomLeft", 0.0},
            {R"({"enabled":false,"width":"640","height":360,"size_percent":40,"corner":"topLeft"})", 30, "bottomLeft", 0.0},
            {R"({"enabled":false,"width":640,"height":360,"size_percent":40.5,"corner":"topLeft"})", 30, "bottomLeft", 0.0},
            {R"([1,2])", 30, "bottomLeft", 0.0},
        };
        for (const Case& c : cases) {
            stream.applyPiPDirectiveJSON(c.payload);
            // Taken after the directive has been applied and released at the end of each round, so
            // it is not held while the next payload is processed.
            std::lock_guard lock(stream.pipModeLock);
            QCOMPARE(stream.pipSizePercent, c.size);
            QCOMPARE(stream.pipCorner, c.corner);
            QCOMPARE(stream.pipXFraction, c.x);
        }
        stream.applyDeskModeDirectiveJSON(R"({"enabled":false,"surface_id":0,"width":0,"height":0,"face_overlay":true,"face_size":"large"})");
        {
            std::lock_guard lock(stream.deskModeLock);
            QVERIFY(stream.deskModeFaceOverlay);
            // The directive names no corner, so this is the default, while the size comes from the
            // payload.
            QCOMPARE(stream.deskModeFaceCorner, QStringLiteral("bottomRight"));
            QCOMPARE(stream.deskModeFaceSize, QStringLiteral("large"));
        }
        // surface_id must be an unsigned 32-bit value.
        stream.applyDeskModeDirectiveJSON(R"({"enabled":false,"surface_id":-1,"width":0,"height":0})");
        std::lock_guard lock(stream.deskModeLock);
        // Still true from the directive before: a bad surface_id rejects the whole directive and
        // leaves the earlier settings in place.
        QVERIFY(stream.deskModeFaceOverlay);
    }
};

// Supplies the application object and the main-thread event loop that the polling checks depend
// on.
QTEST_MAIN(CameraStreamTest)
#include "tst_camera_stream.moc"
