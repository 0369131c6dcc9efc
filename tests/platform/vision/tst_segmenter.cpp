#include "vision/MaskOverlay.h"
#include "vision/SelfieSegmenter.h"

#include <QPainter>
#include <QtTest>

using namespace platform;
Q_DECLARE_METATYPE(platform::SegmentationQuality)

namespace {

const QString kPortrait = QStringLiteral(KESTRELON_FIXTURES "/person-portrait.png");

struct Region
{
    const char* name;
    QRect rect;
};

// Rough hand-drawn regions of the 512x512 portrait.
const Region kPerson[] = {
    {"face", QRect(190, 85, 75, 75)},
    {"hair", QRect(175, 30, 100, 30)},
    {"suit", QRect(60, 310, 210, 130)},
};
const Region kBackground[] = {
    {"flag", QRect(0, 0, 70, 170)},
    {"wall left of the head", QRect(95, 0, 50, 110)},
    {"wall right of the head", QRect(310, 0, 40, 130)},
    {"shuttle", QRect(380, 40, 70, 190)},
};

// Share of the region's pixels above (person) or at most (background) half.
double share(const QImage& mask, const QRect& rect, bool above)
{
    int hits = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        const uchar* line = mask.constScanLine(y);
        for (int x = rect.left(); x <= rect.right(); ++x)
            hits += (line[x] > 127) == above;
    }
    return double(hits) / double(rect.width() * rect.height());
}

} // namespace

class TestSegmenter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void portraitMaskCoversThePerson_data();
    void portraitMaskCoversThePerson();
    void maskHasTheFrameSize_data();
    void maskHasTheFrameSize();
    void qualityPicksTheModel_data();
    void qualityPicksTheModel();
    void lateInferenceReusesTheLastMask();
    void emptyFrameIsAnError();
    void modelInputAveragesItsSamples_data();
    void modelInputAveragesItsSamples();
    void rowsHandedOverGiveTheSameMask();
    void probabilitiesBecomeMaskBytes();
};

void TestSegmenter::initTestCase()
{
    if (QImage(kPortrait).isNull())
        QFAIL(qPrintable(QStringLiteral("cannot read %1").arg(kPortrait)));
    SelfieSegmenter probe({SegmentationQuality::Balanced, {}, std::chrono::milliseconds(-1)});
    if (!probe.errorString().isEmpty())
        QFAIL(qPrintable(probe.errorString() +
                         QStringLiteral(" (run scripts/install-deps and configure again)")));
}

void TestSegmenter::portraitMaskCoversThePerson_data()
{
    QTest::addColumn<SegmentationQuality>("quality");
    QTest::newRow("balanced") << SegmentationQuality::Balanced;
    QTest::newRow("accurate") << SegmentationQuality::Accurate;
}

void TestSegmenter::portraitMaskCoversThePerson()
{
    QFETCH(SegmentationQuality, quality);
    const QImage picture(kPortrait);
    QVERIFY(!picture.isNull());
    SelfieSegmenter segmenter({quality, {}, std::chrono::milliseconds(-1)});
    QVERIFY2(segmenter.errorString().isEmpty(), qPrintable(segmenter.errorString()));
    QString error;
    const std::optional<QImage> mask = segmenter.personMask(picture, &error);
    QVERIFY2(mask, qPrintable(error));
    QCOMPARE(mask->size(), picture.size());
    QCOMPARE(mask->format(), QImage::Format_Grayscale8);

    const QString out =
        QStringLiteral(KESTRELON_TEST_OUTPUT "/portrait-mask-%1.png").arg(QTest::currentDataTag());
    QVERIFY(drawMaskOverlay(picture, *mask).save(out));
    qInfo("mask drawn over the picture: %s", qPrintable(out));

    for (const Region& r : kPerson) {
        const double s = share(*mask, r.rect, true);
        QVERIFY2(s >= 0.9,
                 qPrintable(QStringLiteral("%1: %2 of it is person").arg(QLatin1String(r.name)).arg(s)));
    }
    for (const Region& r : kBackground) {
        const double s = share(*mask, r.rect, false);
        QVERIFY2(s >= 0.9,
                 qPrintable(QStringLiteral("%1: %2 of it is background").arg(QLatin1String(r.name)).arg(s)));
    }
    // Soft edges: the boundary has values between the two sides.
    int between = 0;
    for (int y = 0; y < mask->height(); ++y)
        for (int x = 0; x < mask->width(); ++x)
            between += mask->constScanLine(y)[x] > 20 && mask->constScanLine(y)[x] < 235;
    QVERIFY(between > 0);
}

void TestSegmenter::maskHasTheFrameSize_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("format");
    QTest::newRow("1080p BGRA") << QSize(1920, 1080) << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("odd size RGB888") << QSize(101, 77) << int(QImage::Format_RGB888);
    QTest::newRow("one pixel") << QSize(1, 1) << int(QImage::Format_RGB32);
    QTest::newRow("tall") << QSize(90, 1600) << int(QImage::Format_ARGB32);
}

void TestSegmenter::maskHasTheFrameSize()
{
    QFETCH(QSize, size);
    QFETCH(int, format);
    QImage frame = QImage(kPortrait).scaled(size).convertToFormat(QImage::Format(format));
    SelfieSegmenter segmenter({SegmentationQuality::Balanced, {}, std::chrono::milliseconds(-1)});
    const auto mask = segmenter.personMask(frame);
    QVERIFY(mask);
    QCOMPARE(mask->size(), size);
}

void TestSegmenter::qualityPicksTheModel_data()
{
    // Which model file each level and frame shape needs: only that one is in the folder.
    QTest::addColumn<SegmentationQuality>("quality");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QSize>("frame");
    QTest::newRow("fast, square frame")
        << SegmentationQuality::Fast << SelfieSegmenter::kLandscapeModel << QSize(300, 300);
    QTest::newRow("balanced, 16:9") << SegmentationQuality::Balanced << SelfieSegmenter::kLandscapeModel
                                    << QSize(320, 180);
    QTest::newRow("balanced, 4:3") << SegmentationQuality::Balanced << SelfieSegmenter::kSquareModel
                                   << QSize(320, 240);
    QTest::newRow("accurate, 16:9") << SegmentationQuality::Accurate << SelfieSegmenter::kSquareModel
                                    << QSize(320, 180);
}

void TestSegmenter::qualityPicksTheModel()
{
    QFETCH(SegmentationQuality, quality);
    QFETCH(QString, model);
    QFETCH(QSize, frame);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString models = QStringLiteral(KESTRELON_STAGE_MODELS);
    for (const char* name : {SelfieSegmenter::kSquareModel, SelfieSegmenter::kLandscapeModel}) {
        // The other model is there but malformed, so running it would fail.
        const QString target = dir.filePath(QLatin1String(name));
        if (model == QLatin1String(name)) {
            QVERIFY(QFile::copy(models + QLatin1Char('/') + QLatin1String(name), target));
        } else {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a model");
        }
    }
    // Balanced needs both models; point its other one at a good copy to see which one runs.
    SelfieSegmenter segmenter({quality, dir.path(), std::chrono::milliseconds(-1)});
    if (quality == SegmentationQuality::Balanced) {
        QVERIFY(segmenter.errorString().contains(QStringLiteral("malformed")));
        return;
    }
    QVERIFY2(segmenter.errorString().isEmpty(), qPrintable(segmenter.errorString()));
    QImage picture = QImage(kPortrait).scaled(frame);
    QVERIFY(segmenter.personMask(picture));
}

void TestSegmenter::lateInferenceReusesTheLastMask()
{
    // Frames never wait: the first frame has no mask yet; the next one gets the mask of the
    // frame whose inference finished, scaled to its own size.
    const QImage person(kPortrait);
    QImage empty(256, 256, QImage::Format_RGB32);
    empty.fill(Qt::white);
    const QRect face(95, 42, 37, 37); // the face region at half size
    SelfieSegmenter segmenter({SegmentationQuality::Accurate, {}, std::chrono::milliseconds(0)});
    QString error;
    QVERIFY(!segmenter.personMask(person, &error));
    QVERIFY(error.isEmpty());
    segmenter.waitUntilIdle();

    const auto reused = segmenter.personMask(empty, &error);
    QVERIFY(reused);
    QCOMPARE(reused->size(), empty.size());
    QVERIFY2(share(*reused, face, true) > 0.9, "the reused mask is the person's, not the empty frame's");
    segmenter.waitUntilIdle();

    // Once the empty frame's own inference has finished, its mask has no face.
    const auto own = segmenter.personMask(empty, &error);
    QVERIFY(own);
    QVERIFY(share(*own, face, false) > 0.9);
}

void TestSegmenter::emptyFrameIsAnError()
{
    SelfieSegmenter segmenter({SegmentationQuality::Fast, {}, std::chrono::milliseconds(-1)});
    QString error;
    QVERIFY(!segmenter.personMask(QImage(), &error));
    QCOMPARE(error, QStringLiteral("the frame is empty"));
}

void TestSegmenter::modelInputAveragesItsSamples_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("input");
    QTest::newRow("1080p into the landscape model") << QSize(1920, 1080) << QSize(256, 144);
    QTest::newRow("720p into the landscape model") << QSize(1280, 720) << QSize(256, 144);
    QTest::newRow("odd width, four columns a pixel") << QSize(1001, 577) << QSize(247, 143);
    QTest::newRow("fewer samples than four") << QSize(500, 300) << QSize(256, 256);
    QTest::newRow("frame smaller than the input") << QSize(200, 100) << QSize(256, 144);
}

void TestSegmenter::modelInputAveragesItsSamples()
{
    // Each input pixel is the mean of up to 4 x 4 frame pixels spread evenly over its area, RGB
    // in 0 ... 1, whatever path computes it.
    QFETCH(QSize, frame);
    QFETCH(QSize, input);
    QImage picture(frame, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < frame.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < frame.width(); ++x)
            line[x] = qRgb((x * 7 + y * 3) % 256, (x * x + y) % 256, (x ^ y) % 256);
    }
    std::vector<float> rgb(size_t(input.width()) * input.height() * 3, -1.0f);
    frameToModelInput(picture, rgb.data(), input.width(), input.height());
    // The same input from every row of the frame handed over top to bottom, as the blur reads them.
    std::vector<float> fromRows(rgb.size(), -1.0f);
    ModelInputBuilder builder;
    builder.reset(frame.width(), frame.height(), input.width(), input.height(), fromRows.data());
    for (int y = 0; y < frame.height(); ++y) {
        QVERIFY(!builder.complete());
        builder.addRow(y, picture.constScanLine(y));
    }
    QVERIFY(builder.complete());
    QVERIFY(fromRows == rgb);
    const int sx = std::clamp(frame.width() / input.width(), 1, 4);
    const int sy = std::clamp(frame.height() / input.height(), 1, 4);
    for (int y = 0; y < input.height(); ++y)
        for (int x = 0; x < input.width(); ++x) {
            int sum[3] = {0, 0, 0};
            for (int j = 0; j < sy; ++j)
                for (int i = 0; i < sx; ++i) {
                    const int fx = std::min(int((x + (i + 0.5) / sx) * frame.width() / input.width()),
                                            frame.width() - 1);
                    const int fy = std::min(int((y + (j + 0.5) / sy) * frame.height() / input.height()),
                                            frame.height() - 1);
                    const QRgb p = picture.pixel(fx, fy);
                    sum[0] += qRed(p);
                    sum[1] += qGreen(p);
                    sum[2] += qBlue(p);
                }
            for (int c = 0; c < 3; ++c) {
                const float expected = float(sum[c]) / (255.0f * float(sx * sy));
                const float actual = rgb[(size_t(y) * input.width() + x) * 3 + size_t(c)];
                if (std::abs(actual - expected) > 1e-6f)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 channel %3: %4, expected %5")
                                         .arg(x)
                                         .arg(y)
                                         .arg(c)
                                         .arg(actual)
                                         .arg(expected)));
            }
        }
}

void TestSegmenter::rowsHandedOverGiveTheSameMask()
{
    // The frame loop hands the segmenter the rows its blur reads: the mask must be the one the
    // segmenter makes reading the frame itself. Rows count for the next frame of their size only,
    // also when they come while an inference runs.
    const QImage portrait = QImage(kPortrait).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage frame = portrait.scaled(1280, 720);
    const QImage mirrored = frame.mirrored(true, false);
    const QImage other = portrait.scaled(640, 360);
    SelfieSegmenter reading({SegmentationQuality::Fast, {}, std::chrono::milliseconds(-1)});
    const std::optional<QImage> expected = reading.personMaskAtWorkingSize(frame);
    const std::optional<QImage> expectedMirrored = reading.personMaskAtWorkingSize(mirrored);
    const std::optional<QImage> expectedOther = reading.personMaskAtWorkingSize(other);
    QVERIFY(expected && expectedMirrored && expectedOther);
    QVERIFY(*expected != *expectedMirrored);

    const auto handOver = [](SelfieSegmenter& segmenter, const QImage& image) {
        if (!segmenter.beginFrameRows(image.size()))
            return false;
        for (int y = 0; y < image.height(); ++y)
            segmenter.frameRow(y, image.constScanLine(y));
        return true;
    };
    SelfieSegmenter handed({SegmentationQuality::Fast, {}, std::chrono::milliseconds(-1)});
    QVERIFY(handOver(handed, frame));
    QCOMPARE(handed.personMaskAtWorkingSize(frame), expected);
    QCOMPARE(handed.personMaskAtWorkingSize(mirrored), expectedMirrored); // nothing handed over
    QVERIFY(handOver(handed, other));
    QCOMPARE(handed.personMaskAtWorkingSize(frame), expected); // rows of another size
    QVERIFY(handOver(handed, other));
    QCOMPARE(handed.personMaskAtWorkingSize(other), expectedOther);

    // Rows handed over while the worker still runs the inference of another frame.
    SelfieSegmenter late({SegmentationQuality::Fast, {}, std::chrono::milliseconds(0)});
    late.personMaskAtWorkingSize(mirrored);
    QVERIFY(handOver(late, frame));
    late.waitUntilIdle();
    late.personMaskAtWorkingSize(frame); // starts the inference of the rows
    late.waitUntilIdle();
    QCOMPARE(late.personMaskAtWorkingSize(frame), expected);
}

QTEST_GUILESS_MAIN(TestSegmenter)
void TestSegmenter::probabilitiesBecomeMaskBytes()
{
    // Rounded to the nearest byte, clamped, and a NaN from a broken model is background; a row
    // longer than one vector step with a remainder.
    const std::vector<std::pair<float, int>> cases = {
        {0.0f, 0},          {1.0f, 255},  {0.5f, 128}, {0.498f, 127},
        {1.0f / 255.0f, 1}, {-3.0f, 0},   {7.0f, 255}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {-0.0f, 0},         {0.999f, 255}};
    const int width = 37;
    std::vector<float> probabilities(size_t(width) * 2);
    for (size_t i = 0; i < probabilities.size(); ++i)
        probabilities[i] = cases[i % cases.size()].first;
    const QImage mask = probabilitiesToSmallMask(probabilities.data(), width, 2);
    QCOMPARE(mask.size(), QSize(width, 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < width; ++x) {
            const auto& [p, expected] = cases[size_t(y * width + x) % cases.size()];
            if (mask.constScanLine(y)[x] != expected)
                QFAIL(qPrintable(QStringLiteral("%1 became %2, expected %3")
                                     .arg(p)
                                     .arg(mask.constScanLine(y)[x])
                                     .arg(expected)));
        }
}

#include "tst_segmenter.moc"
