// The shared surface of both services: made once and zero-filled, every frame fitted over black,
// and the picture-in-picture test pattern.
#include "CaptureFrameBuffer.h"

#include <QTest>
#include <cmath>

namespace {

QImage solid(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

bool allZero(const platform::SharedSurface& surface)
{
    // Covers stride times height, so padding at the end of the rows must be zero too.
    const uchar* p = surface.constBits();
    return std::all_of(p, p + surface.stride() * surface.height(), [](uchar b) { return b == 0; });
}

} // namespace

class CaptureFrameBufferTest : public QObject
{
    Q_OBJECT
private slots:
    void allocatesOneZeroFilledSurface()
    {
        PiPFrameBuffer buffer;
        QVERIFY(!buffer.surface());
        buffer.writeFrame(solid(QSize(64, 36), qRgb(255, 0, 0))); // no surface yet: nothing happens
        QVERIFY(buffer.allocate());
        const platform::SharedSurface* surface = buffer.surface();
        QVERIFY(surface);
        QCOMPARE(QSize(surface->width(), surface->height()), QSize(640, 360));
        // 640 pixels of 4 bytes with no padding: 2560.
        QCOMPARE(surface->stride(), qsizetype(2560));
        QVERIFY(allZero(*surface));
        const quint64 id = buffer.surfaceID();
        QVERIFY(id != 0);
        // A second allocate succeeds but must keep the surface and its id, as whoever was given
        // the id would otherwise look at a surface that no longer gets frames.
        QVERIFY(buffer.allocate());
        QCOMPARE(buffer.surface(), surface);
        QCOMPARE(buffer.surfaceID(), id);

        DeskModeFrameBuffer desk;
        QVERIFY(desk.allocate());
        QCOMPARE(QSize(desk.surface()->width(), desk.surface()->height()), QSize(1920, 1080));
        QCOMPARE(desk.surface()->stride(), qsizetype(7680));
    }

    void failedAllocationLeavesNoSurface()
    {
        // Set before the buffer is made and taken away right after the attempt, so that the other
        // tests can allocate. An id of 0 stands for no surface.
        qputenv("KESTRELON_TEST_FAIL_SURFACE_ALLOCATION", "1");
        PiPFrameBuffer buffer;
        QVERIFY(!buffer.allocate());
        qunsetenv("KESTRELON_TEST_FAIL_SURFACE_ALLOCATION");
        QVERIFY(!buffer.surface());
        QCOMPARE(buffer.surfaceID(), quint64(0));
    }

    void framesAreFittedOverBlack_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QRectF>("expected");
        // The scale is the smaller of 640 / width and 360 / height, and the rest is split evenly.
        // For 720 × 1280 it is 360 / 1280 = 0.28125, so the picture is 202.5 wide and starts at
        // (640 - 202.5) / 2 = 218.75. For 1000 × 100 it is 0.64, giving 640 × 64 at y = 148.
        QTest::newRow("720p halves") << QSize(1280, 720) << QRectF(0, 0, 640, 360);
        QTest::newRow("portrait gets bars") << QSize(720, 1280) << QRectF(218.75, 0, 202.5, 360);
        QTest::newRow("small is enlarged") << QSize(320, 180) << QRectF(0, 0, 640, 360);
        QTest::newRow("wide gets bars above and below") << QSize(1000, 100) << QRectF(0, 148, 640, 64);
    }
    void framesAreFittedOverBlack()
    {
        QFETCH(QSize, frame);
        QFETCH(QRectF, expected);
        PiPFrameBuffer buffer;
        QVERIFY(buffer.allocate());
        QCOMPARE(buffer.fittedRect(frame), expected);
        buffer.writeFrame(solid(frame, qRgb(0x20, 0xc0, 0x40)));
        const QImage surface = buffer.surface()->image();
        // Inside the picture its colour, outside opaque black, nothing left transparent.
        QCOMPARE(surface.pixel(expected.center().toPoint()), qRgb(0x20, 0xc0, 0x40));
        // toAlignedRect rounds outwards. The portrait picture covers 218.75 to 421.25, so columns
        // 218 to 421 count as touched, and the outer two are only partly covered. Those may mix
        // with black and are checked for opacity alone; columns 219 to 420 must have the exact
        // colour.
        const QRect inner = expected.toAlignedRect().adjusted(1, 1, -1, -1);
        for (int y = 0; y < 360; y += 7)
            for (int x = 0; x < 640; x += 7) {
                const QRgb p = surface.pixel(x, y);
                QCOMPARE(qAlpha(p), 255);
                if (!expected.toAlignedRect().contains(x, y))
                    QCOMPARE(p, qRgb(0, 0, 0));
                else if (inner.contains(x, y))
                    QCOMPARE(p, qRgb(0x20, 0xc0, 0x40));
            }
    }

    void fullSizeFrameIsCopiedExactly()
    {
        DeskModeFrameBuffer buffer;
        QVERIFY(buffer.allocate());
        QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
        // Neighbouring pixels differ and each channel follows its own rule, so a shift by one
        // pixel, a swapped channel or any smoothing would show up.
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x)
                frame.setPixel(x, y, qRgb(x & 0xff, y & 0xff, (x ^ y) & 0xff));
        buffer.writeFrame(frame);
        QCOMPARE(buffer.surface()->image(), frame);
    }

    void testPatternCyclesItsColours_data()
    {
        QTest::addColumn<double>("phase");
        QTest::addColumn<QRgb>("inner");
        QTest::addColumn<QRgb>("outer");
        // Between 0 and π/2 red replaces blue in both colours: inside red goes from 0 to 128 as
        // blue drops from 255 to 128, outside from 128 to 255 as blue drops from 128 to 0. Green
        // stays at 77 and 153.
        QTest::newRow("0") << 0.0 << qRgb(0, 77, 255) << qRgb(128, 153, 128);
        QTest::newRow("π/2") << M_PI / 2 << qRgb(128, 77, 128) << qRgb(255, 153, 0);
        QTest::newRow("π repeats 0") << M_PI << qRgb(0, 77, 255) << qRgb(128, 153, 128);
    }
    void testPatternCyclesItsColours()
    {
        QFETCH(double, phase);
        QFETCH(QRgb, inner);
        QFETCH(QRgb, outer);
        const auto [c0, c1] = PiPFrameBuffer::testPatternColors(phase);
        QCOMPARE(c0, inner);
        QCOMPARE(c1, outer);
        PiPFrameBuffer buffer;
        QVERIFY(buffer.allocate());
        buffer.renderTestPattern(phase);
        const QImage surface = buffer.surface()->image();
        const QRgb centre = surface.pixel(320, 180);
        // The centre of the 640 × 360 surface is the start of the gradient, so it is nearly the
        // pure inner colour.
        QVERIFY(std::abs(qRed(centre) - qRed(inner)) <= 2 && std::abs(qBlue(centre) - qBlue(inner)) <= 2);
        // The corners lie short of radius 384: close to the outer colour, not at it.
        const QRgb corner = surface.pixel(0, 0);
        // A corner is √(320² + 180²) ≈ 367 pixels from the centre, about 96 % of the radius. An
        // even blend from 77 to 153 gives a green of about 150 there, within the 8 allowed. Green
        // is the channel that does not change with the phase.
        QVERIFY(std::abs(qGreen(corner) - qGreen(outer)) <= 8);
    }
};

QTEST_GUILESS_MAIN(CaptureFrameBufferTest)
#include "tst_capture_frame_buffer.moc"
