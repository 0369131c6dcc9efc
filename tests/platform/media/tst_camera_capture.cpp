// The physical-camera path without a camera: format lists of real cameras through the format
// choice, and frames of real cameras' shapes through the capture session.
#include "media/CameraCaptureSession.h"
#include "media/FedCamera.h"

#include <QGuiApplication>
#include <QPainter>
#include <QTest>
#include <QVideoFrame>

using namespace platform;
using F = QVideoFrameFormat;

// Lets the vector travel through a test data column and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the namespaces.
Q_DECLARE_METATYPE(std::vector<platform::CameraFormat>)

namespace {

// The highest rate comes before the lowest here, the other way round from the returned struct, so
// that the tables below can leave the lowest at 5. An entry with a rate of 5 therefore has the
// range 5 to 5.
CameraFormat fmt(F::PixelFormat pixelFormat, int width, int height, float maxRate, float minRate = 5)
{
    return {pixelFormat, QSize(width, height), minRate, maxRate};
}

// A USB 2 webcam of 720p: raw frames only at low rates.
const std::vector<CameraFormat> kWebcam720 = {
    fmt(F::Format_YUYV, 640, 480, 30),    fmt(F::Format_YUYV, 1280, 720, 7.5f),
    fmt(F::Format_YUYV, 1280, 960, 7.5f), fmt(F::Format_Jpeg, 640, 480, 30),
    fmt(F::Format_Jpeg, 1280, 720, 30),   fmt(F::Format_Jpeg, 1280, 960, 30),
};
// A USB 2 webcam of 1080p.
const std::vector<CameraFormat> kWebcam1080 = {
    fmt(F::Format_YUYV, 640, 480, 30),   fmt(F::Format_YUYV, 960, 540, 30),
    fmt(F::Format_YUYV, 1280, 720, 10),  fmt(F::Format_YUYV, 1920, 1080, 5),
    fmt(F::Format_Jpeg, 640, 480, 30),   fmt(F::Format_Jpeg, 1280, 720, 30),
    fmt(F::Format_Jpeg, 1920, 1080, 30), fmt(F::Format_Jpeg, 3840, 2160, 15),
};
// A USB 3 camera: raw 1080p at 30 and 60, MJPEG up to 4K.
const std::vector<CameraFormat> kUsb3 = {
    fmt(F::Format_Jpeg, 1280, 720, 60),  fmt(F::Format_NV12, 1280, 720, 30),
    fmt(F::Format_YUYV, 1280, 720, 30),  fmt(F::Format_YUYV, 1920, 1080, 60),
    fmt(F::Format_YUYV, 1920, 1080, 30), fmt(F::Format_Jpeg, 3840, 2160, 30),
};
// A laptop camera that reports NTSC rates.
const std::vector<CameraFormat> kLaptop = {
    fmt(F::Format_YUYV, 1280, 720, 10),
    fmt(F::Format_Jpeg, 1280, 720, 29.97f),
    fmt(F::Format_Jpeg, 640, 360, 29.97f),
};
// A 4:3 camera that reaches 30 fps only at VGA.
const std::vector<CameraFormat> kFourThirds = {
    fmt(F::Format_YUYV, 640, 480, 30),
    fmt(F::Format_YUYV, 800, 600, 20),
    fmt(F::Format_Jpeg, 1280, 960, 15),
};
// A capture card with BGRA out.
const std::vector<CameraFormat> kCaptureCard = {
    fmt(F::Format_YUYV, 1920, 1080, 30),
    fmt(F::Format_BGRX8888, 1920, 1080, 60),
    fmt(F::Format_BGRX8888, 1920, 1080, 30),
};

// An empty keep leaves the image red but for a part of the blue block at the corner;
// stoppedCameraDeliversNothing uses that where the content does not matter.
QImage banded(QSize size, QRect keep)
{
    // Red outside the part that should stay, green inside, a blue block at its centre.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(qRgb(230, 20, 20));
    QPainter p(&image);
    p.fillRect(keep, QColor(20, 200, 40));
    p.fillRect(QRect(keep.center() - QPoint(8, 8), QSize(16, 16)), QColor(20, 40, 220));
    return image;
}

// Compares the three colours channel by channel and ignores alpha, which is why the crop test
// checks alpha on its own.
bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// One capture session with a fed camera behind it. The frame callback holds a pointer to this
// object, so it must stay in place while the session lives. The session is declared last and so
// destroyed first, before the mutex and the frames its callback uses.
struct Capture
{
    // Shared with the FedCamera that the session owns, so a test can still inspect the state and
    // feed frames after the session is gone.
    std::shared_ptr<FedCamera::State> camera = std::make_shared<FedCamera::State>();
    std::mutex mutex;
    std::vector<QImage> frames;
    std::unique_ptr<CameraCaptureSession> session;

    void open(QSize output, std::vector<CameraFormat> formats = {})
    {
        // Filled in before the session is opened, since the session picks from this list. With the
        // default empty list there is nothing to pick.
        camera->formats = std::move(formats);
        QString error;
        session = CameraCaptureSession::open(
            std::make_unique<FedCamera>(camera), output, 30.0,
            [this](const QImage& frame) {
                // Guards frames against a callback on another thread; the crop test takes the same
                // mutex before it reads them.
                std::lock_guard lock(mutex);
                frames.push_back(frame);
            },
            &error);
        QVERIFY2(session, qPrintable(error));
        session->startRunning();
    }
};

} // namespace

class CameraCaptureTest : public QObject
{
    Q_OBJECT
private slots:
    void formatChoice_data()
    {
        QTest::addColumn<std::vector<CameraFormat>>("formats");
        QTest::addColumn<QSize>("output");
        // A zero-based position in the formats column, so reordering a table above changes the
        // expected numbers here.
        QTest::addColumn<int>("expected"); // -1: none
        QTest::newRow("720p webcam at 720p: MJPEG, raw is too slow") << kWebcam720 << QSize(1280, 720) << 4;
        // Entries 4 (1280x720) and 5 (1280x960) both reach 30 fps and both need scaling by 1.5 to
        // fill a width of 1920. The extra rows of entry 5 would be cut away, so entry 4 is
        // expected.
        QTest::newRow("720p webcam at 1080p: the largest at full rate")
            << kWebcam720 << QSize(1920, 1080) << 4;
        // Raw 960x540 also reaches 30 fps, but it would have to be enlarged; MJPEG at the output's
        // own size is expected instead.
        QTest::newRow("1080p webcam at 720p") << kWebcam1080 << QSize(1280, 720) << 5;
        QTest::newRow("1080p webcam at 1080p") << kWebcam1080 << QSize(1920, 1080) << 6;
        QTest::newRow("USB 3 at 720p: raw packed over planar and MJPEG") << kUsb3 << QSize(1280, 720) << 2;
        // Entries 3 and 4 differ in rate alone. The test asks for 30 fps, so the 60 fps entry is
        // not preferred for being faster.
        QTest::newRow("USB 3 at 1080p: 30 fps over 60") << kUsb3 << QSize(1920, 1080) << 4;
        // 29.97 is a little below the 30.0 that formatChoice asks for, yet entry 1 is expected
        // over raw video of the same size at 10 fps.
        QTest::newRow("laptop reporting 29.97 fps") << kLaptop << QSize(1280, 720) << 1;
        // Rate goes before size: 640x480 at 30 fps is expected although it must be doubled, while
        // 1280x960 would cover the output unscaled but reaches only 15 fps.
        QTest::newRow("4:3 camera: the one at full rate") << kFourThirds << QSize(1280, 720) << 0;
        QTest::newRow("capture card at 1080p: BGRA at 30") << kCaptureCard << QSize(1920, 1080) << 2;
        QTest::newRow("capture card at 720p: scaled down from BGRA") << kCaptureCard << QSize(1280, 720) << 2;
        QTest::newRow("covering with the least scaling")
            << std::vector{fmt(F::Format_Jpeg, 3840, 2160, 30), fmt(F::Format_Jpeg, 1920, 1080, 30)}
            << QSize(1280, 720) << 1;
        // 1280x960 fills 1280x720 at scale 1 with 240 rows cut, whereas 1920x1080 would have to be
        // scaled by 2/3.
        QTest::newRow("a crop needs no scaling")
            << std::vector{fmt(F::Format_YUYV, 1920, 1080, 30), fmt(F::Format_YUYV, 1280, 960, 30)}
            << QSize(1280, 720) << 1;
        // With both below 30 fps, size decides: 1280x720 at 10 fps is expected over 640x480 at 15.
        QTest::newRow("none reaches the rate: the sharpest")
            << std::vector{fmt(F::Format_YUYV, 640, 480, 15), fmt(F::Format_YUYV, 1280, 720, 10)}
            << QSize(1280, 720) << 1;
        QTest::newRow("wider than 16:9 only")
            << std::vector{fmt(F::Format_YUYV, 2560, 1080, 30)} << QSize(1280, 720) << 0;
        // The first three have a texture format, an invalid format and an empty size. The grey
        // 640x480 entry is left, and is taken although it must be enlarged.
        QTest::newRow("textures and nothing are passed over")
            << std::vector{fmt(F::Format_SamplerExternalOES, 1280, 720, 30),
                           fmt(F::Format_Invalid, 1280, 720, 30), fmt(F::Format_YUYV, 0, 0, 30),
                           fmt(F::Format_Y8, 640, 480, 30)}
            << QSize(1280, 720) << 3;
        QTest::newRow("nothing usable")
            << std::vector{fmt(F::Format_Invalid, 1280, 720, 30)} << QSize(1280, 720) << -1;
        QTest::newRow("no formats") << std::vector<CameraFormat>{} << QSize(1280, 720) << -1;
    }

    void formatChoice()
    {
        QFETCH(std::vector<CameraFormat>, formats);
        QFETCH(QSize, output);
        QFETCH(int, expected);
        const auto chosen = chooseCameraFormat(formats, output, 30.0);
        // The choice is an optional index; -1 stands for none, as in the data rows.
        QCOMPARE(chosen ? int(*chosen) : -1, expected);
    }

    // The session sets the camera to its best format for the size it was opened for; a stream
    // that changes size opens a new session, which chooses again.
    void sessionSetsTheChosenFormat()
    {
        for (const auto& [size, expected] :
             {std::pair{QSize(1280, 720), 5}, std::pair{QSize(1920, 1080), 6}}) {
            Capture capture;
            capture.open(size, kWebcam1080);
            // The camera state is shared with the session's camera, so it is read under its own
            // mutex.
            std::lock_guard lock(capture.camera->mutex);
            QCOMPARE(capture.camera->chosen, std::optional<std::size_t>(expected));
        }
        Capture none;
        none.open(QSize(1280, 720), {fmt(F::Format_Invalid, 1280, 720, 30)});
        QVERIFY(!none.camera->chosen); // the backend's own choice stands
    }

    // A frame of another shape is scaled to cover the output and cut equally on both sides of
    // the axis that overflows; the person in the middle stays in the middle.
    void framesAreCroppedAroundTheirCentre_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<int>("pixelFormat");
        QTest::addColumn<QSize>("output");
        // Worked out by scaling to cover. For 640x480 into 1280x720 the scale is max(1280/640,
        // 720/480) = 2, so 720/2 = 360 rows stay and (480-360)/2 = 60 are cut above and below. For
        // 2560x1080 the scale is max(0.5, 0.667), so 1920 columns stay and 320 go on either side.
        QTest::addColumn<QRect>("kept"); // the part of the frame that must fill the output
        QTest::newRow("4:3 webcam, 640x480 for 720p")
            << QSize(640, 480) << int(F::Format_BGRA8888) << QSize(1280, 720) << QRect(0, 60, 640, 360);
        QTest::newRow("4:3 YUYV webcam, 640x480 for 720p")
            << QSize(640, 480) << int(F::Format_YUYV) << QSize(1280, 720) << QRect(0, 60, 640, 360);
        QTest::newRow("4:3, 1280x960 for 720p: cut, not scaled")
            << QSize(1280, 960) << int(F::Format_BGRA8888) << QSize(1280, 720) << QRect(0, 120, 1280, 720);
        QTest::newRow("4:3, 640x480 for 1080p")
            << QSize(640, 480) << int(F::Format_YUYV) << QSize(1920, 1080) << QRect(0, 60, 640, 360);
        QTest::newRow("21:9, 2560x1080 for 720p")
            << QSize(2560, 1080) << int(F::Format_BGRA8888) << QSize(1280, 720) << QRect(320, 0, 1920, 1080);
        QTest::newRow("16:10, 1920x1200 for 1080p")
            << QSize(1920, 1200) << int(F::Format_BGRX8888) << QSize(1920, 1080) << QRect(0, 60, 1920, 1080);
        QTest::newRow("16:9, 1920x1080 for 720p")
            << QSize(1920, 1080) << int(F::Format_BGRA8888) << QSize(1280, 720) << QRect(0, 0, 1920, 1080);
        QTest::newRow("720p as it is")
            << QSize(1280, 720) << int(F::Format_YUYV) << QSize(1280, 720) << QRect(0, 0, 1280, 720);
    }

    void framesAreCroppedAroundTheirCentre()
    {
        QFETCH(QSize, frame);
        QFETCH(int, pixelFormat);
        QFETCH(QSize, output);
        QFETCH(QRect, kept);
        Capture capture;
        capture.open(output);
        // The pixel format travels through the data table as an int and is turned back into the
        // enum here.
        const QVideoFrame video = FedCamera::frame(banded(frame, kept), F::PixelFormat(pixelFormat));
        QVERIFY(video.isValid());
        // The count below is checked without waiting, so the frame must have reached the callback
        // by the time feed returns.
        QVERIFY(FedCamera::feed(*capture.camera, video));
        std::lock_guard lock(capture.mutex);
        QCOMPARE(capture.frames.size(), std::size_t(1));
        const QImage out = capture.frames.front();
        QCOMPARE(out.size(), output);
        QCOMPARE(out.format(), QImage::Format_ARGB32_Premultiplied);
        // Nothing of the red outside at any edge; the blue block right at the centre.
        const int w = output.width() - 1, h = output.height() - 1;
        // YUYV shares its colour values between two neighbouring pixels and rounds on conversion,
        // so its colours come back less exact than those of the RGB formats.
        const int tolerance = pixelFormat == F::Format_YUYV ? 12 : 2;
        // The four corners and the middle of each edge. If the cut sat off centre, the red band
        // would come in at one of these edges.
        for (const QPoint p : {QPoint(0, 0), QPoint(w / 2, 0), QPoint(w, 0), QPoint(0, h / 2),
                               QPoint(w, h / 2), QPoint(0, h), QPoint(w / 2, h), QPoint(w, h)})
            QVERIFY2(
                near(out.pixel(p), qRgb(20, 200, 40), tolerance),
                qPrintable(QStringLiteral("at %1,%2: #%3").arg(p.x()).arg(p.y()).arg(out.pixel(p), 8, 16)));
        // The block is 16 pixels wide in the input frame. For 640x480 into 720p it covers columns
        // 311 to 326, which land on 622 to 653 in the output, around the centre at 640.
        QVERIFY(near(out.pixel(output.width() / 2, output.height() / 2), qRgb(20, 40, 220), tolerance));
        // A green point away from the block. YUYV and BGRX carry no alpha, so the session has to
        // deliver these pixels as opaque.
        QCOMPARE(qAlpha(out.pixel(output.width() / 3, output.height() / 3)), 255);
    }

    void stoppedCameraDeliversNothing()
    {
        Capture capture;
        capture.open(QSize(1280, 720));
        capture.session->stopRunning();
        QVERIFY(!FedCamera::feed(*capture.camera,
                                 FedCamera::frame(banded(QSize(1280, 720), {}), F::Format_YUYV)));
        // Destroys the session while the test still holds the camera state, so the next feed meets
        // a state with no session behind it.
        capture.session.reset();
        QVERIFY(!FedCamera::feed(*capture.camera,
                                 FedCamera::frame(banded(QSize(1280, 720), {}), F::Format_YUYV)));
        QVERIFY(capture.frames.empty());
    }
};

int main(int argc, char** argv)
{
    // Has to come before the application object, whose constructor loads the platform plugin;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    CameraCaptureTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_camera_capture.moc"
