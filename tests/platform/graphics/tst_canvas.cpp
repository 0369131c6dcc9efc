/*
 * Draws small shapes, images and text through a canvas, then reads back pixels or recorded
 * operations to pin down its conventions: y grows upward, saves and restores nest, and shadows are
 * offset and blurred. The pixel tests make a bitmap, paint on it through a PainterCanvas and
 * compare single pixels by device row, counted from the top. Several tests on state and transforms
 * use a RecordingCanvas instead, which needs no bitmap. To convert between the two, a y-up value y
 * in a bitmap of height h lies at device y h - y.
 */
#include "graphics/Bitmap.h"
#include "graphics/PainterCanvas.h"
#include "graphics/RecordingCanvas.h"

#include <QTest>

using namespace platform;

// Qt Test runs the private slots as test cases, so a new test has to be declared here to run. Each
// one makes its own bitmap or canvas, so their order does not matter.
class CanvasTest : public QObject
{
    Q_OBJECT
private slots:
    void bitmapIsBgraAt72Dpi();
    void yUpMapsToImageBottom();
    void wrapsFrameMemoryWithoutCopy();
    void imagesDrawUpright();
    void textDrawsUpright();
    void saveRestoreCoversState();
    void unbalancedRestoreIsIgnored();
    void clipLimitsDrawingAndIsRestored();
    void shadowDrawsOffsetCopy();
    void blurredShadowIsSoftAndRepeatsExactly();
    void shadowBlendsAsThePainterDoes();
    void lineCapIsPartOfState();
    void recordingMapsThroughTransform();
};

void CanvasTest::bitmapIsBgraAt72Dpi()
{
    // qRgba packs the colour as 0xff112233, which little-endian memory holds as 33 22 11 ff. The
    // pixel is opaque, so premultiplication cannot change the bytes compared below.
    QImage image = makeBitmap(QSize(2, 1));
    image.setPixel(0, 0, qRgba(0x11, 0x22, 0x33, 0xff));
    const uchar* p = image.constBits();
    QCOMPARE(p[0], uchar(0x33)); // B
    QCOMPARE(p[1], uchar(0x22)); // G
    QCOMPARE(p[2], uchar(0x11)); // R
    QCOMPARE(p[3], uchar(0xff)); // A
    // At 72 DPI one point is one pixel, so sizes given in points need no conversion.
    QCOMPARE(image.logicalDpiY(), 72);
}

void CanvasTest::yUpMapsToImageBottom()
{
    // In a height of 50 the square's y range 0 to 10 becomes device rows 40 to 49. Row 45 must be
    // red, while row 5, which a y-down canvas would have filled, stays transparent.
    QImage image = makeBitmap(QSize(100, 50));
    {
        PainterCanvas canvas(image);
        canvas.setFillColor(Qt::red);
        canvas.fillRect(QRectF(0, 0, 10, 10)); // bottom-left corner in y-up space
    }
    QCOMPARE(QColor(image.pixel(5, 45)), QColor(Qt::red));
    QCOMPARE(qAlpha(image.pixel(5, 5)), 0);
}

void CanvasTest::wrapsFrameMemoryWithoutCopy()
{
    // 8 x 4 pixels of 4 bytes make 128 bytes with a stride of 32, so there is no gap between rows
    // and the last byte is the alpha of the last pixel.
    std::vector<uchar> frame(size_t(8 * 4 * 4), 0);
    QImage wrapped = wrapBitmap(frame.data(), 8, 4, 8 * 4);
    {
        PainterCanvas canvas(wrapped);
        canvas.setFillColor(Qt::white);
        canvas.fillRect(canvas.bounds());
    }
    // Equal pointers show that painting did not make the QImage detach into a copy of its own; the
    // first and last byte then show that the fill reached both ends of the caller's buffer.
    QCOMPARE(wrapped.constBits(), frame.data());
    QCOMPARE(frame[0], uchar(0xff));
    QCOMPARE(frame.back(), uchar(0xff));
}

void CanvasTest::imagesDrawUpright()
{
    QImage source = makeBitmap(QSize(1, 2));
    source.setPixel(0, 0, qRgb(255, 0, 0)); // top row red
    source.setPixel(0, 1, qRgb(0, 0, 255));
    QImage image = makeBitmap(QSize(10, 20));
    {
        PainterCanvas canvas(image);
        // Without smoothing, each source pixel becomes a solid block of 10 rows: red on rows 0 to
        // 9, blue on rows 10 to 19. A vertical flip would swap the two colours checked below.
        canvas.setImageInterpolation(false);
        canvas.drawImage(source, QRectF(0, 0, 10, 20));
    }
    QCOMPARE(QColor(image.pixel(5, 2)), QColor(Qt::red));
    QCOMPARE(QColor(image.pixel(5, 17)), QColor(Qt::blue));
}

void CanvasTest::textDrawsUpright()
{
    // "T" has its bar at the top: inked rows must be denser near the cap height than at the baseline.
    QImage image = makeBitmap(QSize(60, 60));
    {
        PainterCanvas canvas(image);
        canvas.drawTextLine(
            TextLine(QStringLiteral("T"), FontTable::font(QStringLiteral("Helvetica-Bold"), 40), Qt::black),
            QPointF(10, 10));
    }
    int top = -1, bottom = -1;
    // Counts the pixels of a row that are more than half covered, so faint antialiased fringes do
    // not count as ink.
    auto inked = [&](int y) {
        int n = 0;
        for (int x = 0; x < 60; ++x)
            n += qAlpha(image.pixel(x, y)) > 128;
        return n;
    };
    // One pass from the top finds both ends: top keeps the first inked row, bottom is overwritten
    // until the last one. If nothing was drawn, both stay at -1 and the next check fails.
    for (int y = 0; y < 60; ++y)
        if (inked(y) > 0) {
            if (top < 0)
                top = y;
            bottom = y;
        }
    QVERIFY(top >= 0);
    QVERIFY(bottom <= 50 && bottom >= 45); // baseline at device y 50
    // One row in from each end avoids partly covered edge rows. The bar must hold over three times
    // the ink of the stem; an upside-down letter would reverse the two counts.
    QVERIFY(inked(top + 1) > inked(bottom - 1) * 3);
}

void CanvasTest::saveRestoreCoversState()
{
    RecordingCanvas canvas(QSizeF(100, 100));
    // A copy, not a reference, so the changes below cannot alter the state that is compared
    // against.
    const Canvas::GState before = canvas.gState();
    canvas.saveGState();
    canvas.setFillColor(Qt::red);
    canvas.setStrokeColor(Qt::green);
    canvas.setLineWidth(7);
    canvas.setAlpha(0.5);
    canvas.setShadow(QPointF(0, -2), 8, QColor(0, 0, 0, 100));
    canvas.setImageInterpolation(false);
    canvas.translate(10, 20);
    canvas.rotate(0.3);
    canvas.clipToRect(QRectF(0, 0, 5, 5));
    // Shows that the comparison notices a change at all; otherwise the equality after the restore
    // would prove nothing. The line cap is not set here and has a test of its own.
    QVERIFY(!(canvas.gState() == before));
    QCOMPARE(canvas.gStateDepth(), 1);
    canvas.restoreGState();
    QVERIFY(canvas.gState() == before);
    QCOMPARE(canvas.gStateDepth(), 0);
}

void CanvasTest::unbalancedRestoreIsIgnored()
{
    RecordingCanvas canvas;
    canvas.setFillColor(Qt::red);
    // With nothing saved, the restore must neither reset the red fill nor take the depth below
    // zero.
    canvas.restoreGState();
    QCOMPARE(canvas.gState().fillColor, QColor(Qt::red));
    QCOMPARE(canvas.gStateDepth(), 0);
}

void CanvasTest::clipLimitsDrawingAndIsRestored()
{
    QImage image = makeBitmap(QSize(20, 20));
    {
        PainterCanvas canvas(image);
        canvas.saveGState();
        canvas.clipToRect(QRectF(0, 0, 10, 20)); // left half
        canvas.setFillColor(Qt::red);
        canvas.fillRect(canvas.bounds());
        canvas.restoreGState();
        // The blue square covers x 15 to 20 and device rows 15 to 19, wholly outside the clip, so
        // it only appears if the restore also brought back the unclipped state.
        canvas.setFillColor(Qt::blue);
        canvas.fillRect(QRectF(15, 0, 5, 5)); // bottom-right, outside the old clip
    }
    QCOMPARE(QColor(image.pixel(5, 10)), QColor(Qt::red));
    QCOMPARE(qAlpha(image.pixel(12, 5)), 0);
    QCOMPARE(QColor(image.pixel(17, 17)), QColor(Qt::blue));
}

void CanvasTest::shadowDrawsOffsetCopy()
{
    QImage image = makeBitmap(QSize(40, 40));
    {
        PainterCanvas canvas(image);
        // The offset is in y-up space, so -10 moves the shadow down: from device rows 10 to 19 to
        // rows 20 to 29. With a blur of 0 it has hard edges, and row 35 stays empty.
        canvas.setShadow(QPointF(0, -10), 0, Qt::black);
        canvas.setFillColor(Qt::white);
        canvas.fillRect(QRectF(10, 20, 10, 10)); // device rows 10..19; shadow 10 lower
    }
    QCOMPARE(QColor(image.pixel(15, 15)), QColor(Qt::white));
    QCOMPARE(QColor(image.pixel(15, 25)), QColor(Qt::black));
    QCOMPARE(qAlpha(image.pixel(15, 35)), 0);
}

void CanvasTest::recordingMapsThroughTransform()
{
    RecordingCanvas canvas(QSizeF(200, 100));
    canvas.saveGState();
    canvas.translate(50, 10);
    canvas.setFillColor(Qt::red);
    canvas.fillRoundedRect(QRectF(0, 0, 20, 10), 4);
    canvas.drawTextLine(
        TextLine(QStringLiteral("Hi"), FontTable::font(QStringLiteral("Helvetica"), 12), Qt::white),
        QPointF(1, 2));
    canvas.restoreGState();
    // Only the two drawing calls are recorded; saving, translating, setting a colour and restoring
    // add no entry.
    QCOMPARE(canvas.ops().size(), size_t(2));
    // Recorded geometry has the transform applied but stays y-up: the origin moves to (50, 10),
    // and the text baseline (1, 2) becomes (51, 12).
    QCOMPARE(canvas.ops()[0].rect, QRectF(50, 10, 20, 10));
    QCOMPARE(canvas.ops()[0].color, QColor(Qt::red));
    QCOMPARE(canvas.ops()[0].depth, 1);
    const auto& text = canvas.ops()[1];
    QCOMPARE(text.text, QStringLiteral("Hi"));
    QCOMPARE(text.baseline, QPointF(51, 12));
    QCOMPARE(text.fontName, QStringLiteral("Helvetica"));
    QCOMPARE(text.fontSize, 12.0);
}

void CanvasTest::blurredShadowIsSoftAndRepeatsExactly()
{
    const auto draw = [](QColor fill, QPointF at) {
        QImage image = makeBitmap(QSize(120, 80));
        PainterCanvas canvas(image);
        canvas.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
        canvas.setFillColor(fill);
        canvas.fillRoundedRect(QRectF(at, QSizeF(60, 30)), 6);
        return image;
    };
    const QImage first = draw(Qt::white, QPointF(30, 30)); // card on device rows 20..49
    // The shadow fades out below the card: some coverage just under it, none far away.
    const int near = qAlpha(first.pixel(60, 52)), far = qAlpha(first.pixel(60, 70));
    // The shadow without blur would end at row 51, so row 52 is reached by the blur alone. It
    // cannot exceed the shadow's own opacity, 0.45 * 255 = 114.75.
    QVERIFY2(near > 10 && near < 0.45 * 255 + 1, qPrintable(QString::number(near)));
    QCOMPARE(far, 0);
    // Drawn again (possibly from a reused layer), the pixels are the same.
    QCOMPARE(draw(Qt::white, QPointF(30, 30)), first);
    // A half-transparent fill casts a lighter shadow; a moved card moves its shadow.
    QVERIFY(qAlpha(draw(QColor(255, 255, 255, 128), QPointF(30, 30)).pixel(60, 52)) < near);
    // The card moves 10 to the right, so the column compared moves from 60 to 70.
    const QImage moved = draw(Qt::white, QPointF(40, 30));
    QCOMPARE(moved.pixel(70, 52), first.pixel(60, 52));
}

void CanvasTest::shadowBlendsAsThePainterDoes()
{
    // The shadow layer is blended without the painter where it can be; with a clip the painter
    // blends it. Over a half-transparent background, and with the shadow running off the edges,
    // both give the same bytes.
    const auto draw = [](bool clipped, QPointF at) {
        QImage image = makeBitmap(QSize(96, 64));
        image.fill(qPremultiply(qRgba(40, 90, 160, 150)));
        PainterCanvas canvas(image);
        if (clipped)
            canvas.clipToRect(QRectF(0, 0, 96, 64));
        canvas.setShadow(QPointF(3, -4), 10, QColor::fromRgbF(0.1f, 0, 0.2f, 0.6f));
        canvas.setFillColor(QColor(250, 240, 200, 220));
        canvas.fillRoundedRect(QRectF(at, QSizeF(50, 26)), 8);
        return image;
    };
    // The first position lies inside the bitmap, the second runs off the left and top edges, the
    // third off the right and bottom.
    for (const QPointF at : {QPointF(20, 18), QPointF(-12, 44), QPointF(60, -6)}) {
        const QImage own = draw(false, at);
        QCOMPARE(own, draw(true, at));
        // One pixel of movement must show, which proves that the equality above compares pictures
        // with real differences in them.
        QVERIFY(own != draw(false, at + QPointF(1, 0)));
    }
}

void CanvasTest::lineCapIsPartOfState()
{
    QImage image = makeBitmap(QSize(40, 20));
    {
        PainterCanvas canvas(image);
        canvas.setStrokeColor(Qt::white);
        canvas.setLineWidth(6);
        canvas.saveGState();
        canvas.setLineCap(LineCap::Round);
        // The stroke is 6 wide, so its round cap has a radius of 3 and reaches back from x 10 to x
        // 7, covering pixel 8. The butt cap ends at x 10.
        canvas.strokeLine(QPointF(10, 15), QPointF(30, 15)); // device row 5
        canvas.restoreGState();
        QCOMPARE(canvas.gState().lineCap, LineCap::Butt);
        canvas.strokeLine(QPointF(10, 5), QPointF(30, 5)); // device row 15
    }
    QVERIFY(qAlpha(image.pixel(8, 5)) > 0);  // the round cap reaches past the end point
    QCOMPARE(qAlpha(image.pixel(8, 15)), 0); // the butt cap stops there
}

QTEST_MAIN(CanvasTest)
#include "tst_canvas.moc"
