// Background settings written as the property payload change the composed camera frames: the
// person (a known mask from a test segmenter) stays sharp, the rest is blurred or replaced.
#include "CameraStream.h"
#include "WidgetClock.h"
#include "WidgetLayer.h"

#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <QTest>
#include <mutex>

using namespace platform;

namespace {

// The fixture folder is a macro set by the build; initTestCase() stops the run if this picture
// cannot be read.
const QString kPortrait = QStringLiteral(KESTRELON_FIXTURES "/person-portrait.png");
// Covers x 480 to 799 and y 60 to 719, down to the last row. The places where tests look at the
// background lie outside it.
const QRect kPerson(480, 60, 320, 660); // what the test segmenter calls the person, in 1280x720

// Gives a mask that is known in advance, so a test can say exactly which pixels belong to the
// person. It also counts the requests and records the rows it is handed, and with a failure text
// it refuses each mask.
class KnownMaskSegmenter final : public PersonSegmenter
{
public:
    explicit KnownMaskSegmenter(std::optional<QString> failure = std::nullopt) : m_failure(std::move(failure))
    {
    }
    std::optional<QImage> personMask(const QImage& frame, QString* error) override
    {
        // Counted before the failure check, so refused requests count too; the test of a failing
        // segmenter relies on that.
        ++calls;
        if (m_failure) {
            // The caller may pass no place for the error text.
            if (error)
                *error = *m_failure;
            return std::nullopt;
        }
        // The mask has the frame's own size, with 0 for background and white for the person.
        QImage mask(frame.size(), QImage::Format_Grayscale8);
        mask.fill(0);
        // The temporary painter is destroyed at the end of this statement, so drawing has finished
        // before the mask is returned.
        QPainter(&mask).fillRect(kPerson, Qt::white);
        return mask;
    }
    // The answer tells the caller whether rows are wanted. The size is recorded even when the
    // answer is no, so a test can check that the question was asked in both cases. Old rows are
    // dropped, so the list describes one frame.
    bool beginFrameRows(QSize frameSize) override
    {
        rows.clear();
        rowsSize = frameSize;
        return takesRows;
    }
    // Only the address is kept, not the pixels. It is good for comparing with the camera frame's
    // own rows while that frame is alive, and is never read through.
    void frameRow(int row, const uchar* bgra) override { rows.push_back({row, bgra}); }
    SegmentationQuality quality() const override { return SegmentationQuality::Fast; }
    QString errorString() const override { return {}; }
    int calls = 0;
    bool takesRows = false;
    QSize rowsSize;
    std::vector<std::pair<int, const uchar*>> rows;

private:
    // Empty means that masks are given; a text makes each request fail with it.
    std::optional<QString> m_failure;
};

// Each call draws the same pixels into a new buffer, so streams fed from separate calls can be
// compared by their output.
QImage cameraPicture()
{
    QImage portrait(kPortrait);
    QImage frame(1280, 720, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::black);
    QPainter p(&frame);
    p.drawImage(QRect(0, 0, 1280, 720), portrait); // stretched: detail everywhere
    return frame;
}

// The result has no line breaks or quotes, so it can be put straight into a JSON string. JPEG is
// lossy: a solid colour may come back slightly different, and exact comparisons with the source
// colour would not hold.
QByteArray base64Jpeg(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return bytes.toBase64();
}

// Mean absolute difference of horizontal neighbours in a window: detail that blurring removes.
double detail(const QImage& image, const QRect& window)
{
    double sum = 0;
    int n = 0;
    for (int y = window.top(); y <= window.bottom(); ++y) {
        // Stops one short of the right edge because the pixel at x + 1 is read too.
        for (int x = window.left(); x < window.right(); ++x) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = image.pixel(x + 1, y);
            // The three channel differences are added, so one pair counts from 0 to 765.
            sum +=
                std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            ++n;
        }
    }
    // The window must be at least two pixels wide, or n stays 0 and the result is not a number. A
    // window of 300 x 300 gives 299 * 300 = 89700 pairs.
    return sum / n;
}

// Both edges of the window are included, and it has to lie inside both images. An empty window
// counts as equal.
bool samePixels(const QImage& a, const QImage& b, const QRect& window)
{
    for (int y = window.top(); y <= window.bottom(); ++y)
        for (int x = window.left(); x <= window.right(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return false;
    return true;
}

// Composes one frame and reads it back from the PNG it was saved as.
QImage savedFrame(CameraStream& stream, const QString& name)
{
    const QImage frame = stream.composeFrame();
    const QString path = QDir(QStringLiteral(KESTRELON_TEST_OUTPUT)).filePath(name + QStringLiteral(".png"));
    // A failed save gives a null image, which the size check in the blur test turns into a
    // failure.
    if (!frame.save(path))
        return {};
    // PNG keeps opaque pixels exactly, so the picture read back can still be compared bit for bit
    // with the camera frame.
    return QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Collects the messages of two log categories for as long as it lives. The sink is one for the
// whole process, so only one capture can be active at a time. Tests declare it before the stream,
// so the stream is destroyed first and can still log until its end.
struct LogCapture
{
    LogCapture()
    {
        Logger::setTestSink([this](const LogEntry& e) {
            if (e.category == QLatin1String("BackgroundCompositor") ||
                e.category == QLatin1String("CameraStream")) {
                // Guards the list in case a message comes from another thread while count() reads
                // it.
                std::lock_guard lock(mutex);
                lines << e.message;
            }
        });
    }
    // The sink holds a pointer to this object, so it must be taken away before the list and the
    // mutex are destroyed.
    ~LogCapture() { Logger::setTestSink(nullptr); }
    // Matching the beginning only lets a test count messages whose tail varies, such as the reason
    // for a decode failure.
    int count(const QString& prefix)
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const QString& l : lines)
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
    std::mutex mutex;
    QStringList lines;
};

} // namespace

// Each test builds its own CameraStream, so no setting carries over to the next. Where a picture
// is needed, the stream is given a camera frame and a known segmenter, the settings go in as JSON,
// and composeFrame() gives the result. Person areas are compared exactly with the camera frame;
// backgrounds are judged by their detail or colour, or against a second way of composing the same
// picture.
class BackgroundCompositorTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A failure here keeps Qt from running the tests, which would otherwise work on plain
        // black frames.
        if (QImage(kPortrait).isNull())
            QFAIL(qPrintable(QStringLiteral("cannot read %1").arg(kPortrait)));
    }

    // The named levels stand for radii of 12, 22 and 36, and a radius given as a number is held
    // between 2 and 80. Rows that do not expect a blur carry 0.0, which is not compared.
    void settingToMode_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("kind");
        QTest::addColumn<double>("radius");
        const int blur = int(BackgroundMode::Kind::Blur);
        const int none = int(BackgroundMode::Kind::None);
        const int image = int(BackgroundMode::Kind::Image);
        QTest::newRow("light") << QByteArray(R"({"mode":"blur","blur_level":"light"})") << blur << 12.0;
        QTest::newRow("medium") << QByteArray(R"({"mode":"blur","blur_level":"medium"})") << blur << 22.0;
        QTest::newRow("heavy") << QByteArray(R"({"mode":"blur","blur_level":"heavy"})") << blur << 36.0;
        QTest::newRow("no level") << QByteArray(R"({"mode":"blur"})") << blur << 22.0;
        // Level names are case-sensitive: "Heavy" is unknown and gives the medium 22, the same as
        // no level, not 36.
        QTest::newRow("unknown level")
            << QByteArray(R"({"mode":"blur","blur_level":"Heavy"})") << blur << 22.0;
        QTest::newRow("radius above 80")
            << QByteArray(R"({"mode":"blur","blur_radius":100})") << blur << 80.0;
        QTest::newRow("radius below 2") << QByteArray(R"({"mode":"blur","blur_radius":0.5})") << blur << 2.0;
        QTest::newRow("radius beats level")
            << QByteArray(R"({"mode":"blur","blur_level":"heavy","blur_radius":15})") << blur << 15.0;
        // Mode names are case-sensitive as well, and an unknown one switches the effect off; it
        // does not keep the previous one.
        QTest::newRow("Blur") << QByteArray(R"({"mode":"Blur"})") << none << 0.0;
        // The picture in this row is good, so the spelling of the mode is the only reason for
        // getting no effect.
        QTest::newRow("IMAGE") << QByteArray("{\"mode\":\"IMAGE\",\"image_data\":\"" +
                                             base64Jpeg({8, 8}, Qt::red) + "\"}")
                               << none << 0.0;
        QTest::newRow("none") << QByteArray(R"({"mode":"none"})") << none << 0.0;
        QTest::newRow("image") << QByteArray("{\"mode\":\"image\",\"image_data\":\"" +
                                             base64Jpeg({8, 8}, Qt::red) + "\"}")
                               << image << 0.0;
        QTest::newRow("image without data") << QByteArray(R"({"mode":"image"})") << none << 0.0;
        // The inserted text is a backslash and an n, which JSON turns into a real line break. The
        // payload is therefore valid JSON, and it is the base64 text that is refused.
        QTest::newRow("image with a line break")
            << QByteArray("{\"mode\":\"image\",\"image_data\":\"" +
                          base64Jpeg({8, 8}, Qt::red).insert(8, "\\n") + "\"}")
            << none << 0.0;
        // Valid base64 that decodes to plain text, so this row gets past the base64 step and fails
        // at reading the picture.
        QTest::newRow("image not a picture") << QByteArray("{\"mode\":\"image\",\"image_data\":\"" +
                                                           QByteArray("hello world!").toBase64() + "\"}")
                                             << none << 0.0;
        // 4100 x 4100 is more pixels than a background may have.
        QTest::newRow("image oversized")
            << QByteArray("{\"mode\":\"image\",\"image_data\":\"" + base64Jpeg({4100, 4100}, Qt::red) + "\"}")
            << none << 0.0;
    }

    void settingToMode()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, kind);
        QFETCH(double, radius);
        LogCapture log;
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        // No row expects a radius of 40, so a payload that was ignored would show up as this blur.
        stream.applyBackgroundConfigJSON(R"({"mode":"blur","blur_radius":40})"); // something else first
        stream.applyBackgroundConfigJSON(payload);
        const BackgroundMode mode = stream.backgroundCompositor.mode();
        QCOMPARE(int(mode.kind), kind);
        if (mode.kind == BackgroundMode::Kind::Blur)
            QCOMPARE(mode.radius, radius);
        // True for the rows that ask for exactly "image" and end with no effect: missing data, the
        // line break, the text and the oversized picture. "IMAGE" does not match and so must log
        // nothing.
        const bool badImage =
            payload.contains(R"("mode":"image")") && kind == int(BackgroundMode::Kind::None);
        QCOMPARE(
            log.count(QStringLiteral("BackgroundMode.from: image mode but couldn't decode embedded JPEG")),
            badImage ? 1 : 0);
    }

    // Separates a payload that cannot be decoded, which keeps the current effect, from an empty
    // one, which clears it. The log counts are totals since the start of the test.
    void undecodableOrEmptyPayload()
    {
        LogCapture log;
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        stream.applyBackgroundConfigJSON(R"({"mode":"blur","blur_level":"light"})");
        // Not JSON, or blur_radius of the wrong type: the effect stays as it was.
        stream.applyBackgroundConfigJSON("{not json");
        // Read as a number, "12" would give the very blur already set. The mode alone proves
        // nothing here; the two logged failures show that the text was refused.
        stream.applyBackgroundConfigJSON(R"({"mode":"blur","blur_radius":"12"})");
        QCOMPARE(stream.backgroundCompositor.mode(), BackgroundMode::blur(12));
        QCOMPARE(log.count(QStringLiteral("applyBackgroundConfigJSON: decode failed — ")), 2);
        // The same blur again is no change; an empty payload means no effect.
        stream.applyBackgroundConfigJSON(R"({"mode":"blur","blur_level":"light"})");
        // Two light payloads have been applied by now, yet there is one line: only a change of
        // mode is logged.
        QCOMPARE(log.count(QStringLiteral("background mode → blur(radius=12.000000)")), 1);
        stream.applyBackgroundConfigJSON(QByteArray());
        QCOMPARE(stream.backgroundCompositor.mode(), BackgroundMode::none());
        // Every image setting is a new picture, so the same one twice logs twice.
        const QByteArray image =
            "{\"mode\":\"image\",\"image_data\":\"" + base64Jpeg({16, 9}, Qt::red) + "\"}";
        stream.applyBackgroundConfigJSON(image);
        stream.applyBackgroundConfigJSON(image);
        QCOMPARE(log.count(QStringLiteral("background mode → image (16x9)")), 2);
    }

    void blurKeepsThePersonSharp()
    {
        const QImage camera = cameraPicture();
        // Ends at x = 339, well to the left of the person, who starts at x = 480.
        const QRect background(40, 200, 300, 300);
        // Starts with the camera frame's own detail, so even the light level has to remove some.
        double previousDetail = detail(camera, background);
        for (const char* level : {"light", "medium", "heavy"}) {
            CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
            stream.backgroundCompositor.setPersonSegmenter(std::make_unique<KnownMaskSegmenter>());
            stream.latestCapturedBuffer = camera;
            stream.applyBackgroundConfigJSON(QByteArray("{\"mode\":\"blur\",\"blur_level\":\"") + level +
                                             "\"}");
            const QImage frame =
                savedFrame(stream, QStringLiteral("background-blur-%1").arg(QLatin1String(level)));
            QCOMPARE(frame.size(), QSize(1280, 720));
            // The outermost pixel on each side is left out, because the mask's edge may mix person
            // and background. Inside it not one pixel may differ.
            QVERIFY2(samePixels(frame, camera, kPerson.adjusted(1, 1, -1, -1)), level);
            // Each stronger level leaves less detail in the background.
            const double d = detail(frame, background);
            // Each level must lose more than a fifth of what the one before had left. If the
            // camera frame measures 10, light must come below 8; if light gives 5, medium must
            // come below 4.
            QVERIFY2(
                d < previousDetail * 0.8,
                qPrintable(
                    QStringLiteral("%1: %2 vs %3").arg(QLatin1String(level)).arg(d).arg(previousDetail)));
            previousDetail = d;
        }
    }

    void imageReplacesTheBackground()
    {
        const QImage camera = cameraPicture();
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        stream.backgroundCompositor.setPersonSegmenter(std::make_unique<KnownMaskSegmenter>());
        stream.latestCapturedBuffer = camera;
        // 1000 x 1000 on 1280 x 720: scaled by 1.28 and cut to its middle; the left half blue,
        // the right half green, so the cut shows at x = 640.
        QImage picture(1000, 1000, QImage::Format_RGB32);
        picture.fill(QColor(0, 0, 255));
        QPainter(&picture).fillRect(500, 0, 500, 1000, QColor(0, 255, 0));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG", 95);
        stream.applyBackgroundConfigJSON("{\"mode\":\"image\",\"image_data\":\"" + jpeg.toBase64() + "\"}");
        const QImage frame = savedFrame(stream, QStringLiteral("background-image"));
        QVERIFY(samePixels(frame, camera, kPerson.adjusted(1, 1, -1, -1)));
        // Colours have passed through JPEG and scaling, so each channel may be off by up to 11.
        auto near = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) < 12 && std::abs(qGreen(a) - qGreen(b)) < 12 &&
                   std::abs(qBlue(a) - qBlue(b)) < 12;
        };
        // Two points on each side of x = 640, all outside the person. A picture fitted in whole
        // would be 720 wide and cover only x 280 to 999, so the points at x = 100 and x = 1200
        // would miss it.
        QVERIFY(near(frame.pixel(100, 100), qRgb(0, 0, 255)));
        QVERIFY(near(frame.pixel(400, 700), qRgb(0, 0, 255)));
        QVERIFY(near(frame.pixel(1200, 20), qRgb(0, 255, 0)));
        QVERIFY(near(frame.pixel(900, 400), qRgb(0, 255, 0)));
    }

    // The frame loop composes into a slot of the frame ring: the picture there is the one
    // composed apart, when the camera frame has the output's size and when it is scaled to it.
    void aFrameComposedInPlaceEqualsOneComposedApart_data()
    {
        QTest::addColumn<int>("format"); // 0: 720p out, 1: 1080p out
        QTest::addColumn<QByteArray>("background");
        QTest::newRow("720p, blur") << 0 << QByteArray(R"({"mode":"blur","blur_level":"medium"})");
        QTest::newRow("720p scaled to 1080p, blur")
            << 1 << QByteArray(R"({"mode":"blur","blur_level":"light"})");
        QTest::newRow("720p scaled to 1080p, no effect") << 1 << QByteArray();
    }
    void aFrameComposedInPlaceEqualsOneComposedApart()
    {
        QFETCH(int, format);
        QFETCH(QByteArray, background);
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        stream.backgroundCompositor.setPersonSegmenter(std::make_unique<KnownMaskSegmenter>());
        stream.latestCapturedBuffer = cameraPicture();
        // The name card makes the widget layer part of the comparison too, including the row with
        // no background effect.
        stream.applyWidgetConfigJSON(R"({"widgets":[
            {"id":"n","kind":"name_card","name":"Ada","enabled":true,"position":{"x":0.02,"y":0.78},"size":{"width":0.3,"height":0.12}}]})");
        stream.applyBackgroundConfigJSON(background);
        stream.activeFormatIndex = format;
        // A deep copy, so composing the second time cannot change the picture it is compared with.
        const QImage apart = stream.composeFrame().copy();
        QImage target(stream.activeSize(), QImage::Format_ARGB32_Premultiplied);
        // A pixel that composing fails to write stays magenta and breaks the comparison at the
        // end.
        target.fill(Qt::magenta);
        const QImage inPlace = stream.composeFrame(&target);
        // constBits() never detaches, while bits() could give a shared image a new buffer and so a
        // different address.
        QCOMPARE(inPlace.constBits(), target.constBits()); // composed there, not copied
        QVERIFY(CameraStream::intoTarget(inPlace, target));
        QCOMPARE(target.size(), apart.size());
        QVERIFY(target == apart);
    }

    // The blur reads the camera frame before the mask is made and hands the segmenter every row
    // on the way, once and in order; the picture is the one composed without that.
    void theBlurHandsTheSegmenterEveryRowOnce_data()
    {
        QTest::addColumn<QByteArray>("background");
        QTest::newRow("light") << QByteArray(R"({"mode":"blur","blur_level":"light"})");
        QTest::newRow("medium, rows left over at the bottom")
            << QByteArray(R"({"mode":"blur","blur_level":"medium"})");
        // This row and the next are the two ends of the allowed range of radii.
        QTest::newRow("smallest radius") << QByteArray(R"({"mode":"blur","blur_radius":2})");
        QTest::newRow("largest radius") << QByteArray(R"({"mode":"blur","blur_radius":80})");
    }
    void theBlurHandsTheSegmenterEveryRowOnce()
    {
        QFETCH(QByteArray, background);
        // Index 0 is composed with a segmenter that declines the rows, index 1 with one that takes
        // them.
        QImage frames[2];
        for (int takesRows = 0; takesRows < 2; ++takesRows) {
            CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
            auto owned = std::make_unique<KnownMaskSegmenter>();
            // The stream owns the segmenter after the move below; this pointer stays good while
            // the stream lives, which is to the end of the loop body.
            KnownMaskSegmenter* segmenter = owned.get();
            // Has to be set before composing, because beginFrameRows() answers with it.
            segmenter->takesRows = takesRows;
            stream.backgroundCompositor.setPersonSegmenter(std::move(owned));
            const QImage camera = cameraPicture();
            // The stream's copy shares its pixels with camera, which is what lets the row
            // addresses be compared further down.
            stream.latestCapturedBuffer = camera;
            stream.applyBackgroundConfigJSON(background);
            frames[takesRows] = stream.composeFrame().copy();
            // One mask for the frame, whether the rows were taken or not.
            QCOMPARE(segmenter->calls, 1);
            QCOMPARE(segmenter->rowsSize, camera.size());
            if (!takesRows)
                continue;
            QCOMPARE(int(segmenter->rows.size()), camera.height());
            for (int y = 0; y < camera.height(); ++y) {
                QCOMPARE(segmenter->rows[size_t(y)].first, y);
                // The same address means that the segmenter was handed the camera frame's own
                // memory and not a copy of the row.
                QCOMPARE(segmenter->rows[size_t(y)].second, camera.constScanLine(y));
            }
        }
        QVERIFY(frames[0] == frames[1]);
        // Two untouched camera frames would also be equal to each other, so the match above needs
        // this check to mean anything.
        QVERIFY(frames[0] != cameraPicture()); // the blur did something
    }

    // The widget layer goes over each row while the background is composed, except where the
    // inset may go, which takes the layer after the inset: the picture is the one drawn in order
    // (effect, inset, widgets).
    void widgetsBlendedDuringTheEffectMatchWidgetsDrawnLast_data()
    {
        QTest::addColumn<QByteArray>("background");
        QTest::addColumn<bool>("inset");
        QTest::addColumn<double>("insetYFraction");
        QTest::newRow("blur, inset under a widget")
            << QByteArray(R"({"mode":"blur","blur_level":"light"})") << true << 0.0;
        QTest::newRow("blur, no inset")
            << QByteArray(R"({"mode":"blur","blur_level":"heavy"})") << false << 0.0;
        QTest::newRow("image, inset under a widget") << QByteArray("image") << true << 0.0;
        // A fraction of 1e308 lies far beyond any pixel position an int can hold. Both ways of
        // composing must still agree on the picture.
        QTest::newRow("blur, inset placed far outside the frame")
            << QByteArray(R"({"mode":"blur","blur_level":"medium"})") << true << 1e308;
    }
    void widgetsBlendedDuringTheEffectMatchWidgetsDrawnLast()
    {
        QFETCH(QByteArray, background);
        QFETCH(bool, inset);
        QFETCH(double, insetYFraction);
        // The word in the table stands for a whole payload, which is built here with a real
        // picture.
        if (background == "image")
            background = "{\"mode\":\"image\",\"image_data\":\"" +
                         base64Jpeg(QSize(300, 200), QColor(20, 140, 60)) + "\"}";
        // At 1280 x 720 "low" starts at x = 704 and "high" runs from x = 64 to 704, so both cross
        // the person's columns 480 to 799. Widgets are thus blended over person and background
        // alike.
        const QByteArray widgets = R"({"widgets":[
            {"id":"low","kind":"name_card","name":"Ada","enabled":true,"position":{"x":0.55,"y":0.68},"size":{"width":0.43,"height":0.3}},
            {"id":"high","kind":"callout","name":"C","enabled":true,"position":{"x":0.05,"y":0.75},"size":{"width":0.5,"height":0.2}}]})";
        auto surface = platform::SharedSurface::create(640, 360);
        QVERIFY(surface);
        QImage pixels = surface->writableImage();
        pixels.fill(QColor(200, 40, 90));
        QPainter(&pixels).fillRect(100, 50, 300, 200, QColor(30, 200, 240, 128));
        // The surface is painted before this move; from here on both streams share it as const.
        const auto shared = std::make_shared<const platform::SharedSurface>(std::move(*surface));

        QImage frames[2];
        // The first pass uses the stream's own way of blending widgets, the second draws them over
        // the finished frame.
        for (int drawnLast = 0; drawnLast < 2; ++drawnLast) {
            CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
            stream.backgroundCompositor.setPersonSegmenter(std::make_unique<KnownMaskSegmenter>());
            stream.latestCapturedBuffer = cameraPicture();
            stream.applyWidgetConfigJSON(widgets);
            stream.applyBackgroundConfigJSON(background);
            if (inset) {
                // The surface and its position are set under one lock, so they cannot be seen half
                // changed.
                std::lock_guard lock(stream.pipModeLock);
                stream.pipModeSurface = shared;
                stream.pipYFraction = insetYFraction;
            }
            // A composer of its own draws after everything else, as the frame loop used to.
            auto layer = std::make_shared<WidgetLayer>();
            // The composer must be set before the frame is composed. It holds the layer by shared
            // pointer, so the layer lives as long as the composer does.
            if (drawnLast)
                stream.setWidgetComposer([layer](QImage& frame, const std::vector<WidgetInfo>& w) {
                    layer->compose(frame, w, widgetNow().toMSecsSinceEpoch());
                });
            frames[drawnLast] = stream.composeFrame().copy();
        }
        QCOMPARE(frames[0].size(), QSize(1280, 720));
        // Exact equality, with no tolerance for rounding: blending the widgets early may not
        // change a single pixel.
        QVERIFY(frames[0] == frames[1]);
    }

    void noEffectOrNoMaskLeavesTheCameraFrame()
    {
        const QImage camera = cameraPicture();
        LogCapture log;
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        auto segmenter = std::make_unique<KnownMaskSegmenter>(QStringLiteral("no usable model"));
        // Kept to read the call count after the stream has taken ownership.
        KnownMaskSegmenter* failing = segmenter.get();
        stream.backgroundCompositor.setPersonSegmenter(std::move(segmenter));
        stream.latestCapturedBuffer = camera;
        // Mode none: the camera frame itself goes out, the segmenter is not asked.
        stream.applyBackgroundConfigJSON(R"({"mode":"none"})");
        // The same address shows that the frame is passed on without even a copy.
        QCOMPARE(stream.composeFrame().constBits(), camera.constBits());
        QCOMPARE(failing->calls, 0);
        // Segmentation keeps failing: frames without effect, one log line for good.
        stream.applyBackgroundConfigJSON(R"({"mode":"blur"})");
        for (int i = 0; i < 3; ++i)
            QVERIFY(samePixels(stream.composeFrame(), camera, QRect(0, 0, 1280, 720)));
        // The segmenter is asked again for each of the three frames, so a failure does not stop
        // later attempts; only the log line is held to one.
        QCOMPARE(failing->calls, 3);
        QCOMPARE(log.count(QStringLiteral("Vision segmentation failed: no usable model")), 1);
    }
};

QTEST_MAIN(BackgroundCompositorTest)
#include "tst_background_compositor.moc"
