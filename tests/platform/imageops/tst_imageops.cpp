/*
 * Checks pixel operations on raw 32-bit images: reduction, scaling, blending through a mask, blur,
 * source-over and drawing into a rectangle or circle. Tests build a Frame and often a Mask, pass
 * views of them to ImageOps, and compare the result with hand-computed values, with a slow
 * reference formula, or with another route to the same picture. Frames have gaps of guard bytes
 * between rows, so that a write past the end of a row can be noticed. Pixels are premultiplied and
 * lie in memory as B, G, R, A. Random-looking content comes from fixed seeds, so a failure
 * repeats.
 */
#include "imageops/ImageOps.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace platform;

namespace {

// Fills pixels as well as gaps when a Frame is made, so an output pixel that was not written shows
// this value too.
constexpr uchar Guard = 0xAB;

// Pixels in memory we own, with a wider stride than needed and a guard pattern in the gap, like
// a frame mapped from shared memory.
struct Frame
{
    int width = 0;
    int height = 0;
    // In bytes, not pixels. It has to stay declared before bytes, whose size is computed from it,
    // because members are initialised in the order of declaration.
    qsizetype stride = 0;
    std::vector<uchar> bytes;

    // Four pixels with the default gap give a stride of 4 * 4 + 12 = 28. At least one byte is
    // allocated, so even an empty frame has a pointer to hand to a view.
    Frame(int w, int h, int extraBytes = 12)
        : width(w), height(h), stride(qsizetype(w) * 4 + extraBytes),
          bytes(size_t(std::max<qsizetype>(stride * h, 1)), Guard)
    {
    }

    // The views point into bytes without owning it, so they must not outlive the frame or a change
    // of its size.
    ImageView view() { return ImageView(bytes.data(), width, height, stride); }
    ConstImageView cview() const { return ConstImageView(bytes.data(), width, height, stride); }
    // Coordinates are not range-checked, and an x beyond the width lands in the gap. Row 0 is the
    // top row.
    uchar* px(int x, int y) { return bytes.data() + y * stride + x * 4; }
    const uchar* px(int x, int y) const { return bytes.data() + y * stride + x * 4; }
    int channel(int x, int y, int c) const { return px(x, y)[c]; }
    // The arguments come in memory order, blue first, and are stored as given: a caller with a
    // translucent pixel has to premultiply it.
    void set(int x, int y, int b, int g, int r, int a)
    {
        uchar* p = px(x, y);
        p[0] = uchar(b);
        p[1] = uchar(g);
        p[2] = uchar(r);
        p[3] = uchar(a);
    }
    void setGray(int x, int y, int v) { set(x, y, v, v, v, 255); }
    void fillGray(int v)
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                setGray(x, y, v);
    }
    // Looks at the bytes from width * 4 up to the stride, in each row including the last. A frame
    // made with no extra bytes has no gap, so the answer is then always true.
    bool guardsIntact() const
    {
        for (int y = 0; y < height; ++y)
            for (qsizetype i = qsizetype(width) * 4; i < stride; ++i)
                if (bytes[size_t(y * stride + i)] != Guard)
                    return false;
        return true;
    }
};

// One byte per pixel with no gap between rows. In the blends 255 selects the first picture, the
// person, and 0 the second, the background.
struct Mask
{
    int width, height;
    std::vector<uchar> bytes;
    Mask(int w, int h, uchar v) : width(w), height(h), bytes(size_t(w) * h, v) {}
    ConstMaskView view() const { return ConstMaskView(bytes.data(), width, height, width); }
};

Frame grayRow(const QList<int>& values)
{
    Frame f(int(values.size()), 1);
    for (int x = 0; x < values.size(); ++x)
        f.setGray(x, 0, values[x]);
    return f;
}

// Reads only the first channel, which is enough for gray pixels, where blue, green and red are
// equal.
QList<int> blueRow(const Frame& f, int y = 0)
{
    QList<int> out;
    for (int x = 0; x < f.width; ++x)
        out << f.channel(x, y, 0);
    return out;
}

// Distance over which a dark-to-light step climbs from 10 % to 90 %.
double riseWidth(const Frame& f, int y)
{
    // Finds the first pair of neighbouring columns that straddles the level and interpolates
    // between them. From 0 at column 9 to 255 at column 10, the level 25.5 lies at 9.1. Since a is
    // below the level and b is not, b - a cannot be zero. A row that does not reach the level
    // gives -1.
    auto crossing = [&](double level) {
        for (int x = 1; x < f.width; ++x) {
            const double a = f.channel(x - 1, y, 0), b = f.channel(x, y, 0);
            if (a < level && b >= level)
                return x - 1 + (level - a) / (b - a);
        }
        return -1.0;
    };
    return crossing(0.9 * 255) - crossing(0.1 * 255);
}

// Premultiplied source-over of one channel as the raster painter rounds it.
uchar plainSourceOver(uchar s, uchar alpha, uchar d)
{
    // Divides by 255 with rounding, using shifts only. For s 128, alpha 128 and d 255, t is 32385
    // and the shifted sum gives 127, so the result is 255. A colour above its alpha can pass 255,
    // and the cast then wraps: s 40 with alpha 0 over 230 gives 14.
    const uint32_t t = uint32_t(d) * (255u - alpha);
    return uchar(s + ((t + (t >> 8) + 128) >> 8));
}

// A premultiplied pixel with its colour at most its alpha.
void premultiplied(uchar* p, uint32_t seed, int alpha)
{
    // Each channel takes another byte of the seed, and the remainder by alpha + 1 keeps it between
    // 0 and alpha.
    for (int c = 0; c < 3; ++c)
        p[c] = uchar(alpha == 0 ? 0 : (seed >> (8 * c)) % (alpha + 1));
    p[3] = uchar(alpha);
}

// Destination pixels below count plus eight guard pixels after them.
std::vector<uchar> destinationRow(int count)
{
    // The extra eight pixels keep the guard value, so comparing whole vectors also catches code
    // that processes a full group beyond the count.
    std::vector<uchar> dst(size_t(count + 8) * 4, Guard);
    // The alpha runs 17, 70, 123 and so on, modulo 256, so neighbouring pixels differ and a mix-up
    // between them shows.
    for (int x = 0; x < count; ++x)
        premultiplied(dst.data() + x * 4, uint32_t(x) * 2654435761u, (x * 53 + 17) % 256);
    return dst;
}

} // namespace

// The _data slots supply rows for the slot that follows them. Most tests make their own ImageOps,
// and one deliberately shares an instance between sizes.
class ImageOpsTest : public QObject
{
    Q_OBJECT
private slots:
    void downscaleAveragesBlocks_data()
    {
        QTest::addColumn<QList<int>>("row");
        QTest::addColumn<int>("factor");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("2x1 blocks") << QList<int>{10, 20, 30, 50} << 2 << QList<int>{15, 40};
        // The last block is filled up by repeating the edge pixel: (30 + 30) / 2 = 30. Treating
        // the missing pixel as black would give 15.
        QTest::newRow("last block repeats the edge") << QList<int>{10, 20, 30} << 2 << QList<int>{15, 30};
        QTest::newRow("factor 1 is a copy") << QList<int>{7, 200, 3} << 1 << QList<int>{7, 200, 3};
        QTest::newRow("half rounds up") << QList<int>{0, 1} << 2 << QList<int>{1};
        QTest::newRow("factor 3") << QList<int>{0, 3, 6, 90, 90, 93, 255} << 3 << QList<int>{3, 91, 255};
        // One block covers everything: 40 once and 80 four times make 360, and 360 / 5 = 72.
        QTest::newRow("factor wider than the image") << QList<int>{40, 80} << 5 << QList<int>{72};
        // Here 100 counts once and 200 nineteen times: 3900 / 20 = 195.
        QTest::newRow("factor above 16") << QList<int>{100, 200} << 20 << QList<int>{195};
    }
    void downscaleAveragesBlocks()
    {
        QFETCH(QList<int>, row);
        QFETCH(int, factor);
        QFETCH(QList<int>, expected);
        const Frame src = grayRow(row);
        // The reduced size is rounded up, so a partial block still gets a pixel: 7 pixels at
        // factor 3 give 3. The output must have exactly this size or the call is refused.
        const QSize size = ImageOps::downscaledSize(QSize(src.width, 1), factor);
        QCOMPARE(size, QSize(int(expected.size()), 1));
        Frame dst(size.width(), 1);
        ImageOps ops;
        QVERIFY(ops.downscaleArea(src.cview(), factor, dst.view()));
        QCOMPARE(blueRow(dst), expected);
        QCOMPARE(dst.channel(0, 0, 3), 255);
        QVERIFY(dst.guardsIntact());
    }

    void downscaleAveragesRowsToo()
    {
        // 4x4 with a distinct value per 2x2 block after averaging; 5 rows so the last block
        // repeats the bottom row.
        Frame src(4, 5);
        const int values[5][4] = {
            {0, 4, 100, 100}, {8, 12, 100, 104}, {50, 50, 255, 255}, {50, 51, 255, 255}, {10, 20, 0, 0}};
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x)
                src.setGray(x, y, values[y][x]);
        // Five rows at factor 2 need three output rows, the last of them made from row 4 alone.
        Frame dst(2, 3);
        ImageOps ops;
        QVERIFY(ops.downscaleArea(src.cview(), 2, dst.view()));
        QCOMPARE(dst.channel(0, 0, 0), 6);   // (0 + 4 + 8 + 12) / 4
        QCOMPARE(dst.channel(1, 0, 0), 101); // (100 + 100 + 100 + 104) / 4
        QCOMPARE(dst.channel(0, 1, 0), 50);  // 50.25
        QCOMPARE(dst.channel(1, 1, 0), 255);
        QCOMPARE(dst.channel(0, 2, 0), 15); // bottom row twice: (10 + 20) * 2 / 4
        QCOMPARE(dst.channel(1, 2, 0), 0);
    }

    void rejectsMismatchedAndEmptyViews()
    {
        ImageOps ops;
        // Frames b and small differ from a in size, so each call below breaks just the one
        // precondition it is meant to test.
        Frame a(4, 4), b(3, 4), small(2, 2);
        Mask mask(4, 4, 255);
        const ImageView empty;
        QVERIFY(!ops.downscaleArea(a.cview(), 2, b.view()));
        // The size of small would be right for factor 2, so only the zero factor can be the reason
        // for the refusal.
        QVERIFY(!ops.downscaleArea(a.cview(), 0, small.view()));
        QVERIFY(!ops.blur(a.cview(), 10, b.view()));
        QVERIFY(!ops.blur(empty, 10, a.view()));
        QVERIFY(!ops.blur(a.cview(), 10, empty));
        QVERIFY(!ops.blendWithMask(a.cview(), b.cview(), mask.view(), a.view()));
        QVERIFY(!ops.blendWithMask(a.cview(), a.cview(), ConstMaskView(), a.view()));
        // The pointer is valid but the width is zero: the dimensions have to be checked, not just
        // the pointer.
        QVERIFY(!ops.blurBehind(a.cview(), ConstMaskView(mask.bytes.data(), 0, 4, 0), 10, a.view()));
        QVERIFY(!ops.scale(empty, a.view()));
        // An empty source rectangle has nothing to sample and is refused, whereas a target outside
        // the frame counts as success in another test.
        QVERIFY(!ops.drawScaled(a.cview(), QRectF(), a.view(), QRectF(0, 0, 4, 4)));
        QVERIFY(!ImageOps::copy(a.cview(), b.view()));
        // A stride narrower than a row is not a valid picture.
        QVERIFY(ImageView(a.bytes.data(), 4, 4, 8).isEmpty());
        // These two return nothing, so the test is simply that they come back without writing
        // through the empty view.
        ImageOps::fill(empty, qRgb(1, 2, 3));
        ImageOps::fillRadialGradient(empty, QPointF(), 1, 2, 0, 0);
    }

    void viewsOfQImagesCheckTheFormat()
    {
        // RGB32 has the same pixel size but leaves its fourth byte undefined as alpha, so a view
        // of it has to come out empty rather than be read as premultiplied.
        QImage rgb(4, 4, QImage::Format_RGB32);
        QImage premultiplied(4, 4, QImage::Format_ARGB32_Premultiplied);
        QImage gray(4, 4, QImage::Format_Grayscale8);
        QVERIFY(ImageView::of(rgb).isEmpty());
        QVERIFY(ConstImageView::of(rgb).isEmpty());
        QVERIFY(!ImageView::of(premultiplied).isEmpty());
        // The stride has to come from QImage, which may pad its rows, and not from the width.
        QCOMPARE(ConstImageView::of(premultiplied).stride, premultiplied.bytesPerLine());
        QVERIFY(!ConstMaskView::of(gray).isEmpty());
        QVERIFY(ConstMaskView::of(premultiplied).isEmpty());
        QImage null;
        QVERIFY(ImageView::of(null).isEmpty());

        // Byte order is B, G, R, A, as QImage stores a QRgb on little-endian machines.
        ImageOps::fill(ImageView::of(premultiplied), qRgba(0x11, 0x22, 0x33, 0xff));
        const uchar* p = premultiplied.constBits();
        QCOMPARE(int(p[0]), 0x33);
        QCOMPARE(int(p[2]), 0x11);
    }

    void scaleResamplesBilinearly_data()
    {
        QTest::addColumn<QList<int>>("row");
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("same size") << QList<int>{5, 100, 250} << 3 << QList<int>{5, 100, 250};
        // Pixel centres are mapped, not corners: output x samples the source at (x + 0.5) * 2 / 4
        // - 0.5, which is -0.25, 0.25, 0.75 and 1.25. The ends are clamped to the edge pixels and
        // the middle two give 63.75 and 191.25.
        QTest::newRow("twice as wide") << QList<int>{0, 255} << 4 << QList<int>{0, 64, 191, 255};
        QTest::newRow("one pixel spreads") << QList<int>{77} << 5 << QList<int>{77, 77, 77, 77, 77};
        // The two samples fall at 0.5 and 2.5, half way between pixels: (0 + 100) / 2 = 50 and
        // (200 + 255) / 2 = 227.5, rounded to 228.
        QTest::newRow("halved averages") << QList<int>{0, 100, 200, 255} << 2 << QList<int>{50, 228};
        QTest::newRow("to one pixel") << QList<int>{0, 0, 255, 255} << 1 << QList<int>{128};
    }
    void scaleResamplesBilinearly()
    {
        QFETCH(QList<int>, row);
        QFETCH(int, width);
        QFETCH(QList<int>, expected);
        const Frame src = grayRow(row);
        // Three output rows from a single source row: each must repeat it, which also covers
        // clamping in the vertical direction.
        Frame dst(width, 3);
        ImageOps ops;
        QVERIFY(ops.scale(src.cview(), dst.view()));
        for (int y = 0; y < dst.height; ++y)
            QCOMPARE(blueRow(dst, y), expected);
        QVERIFY(dst.guardsIntact());
    }

    void scaleHandlesOddSizesAndStrides()
    {
        // A gradient survives a round trip through odd sizes within rounding.
        Frame src(37, 23, 20);
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x)
                src.set(x, y, x * 6, y * 10, 128, 255);
        // The gaps of 20, 4 and 0 bytes give the three frames different strides relative to their
        // widths, so using one picture's stride for another would distort the result.
        Frame up(101, 59, 4), back(37, 23, 0);
        ImageOps ops;
        QVERIFY(ops.scale(src.cview(), up.view()));
        QVERIFY(ops.scale(up.cview(), back.view()));
        QVERIFY(up.guardsIntact());
        // The outermost rows and columns are left out: sampling is clamped there, which flattens
        // the gradient by more than the tolerance is meant for.
        for (int y = 1; y < src.height - 1; ++y)
            for (int x = 1; x < src.width - 1; ++x)
                for (int c = 0; c < 4; ++c)
                    QVERIFY2(std::abs(back.channel(x, y, c) - src.channel(x, y, c)) <= 3,
                             qPrintable(QStringLiteral("%1,%2,%3").arg(x).arg(y).arg(c)));
    }

    void blendFollowsTheMask_data()
    {
        QTest::addColumn<int>("fg");
        QTest::addColumn<int>("bg");
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("expected");
        QTest::newRow("mask 0 keeps the background") << 200 << 100 << 0 << 100;
        QTest::newRow("mask 255 keeps the foreground") << 200 << 100 << 255 << 200;
        // The mask weighs the foreground in 255ths: 100 + (200 - 100) * 128 / 255 is 150.2, so
        // 150.
        QTest::newRow("mask 128 mixes") << 200 << 100 << 128 << 150;
        QTest::newRow("mask 128 of white over black") << 255 << 0 << 128 << 128;
        QTest::newRow("mask 64") << 255 << 0 << 64 << 64;
        QTest::newRow("mask 1") << 255 << 0 << 1 << 1;
        // One step short of full still lets the background through: 255 * 1 / 255 = 1. Treating
        // nearly full values as 255 would lose it.
        QTest::newRow("mask 254") << 0 << 255 << 254 << 1;
    }
    void blendFollowsTheMask()
    {
        QFETCH(int, fg);
        QFETCH(int, bg);
        QFETCH(int, mask);
        QFETCH(int, expected);
        Frame f(7, 3), b(7, 3), out(7, 3);
        f.fillGray(fg);
        b.fillGray(bg);
        const Mask m(7, 3, uchar(mask));
        ImageOps ops;
        QVERIFY(ops.blendWithMask(f.cview(), b.cview(), m.view(), out.view()));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 7; ++x) {
                QCOMPARE(out.channel(x, y, 0), expected);
                QCOMPARE(out.channel(x, y, 3), 255);
            }
        // In place over the foreground gives the same.
        QVERIFY(ops.blendWithMask(f.cview(), b.cview(), m.view(), f.view()));
        QCOMPARE(f.channel(6, 2, 0), expected);
        QVERIFY(out.guardsIntact());
    }

    void smallMaskIsScaledWithSoftEdges()
    {
        // A 2x1 mask over a 4x2 frame: the edge between person and background stays a ramp.
        Frame f(4, 2), b(4, 2), out(4, 2);
        f.fillGray(255);
        b.fillGray(0);
        // White over black makes the output equal to the scaled mask. Columns 1 and 2 sample it at
        // 0.25 and 0.75, hence 64 and 191 in place of a hard edge.
        Mask m(2, 1, 0);
        m.bytes[1] = 255;
        ImageOps ops;
        QVERIFY(ops.blendWithMask(f.cview(), b.cview(), m.view(), out.view()));
        QCOMPARE(blueRow(out, 0), (QList<int>{0, 64, 191, 255}));
        QCOMPARE(blueRow(out, 1), (QList<int>{0, 64, 191, 255}));
    }

    void scaledMaskSamplesTheRightNeighbours_data()
    {
        QTest::addColumn<int>("maskWidth");
        QTest::addColumn<int>("frameWidth");
        QTest::newRow("segmenter's mask to 1080p") << 256 << 1920;
        QTest::newRow("odd factor, short tail") << 37 << 301;
        QTest::newRow("mild upscale") << 200 << 333;
        QTest::newRow("mask narrower than sixteen") << 9 << 100;
        QTest::newRow("frame narrower than sixteen") << 5 << 13;
        QTest::newRow("reduction") << 64 << 40;
    }
    void scaledMaskSamplesTheRightNeighbours()
    {
        // Neighbouring mask values far apart, so that taking a wrong source pixel shows; the rows
        // are alike, so that each frame row is the horizontal bilinear sample, rounded.
        QFETCH(int, maskWidth);
        QFETCH(int, frameWidth);
        Mask m(maskWidth, 2, 0);
        // A fixed seed with unsigned arithmetic, which wraps by definition, gives the same mask in
        // each run. The top byte is used because the low bits of such a generator repeat quickly.
        uint32_t seed = 12345;
        for (int x = 0; x < maskWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            m.bytes[size_t(x)] = m.bytes[size_t(maskWidth + x)] = uchar(seed >> 24);
        }
        Frame f(frameWidth, 3), b(frameWidth, 3), out(frameWidth, 3);
        f.fillGray(255);
        // Clears the background's alpha as well, and its gaps, which does no harm as it is only
        // read. Each output channel is then 255 times the mask weight, so it shows the sampled
        // mask itself.
        std::fill(b.bytes.begin(), b.bytes.end(), uchar(0));
        ImageOps ops;
        QVERIFY(ops.blendWithMask(f.cview(), b.cview(), m.view(), out.view()));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < frameWidth; ++x) {
                // The source position of the pixel's centre. With 256 mask values over 1920
                // pixels, x = 4 gives 4.5 * 256 / 1920 - 0.5 = 0.1, so nine tenths of value 0 and
                // one tenth of value 1. The clamp keeps the first and last pixels on the edge
                // values.
                const double s = std::clamp((x + 0.5) * maskWidth / frameWidth - 0.5, 0.0, maskWidth - 1.0);
                const int i0 = int(s);
                // At the last mask column both neighbours are the same value, so nothing is read
                // past the row.
                const int i1 = std::min(i0 + 1, maskWidth - 1);
                const double expected = m.bytes[size_t(i0)] * (1 - (s - i0)) + m.bytes[size_t(i1)] * (s - i0);
                // Weights in 1/256 and two roundings.
                if (std::abs(out.channel(x, y, 0) - expected) > 1.1)
                    QFAIL(qPrintable(QStringLiteral("pixel %1 of row %2: %3, expected %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(out.channel(x, y, 0))
                                         .arg(expected)));
            }
    }

    void clampsTheBlurRadius_data()
    {
        QTest::addColumn<double>("radius");
        QTest::addColumn<double>("expected");
        QTest::newRow("negative") << -5.0 << 2.0;
        QTest::newRow("zero") << 0.0 << 2.0;
        QTest::newRow("below") << 1.9 << 2.0;
        QTest::newRow("minimum") << 2.0 << 2.0;
        QTest::newRow("inside") << 22.5 << 22.5;
        QTest::newRow("maximum") << 80.0 << 80.0;
        QTest::newRow("above") << 500.0 << 80.0;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 80.0;
        // NaN fails each comparison, so a clamp built from plain comparisons would let it through;
        // it has to end at the minimum.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 2.0;
    }
    void clampsTheBlurRadius()
    {
        QFETCH(double, radius);
        QFETCH(double, expected);
        QCOMPARE(ImageOps::clampBlurRadius(radius), expected);
        // Takes the raw radius, not the clamped one, so the factor must stay in its range for
        // negative, infinite and NaN input too.
        const int factor = ImageOps::blurDownscaleFactor(radius);
        QVERIFY(factor >= 3 && factor <= 16);
    }

    void constantStaysConstant_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("radius");
        // Sizes smaller than a block or than the reach of the blur, where nearly all samples come
        // from repeated edges.
        QTest::newRow("1x1") << 1 << 1 << 12.0;
        QTest::newRow("odd, small radius") << 37 << 19 << 2.0;
        QTest::newRow("odd, large radius") << 37 << 19 << 80.0;
        QTest::newRow("thin row") << 200 << 1 << 22.0;
        QTest::newRow("thin column") << 1 << 150 << 36.0;
        QTest::newRow("frame-like") << 322 << 181 << 7.5;
    }
    void constantStaysConstant()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(double, radius);
        // Opaque, half-transparent, fully clear and white pixels. Each must come back byte for
        // byte, so any rounding loss or gain that adds up over the blur's steps shows.
        for (const QRgb color : {qRgba(200, 100, 50, 255), qPremultiply(qRgba(255, 128, 0, 128)),
                                 qRgba(0, 0, 0, 0), qRgba(255, 255, 255, 255)}) {
            // Source and output have different gaps, so their strides are not interchangeable.
            Frame src(width, height, 8);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    src.set(x, y, qBlue(color), qGreen(color), qRed(color), qAlpha(color));
            Frame dst(width, height, 4);
            ImageOps ops;
            QVERIFY(ops.blur(src.cview(), radius, dst.view()));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    QVERIFY2(std::memcmp(dst.px(x, y), src.px(x, y), 4) == 0,
                             qPrintable(QStringLiteral("%1,%2 of %3").arg(x).arg(y).arg(color, 8, 16)));
            QVERIFY(dst.guardsIntact());
        }
    }

    void edgesKeepTheirBrightness()
    {
        // Vertical stripes: every column is constant, so blurring must not change anything from
        // row to row; a blur that let in darkness beyond the top and bottom edges would.
        Frame src(120, 45);
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x)
                src.setGray(x, y, (x / 10) % 2 ? 255 : 40);
        // Spans the allowed radii from the minimum to the maximum; at 80 the blur reaches well
        // beyond the 45 rows on both sides.
        for (double radius : {2.0, 9.0, 30.0, 80.0}) {
            Frame dst(120, 45);
            ImageOps ops;
            QVERIFY(ops.blur(src.cview(), radius, dst.view()));
            // Each row is compared with the middle one, which is farthest from the top and bottom
            // edges. One step of difference is allowed for rounding.
            for (int y = 0; y < dst.height; ++y)
                for (int x = 0; x < dst.width; ++x)
                    QVERIFY2(std::abs(dst.channel(x, y, 0) - dst.channel(x, dst.height / 2, 0)) <= 1,
                             qPrintable(QStringLiteral("radius %1 at %2,%3").arg(radius).arg(x).arg(y)));
            // The first and last columns stay within the range of the picture.
            QVERIFY(dst.channel(0, 0, 0) >= 40);
            QVERIFY(dst.channel(119, 0, 0) <= 255);
        }
    }

    void blurWidthFollowsTheRadius_data()
    {
        QTest::addColumn<double>("radius");
        // Both ends of the allowed range are included, so that no radius here is changed by
        // clamping.
        for (double r : {2.0, 5.0, 12.0, 22.0, 36.0, 60.0, 80.0})
            QTest::newRow(qPrintable(QString::number(r))) << r;
    }
    void blurWidthFollowsTheRadius()
    {
        // A Gaussian of standard deviation s rises from 10 % to 90 % over 2.56 s.
        QFETCH(double, radius);
        // The step is 400 pixels from either end, five standard deviations at the largest radius,
        // so the outermost columns can be expected to keep 0 and 255 exactly.
        Frame src(800, 4);
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x)
                src.setGray(x, y, x < 400 ? 0 : 255);
        Frame dst(800, 4);
        ImageOps ops;
        QVERIFY(ops.blur(src.cview(), radius, dst.view()));
        // For radius 22 the ideal width is 56.3 pixels, and the check accepts about 42 to 70. The
        // margin leaves room for a blur that only approximates a Gaussian.
        const double width = riseWidth(dst, 1);
        QVERIFY2(width > 2.56 * radius * 0.75 && width < 2.56 * radius * 1.25,
                 qPrintable(QStringLiteral("10-90 %% width %1").arg(width)));
        // Monotonic: no ringing and no steps going backwards.
        for (int x = 1; x < dst.width; ++x)
            QVERIFY(dst.channel(x, 1, 0) >= dst.channel(x - 1, 1, 0));
        // Far from the step the picture is untouched.
        QCOMPARE(dst.channel(0, 1, 0), 0);
        QCOMPARE(dst.channel(799, 1, 0), 255);
    }

    void blurIsMirrorSymmetric_data()
    {
        // Widths of whole blocks of the working scale, so that the mirrored picture is reduced
        // to the mirrored blocks.
        QTest::addColumn<double>("radius");
        QTest::addColumn<int>("width");
        // 3 * 37 = 111 pixels is whole blocks of 3 but leaves 3 over in groups of four, so the
        // remainder is tested as well.
        QTest::newRow("scale 3, a width short of a group of four") << 4.0 << 3 * 37;
        QTest::newRow("scale 6") << 12.0 << 6 * 41;
        QTest::newRow("scale 11") << 22.0 << 11 * 23;
    }
    void blurIsMirrorSymmetric()
    {
        // The blur treats left and right alike: blurring the mirror image gives the mirrored blur,
        // exactly, so that a pixel taken from the wrong neighbour on the way back up shows. Across
        // a dark-to-light step every row only rises, so that mixing two neighbours the wrong way
        // round shows too.
        QFETCH(double, radius);
        QFETCH(int, width);
        Frame src(width, 13), mirrored(width, 13), step(width, 13);
        uint32_t seed = 99;
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < width; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int a = int(seed >> 24);
                // The remainder by a + 1 keeps each colour at or below its alpha, so the random
                // pixels are valid premultiplied ones.
                src.set(x, y, int(seed >> 8) % (a + 1), int(seed >> 16) % (a + 1), (x * 7 + y) % (a + 1), a);
                std::memcpy(mirrored.px(width - 1 - x, y), src.px(x, y), 4);
                step.setGray(x, y, x < width / 3 ? 20 : 230);
            }
        ImageOps ops;
        Frame blurred(width, 13), blurredMirror(width, 13);
        // Both blurs use one ImageOps and the same size, so they differ only in the direction of
        // the picture.
        QVERIFY(ops.blur(src.cview(), radius, blurred.view()));
        QVERIFY(ops.blur(mirrored.cview(), radius, blurredMirror.view()));
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < width; ++x)
                QVERIFY2(std::memcmp(blurredMirror.px(width - 1 - x, y), blurred.px(x, y), 4) == 0,
                         qPrintable(QStringLiteral("pixel %1 of row %2").arg(x).arg(y)));
        // Source and output are the same frame, so this also requires the blur to work in place.
        QVERIFY(ops.blur(step.cview(), radius, step.view()));
        for (int y = 0; y < step.height; ++y)
            for (int x = 1; x < width; ++x)
                QVERIFY2(step.channel(x, y, 0) >= step.channel(x - 1, y, 0),
                         qPrintable(QStringLiteral("pixel %1 of row %2").arg(x).arg(y)));
    }

    void blurKeepsPixelsPremultiplied()
    {
        Frame src(61, 33);
        uint32_t seed = 12345;
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int a = int(seed >> 24);
                // Red is set to alpha itself, the largest valid value. If the blur rounded a
                // colour up where it rounded alpha down, red would be the first to exceed it.
                src.set(x, y, (a * int((seed >> 8) & 255)) / 255, (a * int((seed >> 16) & 255)) / 255, a, a);
            }
        Frame dst(61, 33);
        ImageOps ops;
        QVERIFY(ops.blur(src.cview(), 3, dst.view()));
        for (int y = 0; y < dst.height; ++y)
            for (int x = 0; x < dst.width; ++x)
                for (int c = 0; c < 3; ++c)
                    QVERIFY(dst.channel(x, y, c) <= dst.channel(x, y, 3));
    }

    void blurBehindKeepsThePersonSharp()
    {
        Frame base(64, 40);
        for (int y = 0; y < base.height; ++y)
            for (int x = 0; x < base.width; ++x)
                base.set(x, y, (x * 4) & 255, ((x ^ y) & 1) * 255, y * 6, 255);
        ImageOps ops;

        Frame person(64, 40);
        // The temporary mask lives until the whole call has ended, which is long enough for its
        // view.
        QVERIFY(ops.blurBehind(base.cview(), Mask(16, 10, 255).view(), 20, person.view()));
        // The comparison includes the gaps: both frames start with the guard value there, so it
        // also proves that nothing was written between the rows.
        QCOMPARE(person.bytes, base.bytes);

        Frame blurred(64, 40), background(64, 40);
        // With an all-zero mask the result has to match a plain blur byte for byte, although it
        // comes from a different call.
        QVERIFY(ops.blur(base.cview(), 20, blurred.view()));
        QVERIFY(ops.blurBehind(base.cview(), Mask(64, 40, 0).view(), 20, background.view()));
        QCOMPARE(background.bytes, blurred.bytes);

        // Half the mask: the same as blending the blur through it, also when done in place.
        Mask half(32, 20, 0);
        for (int y = 0; y < half.height; ++y)
            for (int x = 0; x < half.width / 2; ++x)
                half.bytes[size_t(y * half.width + x)] = 255;
        Frame expected(64, 40);
        QVERIFY(ops.blendWithMask(base.cview(), blurred.cview(), half.view(), expected.view()));
        // A copy, because the in-place call overwrites its own input while base is still needed
        // for the comparison.
        Frame inPlace = base;
        QVERIFY(ops.blurBehind(inPlace.cview(), half.view(), 20, inPlace.view()));
        for (int y = 0; y < base.height; ++y)
            for (int x = 0; x < base.width; ++x)
                for (int c = 0; c < 4; ++c)
                    QVERIFY(std::abs(inPlace.channel(x, y, c) - expected.channel(x, y, c)) <= 1);
        // A pixel deep in the person's half has to be untouched, not just within one step.
        QCOMPARE(inPlace.channel(3, 5, 1), base.channel(3, 5, 1));
    }

    void blurBehindEqualsTheBlurBlendedThroughTheMask_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("mask");
        QTest::addColumn<double>("radius");
        // 61 is odd and not a multiple of four or eight, so each row ends in an incomplete group.
        QTest::newRow("mask at the frame's size, odd width") << QSize(61, 9) << QSize(61, 9) << 12.0;
        QTest::newRow("small mask scaled up") << QSize(200, 30) << QSize(40, 6) << 22.0;
        QTest::newRow("wide frame, heavy blur") << QSize(333, 17) << QSize(64, 4) << 36.0;
    }

    void blurBehindEqualsTheBlurBlendedThroughTheMask()
    {
        // Runs of whole person, whole background and soft values side by side, so that groups of
        // pixels meet every case of the blend, with a tail shorter than a group.
        QFETCH(QSize, frame);
        QFETCH(QSize, mask);
        QFETCH(double, radius);
        Frame base(frame.width(), frame.height());
        for (int y = 0; y < base.height; ++y)
            for (int x = 0; x < base.width; ++x) {
                // Alpha changes from pixel to pixel, and the colours below are multiplied by it,
                // so the pictures hold translucent pixels as well as nearly opaque ones.
                const int a = (x * 13 + y * 7) % 256;
                base.set(x, y, (x * 5) % 256 * a / 255, (x ^ y) % 256 * a / 255, (y * 9) % 256 * a / 255, a);
            }
        Mask m(mask.width(), mask.height(), 0);
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) {
                // Bands are nine mask pixels wide and cycle through 0, 255 and soft values. In row
                // 0, x 0 to 8 is background and 9 to 17 person; each row down shifts the bands by
                // three, so they meet the pixel groups at different offsets.
                const int band = (x + 3 * y) / 9 % 3;
                m.bytes[size_t(y * m.width + x)] = uchar(band == 0   ? 0
                                                         : band == 1 ? 255
                                                                     : (x * 37 + y) % 256);
            }
        ImageOps ops;
        Frame blurred(frame.width(), frame.height());
        QVERIFY(ops.blur(base.cview(), radius, blurred.view()));
        Frame expected(frame.width(), frame.height());
        QVERIFY(ops.blendWithMask(base.cview(), blurred.cview(), m.view(), expected.view()));
        Frame actual(frame.width(), frame.height());
        QVERIFY(ops.blurBehind(base.cview(), m.view(), radius, actual.view()));
        // Exact equality: the combined call may take shortcuts, but not round differently from
        // blurring first and blending afterwards.
        QCOMPARE(actual.bytes, expected.bytes);
    }

    void scratchIsReusedAcrossSizes()
    {
        // One ImageOps serves frames of changing sizes and radii, like a stream whose format
        // changes; results match a fresh instance.
        ImageOps shared;
        // The size changes shape, returns to an earlier one and then shrinks to 2x2, so leftovers
        // in a buffer that is too large or laid out for another width would show.
        for (const QSize size : {QSize(96, 54), QSize(33, 71), QSize(96, 54), QSize(2, 2)}) {
            Frame src(size.width(), size.height());
            for (int y = 0; y < src.height; ++y)
                for (int x = 0; x < src.width; ++x)
                    src.setGray(x, y, (x * 37 + y * 11) & 255);
            for (double radius : {3.0, 40.0}) {
                Frame a(size.width(), size.height()), b(size.width(), size.height());
                ImageOps fresh;
                // A mask of 100 throughout mixes sharp and blurred pixels everywhere, so a fault
                // in either part reaches the output.
                QVERIFY(shared.blurBehind(src.cview(), Mask(7, 5, 100).view(), radius, a.view()));
                QVERIFY(fresh.blurBehind(src.cview(), Mask(7, 5, 100).view(), radius, b.view()));
                QCOMPARE(a.bytes, b.bytes);
            }
        }
    }

    void sourceOverFollowsTheFormula_data()
    {
        // Sources by group of eight pixels: o opaque, c clear (all zero), t translucent, m mixed
        // within the group, z alpha zero with colour (adds the colour, so it is no clear pixel).
        QTest::addColumn<QString>("groups");
        QTest::addColumn<int>("count");
        QTest::newRow("opaque") << "ooo" << 24;
        QTest::newRow("clear") << "ccc" << 24;
        QTest::newRow("each kind of group") << "octmz" << 40;
        QTest::newRow("alpha zero with colour") << "zz" << 16;
        QTest::newRow("a tail shorter than a group") << "m" << 7;
        QTest::newRow("odd width, tail after groups") << "omctmo" << 45;
    }
    void sourceOverFollowsTheFormula()
    {
        QFETCH(QString, groups);
        QFETCH(int, count);
        std::vector<uchar> src(size_t(count) * 4);
        for (int x = 0; x < count; ++x) {
            // Each letter covers eight pixels and the last one also covers the tail: in a row of
            // 45 with six letters, pixels 40 to 44 use the sixth.
            const QChar kind = groups.at(std::min<qsizetype>(x / 8, groups.size() - 1));
            uchar* p = src.data() + x * 4;
            // Starting from x + 1 keeps the seed from being zero at the first pixel, which would
            // make it black.
            const uint32_t seed = uint32_t(x + 1) * 2246822519u;
            if (kind == u'o')
                premultiplied(p, seed, 255);
            else if (kind == u'c')
                std::fill(p, p + 4, uchar(0));
            else if (kind == u't')
                premultiplied(p, seed, 128);
            else if (kind == u'z')
                p[0] = p[1] = p[2] = 40, p[3] = 0;
            else
                premultiplied(p, seed, (x % 3) * 127 + (x % 2)); // 0, 1, 127, 128, 254, 255
        }
        std::vector<uchar> dst = destinationRow(count);
        // Taken before the call, since the blend overwrites dst. The guard pixels are copied too
        // and must stay as they are.
        std::vector<uchar> expected = dst;
        // e / 4 * 4 + 3 is the alpha byte of the pixel that e belongs to. Alpha itself goes
        // through the same formula as the colours.
        for (int e = 0; e < count * 4; ++e)
            expected[size_t(e)] = plainSourceOver(src[size_t(e)], src[size_t(e / 4 * 4 + 3)], dst[size_t(e)]);
        ImageOps::sourceOver(src.data(), dst.data(), count);
        QCOMPARE(dst, expected);
    }

    void sourceOverColorFollowsTheFormula_data()
    {
        QTest::addColumn<QList<int>>("color"); // premultiplied b, g, r, a
        QTest::addColumn<int>("count");
        // 37 pixels are four groups of eight and a tail of five.
        QTest::newRow("translucent, groups and a tail") << QList<int>{30, 60, 90, 200} << 37;
        QTest::newRow("translucent, less than a group") << QList<int>{1, 2, 3, 4} << 5;
        QTest::newRow("opaque") << QList<int>{10, 20, 30, 255} << 19;
        QTest::newRow("clear") << QList<int>{0, 0, 0, 0} << 16;
        // Alpha zero keeps the whole destination and still adds 40 to each colour, so a shortcut
        // that tests only alpha would be wrong.
        QTest::newRow("alpha zero with colour") << QList<int>{40, 40, 40, 0} << 11;
        // As close to clear as a visible colour gets: it must not be skipped as if it were all
        // zero.
        QTest::newRow("nearly clear") << QList<int>{0, 0, 1, 1} << 24;
    }
    void sourceOverColorFollowsTheFormula()
    {
        QFETCH(QList<int>, color);
        QFETCH(int, count);
        const uchar pixel[4] = {uchar(color[0]), uchar(color[1]), uchar(color[2]), uchar(color[3])};
        std::vector<uchar> dst = destinationRow(count);
        std::vector<uchar> expected = dst;
        for (int e = 0; e < count * 4; ++e)
            expected[size_t(e)] = plainSourceOver(pixel[e % 4], pixel[3], dst[size_t(e)]);
        ImageOps::sourceOverColor(pixel, dst.data(), count);
        QCOMPARE(dst, expected);
    }

    void aspectRectangles_data()
    {
        QTest::addColumn<QSizeF>("image");
        QTest::addColumn<QSizeF>("target");
        QTest::addColumn<QRectF>("fillSource");
        QTest::addColumn<QRectF>("fit");
        // To fill 16:9 from a picture 4000 wide, 4000 * 1080 / 1920 = 2250 rows are used, with
        // (3000 - 2250) / 2 = 375 cut off at the top. To fit, the scale is 1080 / 3000 = 0.36, so
        // the width is 1440 with 240 left free on each side.
        QTest::newRow("wider target") << QSizeF(4000, 3000) << QSizeF(1920, 1080)
                                      << QRectF(0, 375, 4000, 2250) << QRectF(240, 0, 1440, 1080);
        QTest::newRow("square image") << QSizeF(1000, 1000) << QSizeF(1920, 1080)
                                      << QRectF(0, 218.75, 1000, 562.5) << QRectF(420, 0, 1080, 1080);
        QTest::newRow("taller target") << QSizeF(640, 360) << QSizeF(1280, 1280) << QRectF(140, 0, 360, 360)
                                       << QRectF(0, 280, 1280, 720);
        QTest::newRow("same aspect") << QSizeF(640, 360) << QSizeF(1280, 720) << QRectF(0, 0, 640, 360)
                                     << QRectF(0, 0, 1280, 720);
        // A zero width has no aspect ratio, so both results are empty rectangles instead of the
        // outcome of a division by zero.
        QTest::newRow("empty image") << QSizeF(0, 360) << QSizeF(1280, 720) << QRectF() << QRectF();
    }
    void aspectRectangles()
    {
        QFETCH(QSizeF, image);
        QFETCH(QSizeF, target);
        QFETCH(QRectF, fillSource);
        QFETCH(QRectF, fit);
        QCOMPARE(ImageOps::aspectFillSourceRect(image, target), fillSource);
        QCOMPARE(ImageOps::aspectFitRect(image, QRectF(QPointF(0, 0), target)), fit);
    }

    void aspectFillCropsTheOverflow()
    {
        // 8x2 picture with distinct quarters into a 2x2 frame: only the middle quarters show.
        Frame src(8, 2);
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 2; ++y)
                src.setGray(x, y, (x / 2) * 60);
        // A square target takes a 2x2 piece from the middle, columns 3 and 4, whose values are 60
        // and 120.
        Frame dst(2, 2);
        ImageOps ops;
        QVERIFY(ops.aspectFill(src.cview(), dst.view()));
        QCOMPARE(blueRow(dst, 0), (QList<int>{60, 120}));
        QCOMPARE(blueRow(dst, 1), (QList<int>{60, 120}));

        // Fit into the same frame: letterboxed, with the rest left alone.
        Frame box(8, 8);
        box.fillGray(9);
        // The 8x2 picture keeps its size in the 8x8 box and is centred on rows 3 and 4. Rows 2 and
        // 5 keep the 9, so the function does not clear the bars itself.
        QVERIFY(ops.aspectFit(src.cview(), box.view(), QRectF(0, 0, 8, 8)));
        QCOMPARE(box.channel(0, 2, 0), 9);
        QCOMPARE(box.channel(0, 3, 0), 0);
        QCOMPARE(box.channel(7, 4, 0), 180);
        QCOMPARE(box.channel(0, 5, 0), 9);
    }

    void insetIsPlacedAndClipped()
    {
        // A half-transparent red inset, partly beyond the frame's right and bottom edges.
        Frame frame(20, 10), inset(4, 2);
        frame.fillGray(0);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                frame.set(x, y, 255, 0, 0, 255);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                inset.set(x, y, 0, 0, 128, 128);
        ImageOps ops;
        // The inset is doubled to 8x4 at (16, 8), but the frame ends at (20, 10), so only its
        // upper left 4x2 pixels are visible.
        QVERIFY(ops.drawScaled(inset.cview(), QRectF(0, 0, 4, 2), frame.view(), QRectF(16, 8, 8, 4),
                               ImageOps::Composition::SourceOver));
        QVERIFY(frame.guardsIntact());
        // Half-transparent red over opaque blue: 255 * (255 - 128) / 255 leaves 127 of the blue,
        // red adds 128 and alpha becomes 128 + 127 = 255.
        const uchar over[4] = {127, 0, 128, 255};
        const uchar blue[4] = {255, 0, 0, 255};
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                QVERIFY2(std::memcmp(frame.px(x, y), x >= 16 && y >= 8 ? over : blue, 4) == 0,
                         qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        // Entirely outside: nothing drawn, not an error.
        QVERIFY(ops.drawScaled(inset.cview(), QRectF(0, 0, 4, 2), frame.view(), QRectF(30, 0, 8, 4)));
        QCOMPARE(frame.channel(19, 0, 0), 255);
    }

    void circleClipsWithASoftEdge()
    {
        // The face circle: a 40x40 square of 255 into a 100x100 frame of 0, opaque up to radius
        // 19 and fading out at 20.
        Frame frame(100, 100), face(40, 40);
        frame.fillGray(0);
        face.fillGray(255);
        // The x coordinate lies on the centre of column 50, so down that column the distance is
        // purely vertical. Pixel (50, 30) has its centre at y 30.5, a distance of 19.5.
        const ImageOps::Circle circle{QPointF(50.5, 50), 19, 20};
        ImageOps ops;
        QVERIFY(ops.drawScaled(face.cview(), QRectF(0, 0, 40, 40), frame.view(), QRectF(30, 30, 40, 40),
                               ImageOps::Composition::Copy, &circle));
        QCOMPARE(frame.channel(50, 50, 0), 255);
        QCOMPARE(frame.channel(50, 31, 0), 255); // 18.5 from the centre
        QCOMPARE(frame.channel(50, 30, 0), 128); // 19.5: half way through the edge
        QCOMPARE(frame.channel(50, 69, 0), 128);
        QCOMPARE(frame.channel(30, 50, 0), 0); // just over 20: outside the circle
        QCOMPARE(frame.channel(31, 31, 0), 0); // corner of the square
        QCOMPARE(frame.channel(50, 29, 0), 0); // outside the square
        QCOMPARE(frame.channel(50, 50, 3), 255);
    }

    void circleCoverageFollowsTheDistance_data()
    {
        QTest::addColumn<QPointF>("center");
        QTest::addColumn<double>("inner");
        QTest::addColumn<double>("outer");
        QTest::newRow("one pixel rim, off-grid centre") << QPointF(40.3, 39.8) << 24.5 << 25.5;
        QTest::newRow("wide rim") << QPointF(40, 40) << 8.0 << 30.0;
        // Inner and outer radius are equal, so a plain division by the rim's width would divide by
        // zero.
        QTest::newRow("hairline rim") << QPointF(40.5, 40.5) << 20.0 << 20.0;
        QTest::newRow("cut by the frame's corner") << QPointF(3.2, 76.9) << 30.0 << 31.0;
        // Only the pixel around the centre has distance 0; its neighbours are 1 away and outside
        // the radius of 0.6.
        QTest::newRow("smaller than a pixel") << QPointF(40.5, 40.5) << 0.0 << 0.6;
    }
    void circleCoverageFollowsTheDistance()
    {
        // Every pixel of a white square drawn through the circle onto black is the circle's
        // coverage at that pixel's centre, also where the rim is thin or leaves the frame.
        QFETCH(QPointF, center);
        QFETCH(double, inner);
        QFETCH(double, outer);
        Frame frame(80, 80), face(16, 16);
        frame.fillGray(0);
        face.fillGray(255);
        const ImageOps::Circle circle{center, inner, outer};
        ImageOps ops;
        // The face is enlarged five times to cover the whole frame, so the circle alone decides
        // what stays black.
        QVERIFY(ops.drawScaled(face.cview(), QRectF(0, 0, 16, 16), frame.view(), QRectF(0, 0, 80, 80),
                               ImageOps::Composition::Copy, &circle));
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 80; ++x) {
                const double d = std::hypot(x + 0.5 - center.x(), y + 0.5 - center.y());
                // Full coverage up to the inner radius, none from the outer one, linear between.
                // In the wide rim row, pixel (40, 59) is 19.51 from the centre: (30 - 19.51) / 22
                // = 0.477, about 122. The tiny minimum width turns the hairline rim into a hard
                // edge.
                const double t = std::clamp((outer - d) / std::max(outer - inner, 1e-6), 0.0, 1.0);
                const int expected = int(std::lround(t * 255));
                if (std::abs(frame.channel(x, y, 0) - expected) > 1)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2: %3, expected %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(frame.channel(x, y, 0))
                                         .arg(expected)));
            }
        QVERIFY(frame.guardsIntact());
    }

    void radialGradientInterpolates()
    {
        Frame frame(21, 1);
        // The centre lies on the middle of pixel 0, so the distance of a pixel equals its x: white
        // up to 4, clear from 12, and half way at 8, where 127.5 rounds to 128. Colour and alpha
        // fall together, which keeps the result premultiplied.
        ImageOps::fillRadialGradient(frame.view(), QPointF(0.5, 0.5), 4, 12, qRgb(255, 255, 255),
                                     qRgba(0, 0, 0, 0));
        QCOMPARE(frame.channel(0, 0, 0), 255);
        QCOMPARE(frame.channel(4, 0, 3), 255);
        QCOMPARE(frame.channel(8, 0, 3), 128);
        QCOMPARE(frame.channel(8, 0, 1), 128);
        QCOMPARE(frame.channel(12, 0, 3), 0);
        QCOMPARE(frame.channel(20, 0, 0), 0);
        QVERIFY(frame.guardsIntact());
    }
};

// QImage and plain memory need no window system, so a core application is enough and the test runs
// without a display.
QTEST_GUILESS_MAIN(ImageOpsTest)
#include "tst_imageops.moc"
