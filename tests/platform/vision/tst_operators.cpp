/*
 * Checks neural-network image operators (convolution, transposed convolution, pooling, arithmetic,
 * activations, resizing, half-float decoding) on the CPU against hand-worked values or plainly
 * written sums. A `_data` slot fills a table of rows, and the slot of the same name runs once per
 * row, fetching columns by name and type. Convolution tests derive window and output shape through
 * the helpers, turn the filter into a `ConvFilter` where the operator takes one, run the operator
 * on raw buffers and hand the result to `compare`. Tests share no state, so rows can be added or
 * reordered freely.
 */
#include "vision/Operators.h"

#include <QtTest>
#include <cmath>

using namespace platform;
using platform::ops::Shape;
using Floats = std::vector<float>;
// `addColumn` and `QFETCH` carry values through Qt's meta-type system, so a non-built-in type used
// as a column must be declared here, at global scope and before its first use.
Q_DECLARE_METATYPE(Floats)
Q_DECLARE_METATYPE(platform::Padding)
Q_DECLARE_METATYPE(platform::Activation)
Q_DECLARE_METATYPE(platform::ops::Shape)

namespace {

// Compares element by element and reports the first mismatch with its index. The Qt macros return
// from this helper, not from the slot that called it, so a slot with several `compare` calls still
// goes on to the later ones.
void compare(const Floats& actual, const Floats& expected)
{
    // The sizes must agree before the loop, because it indexes `expected` by the length of
    // `actual`. This also catches a wrong output shape when the caller sized its buffer from
    // `outShape`.
    QCOMPARE(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // The tolerance is absolute for small values and relative for large ones: expecting 0.5
        // allows an error of 0.0001, expecting 1000 allows 0.1.
        if (std::abs(actual[i] - expected[i]) > 1e-4f * std::max(1.0f, std::abs(expected[i])))
            QFAIL(qPrintable(
                QStringLiteral("element %1: %2, expected %3").arg(i).arg(actual[i]).arg(expected[i])));
    }
}

// Builds the operator's window from the same `windowAxis` call that `outShape` uses, one axis at a
// time, so padding and output size agree. Pass the same shape, kernel, stride and padding to both.
// The stride applies to both axes.
ops::Window window(Shape in, int kh, int kw, int stride, Padding padding)
{
    const ops::AxisWindow y = ops::windowAxis(padding, in.h, kh, stride, 1);
    const ops::AxisWindow x = ops::windowAxis(padding, in.w, kw, stride, 1);
    return {kh, kw, stride, stride, 1, 1, y.padBefore, x.padBefore};
}

// Height and width come from the input through `windowAxis`; the channel count is the caller's,
// since a convolution may change it. With Same padding a 4x4 input at stride 2 gives 2x2.
Shape outShape(Shape in, int kh, int kw, int stride, Padding padding, int channels)
{
    return {ops::windowAxis(padding, in.h, kh, stride, 1).outSize,
            ops::windowAxis(padding, in.w, kw, stride, 1).outSize, channels};
}

// Gives `n` consecutive values starting at `from`, so `iota(4)` is 1, 2, 3, 4. Distinct values
// make a misplaced window show up in its sum.
Floats iota(int n, float from = 1.0f)
{
    Floats v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = from + float(i);
    return v;
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs a test with its table by the
// `_data` suffix. Renaming one of a pair without the other breaks the link.
class TestOperators : public QObject
{
    Q_OBJECT

private slots:
    void conv2D_data();
    void conv2D();
    void depthwiseConv2D_data();
    void depthwiseConv2D();
    void convolutionsMatchDirectSums_data();
    void convolutionsMatchDirectSums();
    void transposeConv2DBias_data();
    void transposeConv2DBias();
    void maskLayerMatchesDirectSums_data();
    void maskLayerMatchesDirectSums();
    void pooling();
    void broadcastArithmetic_data();
    void broadcastArithmetic();
    void activations_data();
    void activations();
    void logisticAcrossItsRange();
    void resizeBilinear_data();
    void resizeBilinear();
    void dequantizeHalf_data();
    void dequantizeHalf();
};

void TestOperators::conv2D_data()
{
    QTest::addColumn<Shape>("inShape");
    QTest::addColumn<Floats>("input");
    QTest::addColumn<int>("kernel");
    QTest::addColumn<int>("stride");
    QTest::addColumn<Padding>("padding");
    QTest::addColumn<Activation>("activation");
    QTest::addColumn<Floats>("filter"); // [out][kh][kw][in]
    QTest::addColumn<Floats>("bias");
    QTest::addColumn<Floats>("expected");

    // The filter's first pair (1, 0) makes output 0, the second (1, 1) output 1. Pixel (1, 2)
    // gives 1 + 0.5 = 1.5 and 1 + 2 - 1 = 2.
    QTest::newRow("pointwise mixes channels, adds bias")
        << Shape{1, 2, 2} << Floats{1, 2, 3, 4} << 1 << 1 << Padding::Same << Activation::None
        << Floats{1, 0, 1, 1} << Floats{0.5f, -1} << Floats{1.5f, 2, 3.5f, 6};
    // With an all-ones filter each output is the sum of the neighbours inside the image. The top
    // left corner sees 1 + 2 + 4 + 5 = 12, the centre all nine values, 45.
    QTest::newRow("3x3 same keeps size, zero border")
        << Shape{3, 3, 1} << iota(9) << 3 << 1 << Padding::Same << Activation::None << Floats(9, 1.0f)
        << Floats{0} << Floats{12, 21, 16, 27, 45, 33, 24, 39, 28};
    // One row and one column of padding are needed, and both go after the image. The first window
    // therefore starts at pixel 0 and sums 1+2+3+5+6+7+9+10+11 = 54; the one to its right has only
    // two columns left and gives 45. Padding before the image would change all four sums.
    QTest::newRow("3x3 same stride 2 pads after")
        << Shape{4, 4, 1} << iota(16) << 3 << 2 << Padding::Same << Activation::None << Floats(9, 1.0f)
        << Floats{0} << Floats{54, 45, 72, 54};
    // The filter adds the upper left and lower right pixel of its window: 1 + 5 = 6, then -2 - 6 =
    // -8, which relu turns into 0.
    QTest::newRow("2x2 valid then relu")
        << Shape{2, 3, 1} << Floats{1, -2, 3, -4, 5, -6} << 2 << 1 << Padding::Valid << Activation::Relu
        << Floats{1, 0, 0, 1} << Floats{0} << Floats{6, 0};
    // The products are 5, -10 and 9, so one value passes unchanged, one is raised to 0 and one is
    // cut to 6.
    QTest::newRow("relu6 clamps both ends")
        << Shape{1, 3, 1} << Floats{0.5f, -1, 0.9f} << 1 << 1 << Padding::Same << Activation::Relu6
        << Floats{10} << Floats{0} << Floats{5, 0, 6};

    // 5 pixels x 9 channels: a full register block, a leftover pixel and a leftover channel.
    // filter[o][i] = 0.5 + (o == i), so out[p][o] = bias[o] + in[p][o] + 0.5 * sum(in[p]).
    Floats input, filter, bias, expected;
    for (int p = 0; p < 5; ++p)
        for (int i = 0; i < 9; ++i)
            input.push_back(float(p + i));
    for (int o = 0; o < 9; ++o) {
        bias.push_back(float(o) * 0.25f);
        for (int i = 0; i < 9; ++i)
            filter.push_back(0.5f + (o == i ? 1.0f : 0.0f));
    }
    for (int p = 0; p < 5; ++p) {
        // The sum of p + i for i from 0 to 8 is 9p + 36. For p = 1 it is 45, so output channel 2
        // expects 0.5 + 3 + 22.5 = 26.
        const float sum = float(9 * p + 36);
        for (int o = 0; o < 9; ++o)
            expected.push_back(float(o) * 0.25f + float(p + o) + 0.5f * sum);
    }
    QTest::newRow("blocked rows and channels") << Shape{1, 5, 9} << input << 1 << 1 << Padding::Valid
                                               << Activation::None << filter << bias << expected;
}

void TestOperators::conv2D()
{
    QFETCH(Shape, inShape);
    QFETCH(Floats, input);
    QFETCH(int, kernel);
    QFETCH(int, stride);
    QFETCH(Padding, padding);
    QFETCH(Activation, activation);
    QFETCH(Floats, filter);
    QFETCH(Floats, bias);
    QFETCH(Floats, expected);
    // There is one bias per output channel, so the bias column also fixes the output count and the
    // filter must hold that many kernels.
    const int out = int(bias.size());
    const ops::ConvFilter f =
        ops::prepareConvFilter(filter.data(), bias.data(), out, kernel, kernel, inShape.c);
    const Shape os = outShape(inShape, kernel, kernel, stride, padding, out);
    // The buffer starts at -99, a value no row expects, so an element the operator fails to write
    // is reported by `compare`.
    Floats result(os.count(), -99.0f);
    ops::Scratch scratch;
    ops::conv2D(input.data(), inShape, f, window(inShape, kernel, kernel, stride, padding), activation,
                result.data(), os, scratch);
    compare(result, expected);
}

void TestOperators::depthwiseConv2D_data()
{
    QTest::addColumn<Shape>("inShape");
    QTest::addColumn<Floats>("input");
    QTest::addColumn<int>("kernel");
    QTest::addColumn<int>("stride");
    QTest::addColumn<Padding>("padding");
    QTest::addColumn<Floats>("filter"); // [1][kh][kw][c]
    QTest::addColumn<Floats>("bias");
    QTest::addColumn<Floats>("expected");

    // Channel 0 sums its 3x3 neighbourhood; channel 1 doubles its centre and adds 1.
    Floats in2;
    // Both channels get the same picture, interleaved per pixel. Any difference between the output
    // channels then comes from the filter and bias alone.
    for (int i = 1; i <= 9; ++i) {
        in2.push_back(float(i));
        in2.push_back(float(i));
    }
    Floats filter2;
    for (int k = 0; k < 9; ++k) {
        filter2.push_back(1.0f);
        // Index 4 is the centre of a 3x3 kernel in row order. Channel 1 thus ignores its
        // neighbours, and leakage from channel 0 would change its result.
        filter2.push_back(k == 4 ? 2.0f : 0.0f);
    }
    const Floats sums{12, 21, 16, 27, 45, 33, 24, 39, 28};
    Floats expected2;
    for (int i = 0; i < 9; ++i) {
        expected2.push_back(sums[size_t(i)]);
        // Pixel i holds i + 1, so channel 1 expects 2(i + 1) + 1: 3 for the first pixel and 19 for
        // the last.
        expected2.push_back(2.0f * float(i + 1) + 1.0f);
    }
    QTest::newRow("3x3 same, channels kept apart")
        << Shape{3, 3, 2} << in2 << 3 << 1 << Padding::Same << filter2 << Floats{0, 1} << expected2;
    QTest::newRow("3x3 same stride 2") << Shape{4, 4, 1} << iota(16) << 3 << 2 << Padding::Same
                                       << Floats(9, 1.0f) << Floats{0} << Floats{54, 45, 72, 54};
    // The rows are 1 to 4 and 5 to 8. The first window gives 1 - 2 + 0*5 + 2*6 + 0.5 = 11.5, the
    // second 3 - 4 + 2*8 + 0.5 = 15.5.
    QTest::newRow("2x2 valid stride 2")
        << Shape{2, 4, 1} << iota(8) << 2 << 2 << Padding::Valid << Floats{1, -1, 0, 2} << Floats{0.5f}
        << Floats{1 - 2 + 12 + 0.5f, 3 - 4 + 16 + 0.5f};
}

void TestOperators::depthwiseConv2D()
{
    QFETCH(Shape, inShape);
    QFETCH(Floats, input);
    QFETCH(int, kernel);
    QFETCH(int, stride);
    QFETCH(Padding, padding);
    QFETCH(Floats, filter);
    QFETCH(Floats, bias);
    QFETCH(Floats, expected);
    // A depthwise convolution here keeps the channel count, so the output takes `inShape.c`. The
    // operator reads the filter array directly, without `prepareConvFilter`.
    const Shape os = outShape(inShape, kernel, kernel, stride, padding, inShape.c);
    Floats result(os.count(), -99.0f);
    ops::depthwiseConv2D(input.data(), inShape, filter.data(), bias.data(),
                         window(inShape, kernel, kernel, stride, padding), Activation::None, result.data(),
                         os);
    compare(result, expected);
}

// Sizes that reach every tiling of the kernels (wide and narrow column tiles, full and leftover
// row tiles, channel blocks and leftover channels), checked against the sums written out.
void TestOperators::convolutionsMatchDirectSums_data()
{
    QTest::addColumn<bool>("depthwise");
    QTest::addColumn<Shape>("inShape");
    // Depthwise rows must repeat the input's channel count here, because the reference loop uses
    // the output channel as the input index.
    QTest::addColumn<int>("outChannels");
    QTest::addColumn<int>("kernel");
    QTest::addColumn<int>("stride");
    QTest::addColumn<Padding>("padding");
    QTest::addColumn<Activation>("activation");

    QTest::newRow("pointwise, 24 out: tiles of 16 and 8, 13 rows")
        << false << Shape{1, 13, 5} << 24 << 1 << 1 << Padding::Same << Activation::None;
    QTest::newRow("pointwise, 8 out, relu")
        << false << Shape{2, 7, 16} << 8 << 1 << 1 << Padding::Valid << Activation::Relu;
    QTest::newRow("3x3 stride 2 same, 3 in, 16 out")
        << false << Shape{7, 9, 3} << 16 << 3 << 2 << Padding::Same << Activation::None;
    QTest::newRow("depthwise 3x3, 20 channels, relu")
        << true << Shape{5, 6, 20} << 20 << 3 << 1 << Padding::Same << Activation::Relu;
    QTest::newRow("depthwise 5x5 stride 2, 8 channels, relu6")
        << true << Shape{9, 7, 8} << 8 << 5 << 2 << Padding::Same << Activation::Relu6;
    QTest::newRow("depthwise 3x3 valid, 3 channels")
        << true << Shape{4, 5, 3} << 3 << 3 << 1 << Padding::Valid << Activation::None;
    // Rows wide enough for groups of four inner pixels, a remainder and both edges.
    QTest::newRow("depthwise 3x3, 16 channels, 11 wide, relu6")
        << true << Shape{6, 11, 16} << 16 << 3 << 1 << Padding::Same << Activation::Relu6;
    // Stride 2 turns 13 columns into 7. The first and last reach past the image, which leaves five
    // inner ones: a group of four and one more.
    QTest::newRow("depthwise 3x3 stride 2, 16 channels, 13 wide")
        << true << Shape{7, 13, 16} << 16 << 3 << 2 << Padding::Same << Activation::None;
    // A 5x5 kernel reaches two pixels to each side, so two output columns at either edge need
    // padding. Of ten columns six are inner: a group of four and two more.
    QTest::newRow("depthwise 5x5, 24 channels, 10 wide, relu")
        << true << Shape{9, 10, 24} << 24 << 5 << 1 << Padding::Same << Activation::Relu;
    // Inner pixels read in place (a tile of six and one more), the edges from gathered patches.
    QTest::newRow("3x3 same, 8 in, 24 out, relu6: inner pixels in place")
        << false << Shape{5, 9, 8} << 24 << 3 << 1 << Padding::Same << Activation::Relu6;
}

void TestOperators::convolutionsMatchDirectSums()
{
    QFETCH(bool, depthwise);
    QFETCH(Shape, inShape);
    QFETCH(int, outChannels);
    QFETCH(int, kernel);
    QFETCH(int, stride);
    QFETCH(Padding, padding);
    QFETCH(Activation, activation);
    const int cin = inShape.c;
    // Repeatable test data with both signs: multiples of 1/8 from -1.375 to 1.375, repeating after
    // 23 indices. The salt shifts the sequence so that input, filter and bias do not line up. With
    // salt 1, index 0 gives 0 and index 1 gives (48 % 23 - 11) / 8 = -1.125.
    const auto value = [](int i, int salt) { return float((i * 37 + salt * 11) % 23 - 11) / 8.0f; };
    Floats input(inShape.count());
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = value(int(i), 1);
    // Filter weights per output channel: a depthwise kernel looks at one input channel, an
    // ordinary one at all of them.
    const int perOut = depthwise ? kernel * kernel : kernel * kernel * cin;
    Floats filter(size_t(outChannels) * perOut); // conv: [out][kh][kw][in]; depthwise: [kh][kw][c]
    for (size_t i = 0; i < filter.size(); ++i)
        filter[i] = value(int(i), 2);
    Floats bias(static_cast<size_t>(outChannels));
    for (size_t i = 0; i < bias.size(); ++i)
        bias[i] = value(int(i), 3);
    const ops::Window w = window(inShape, kernel, kernel, stride, padding);
    const Shape os = outShape(inShape, kernel, kernel, stride, padding, outChannels);

    // The reference result, written as nested loops with no blocking or tiling, in the output
    // layout of rows, columns, then channels.
    Floats expected(os.count());
    for (int oy = 0; oy < os.h; ++oy)
        for (int ox = 0; ox < os.w; ++ox)
            for (int o = 0; o < outChannels; ++o) {
                double sum = bias[size_t(o)];
                for (int ky = 0; ky < kernel; ++ky)
                    for (int kx = 0; kx < kernel; ++kx) {
                        // Maps a kernel cell back to its input pixel. With stride 2 and a left
                        // padding of 1, output column 0 and kernel column 0 give -1, which lies
                        // outside and is skipped; that equals padding with zeros.
                        const int iy = oy * stride - w.padTop + ky, ix = ox * stride - w.padLeft + kx;
                        if (iy < 0 || iy >= inShape.h || ix < 0 || ix >= inShape.w)
                            continue;
                        const float* px = input.data() + (size_t(iy) * inShape.w + ix) * cin;
                        // The two layouts differ: depthwise weights have the channel as the
                        // fastest index, while ordinary ones keep each output channel's whole
                        // kernel together, with the input channel fastest.
                        if (depthwise)
                            sum += double(px[o]) * filter[size_t(ky * kernel + kx) * outChannels + o];
                        else
                            for (int i = 0; i < cin; ++i)
                                sum += double(px[i]) *
                                       filter[((size_t(o) * kernel + ky) * kernel + kx) * cin + size_t(i)];
                    }
                // The activation comes after the bias and the full sum; clamping partial sums
                // would give other results.
                if (activation == Activation::Relu)
                    sum = std::max(sum, 0.0);
                else if (activation == Activation::Relu6)
                    sum = std::clamp(sum, 0.0, 6.0);
                expected[(size_t(oy) * os.w + ox) * outChannels + o] = float(sum);
            }

    Floats result(os.count(), -99.0f);
    if (depthwise) {
        ops::depthwiseConv2D(input.data(), inShape, filter.data(), bias.data(), w, activation, result.data(),
                             os);
    } else {
        const ops::ConvFilter f =
            ops::prepareConvFilter(filter.data(), bias.data(), outChannels, kernel, kernel, cin);
        ops::Scratch scratch;
        ops::conv2D(input.data(), inShape, f, w, activation, result.data(), os, scratch);
    }
    compare(result, expected);
}

void TestOperators::transposeConv2DBias_data()
{
    QTest::addColumn<Shape>("inShape");
    QTest::addColumn<Floats>("input");
    QTest::addColumn<int>("kernelH");
    QTest::addColumn<int>("kernelW");
    QTest::addColumn<int>("stride");
    QTest::addColumn<Floats>("filter"); // [out][kh][kw][in]
    QTest::addColumn<Floats>("bias");
    // The output shape is part of the row because `outShape` computes the size of a forward
    // convolution. Here the output grows: two pixels, a kernel two wide and stride 1 make three
    // columns.
    QTest::addColumn<Shape>("outShape");
    QTest::addColumn<Floats>("expected");

    // Each input pixel stamps value x kernel into its own 2x2 block.
    QTest::newRow("2x2 stride 2 doubles the size")
        << Shape{2, 2, 1} << Floats{1, 2, 3, 4} << 2 << 2 << 2 << Floats{1, 2, 3, 4} << Floats{0.5f}
        << Shape{4, 4, 1} << Floats{1.5f, 2.5f, 2.5f, 4.5f, 3.5f, 4.5f,  6.5f,  8.5f,
                                    3.5f, 6.5f, 4.5f, 8.5f, 9.5f, 12.5f, 12.5f, 16.5f};
    // Stride 1: neighbouring stamps overlap and add up.
    QTest::newRow("overlapping stamps add") << Shape{1, 2, 1} << Floats{1, 2} << 1 << 2 << 1 << Floats{1, 1}
                                            << Floats{0} << Shape{1, 3, 1} << Floats{1, 3, 2};
    // Two input channels into two output channels: out0 = in0, out1 = in0 + in1 at the stamp;
    // the pixels no stamp reaches keep the bias.
    QTest::newRow("channels mix, untouched pixels keep the bias")
        << Shape{1, 1, 2} << Floats{1, 2} << 1 << 1 << 2 << Floats{1, 0, 1, 1} << Floats{0.25f, -1}
        << Shape{2, 2, 2} << Floats{1.25f, 2, 0.25f, -1, 0.25f, -1, 0.25f, -1};
}

void TestOperators::transposeConv2DBias()
{
    QFETCH(Shape, inShape);
    QFETCH(Floats, input);
    QFETCH(int, kernelH);
    QFETCH(int, kernelW);
    QFETCH(int, stride);
    QFETCH(Floats, filter);
    QFETCH(Floats, bias);
    // This local hides the helper function of the same name for the rest of the slot.
    QFETCH(Shape, outShape);
    QFETCH(Floats, expected);
    const ops::ConvFilter f =
        ops::prepareConvFilter(filter.data(), bias.data(), outShape.c, kernelH, kernelW, inShape.c);
    Floats result(outShape.count(), -99.0f);
    // The two zeros are the top and left padding, so stamps start at the output's first pixel;
    // `maskLayerMatchesDirectSums` covers a padding of 1.
    ops::transposeConv2DBias(input.data(), inShape, f, stride, stride, 0, 0, result.data(), outShape);
    compare(result, expected);
}

void TestOperators::pooling()
{
    // Average over 2x2 windows, then over the in-bounds part of 3x3 windows, then the mean.
    const Floats in = iota(8);
    Floats out(2);
    // The windows hold 1, 2, 5, 6 and 3, 4, 7, 8, so the means are 14 / 4 = 3.5 and 22 / 4 = 5.5.
    ops::averagePool2D(in.data(), {2, 4, 1}, {2, 2, 2, 2, 1, 1, 0, 0}, Activation::None, out.data(),
                       {1, 2, 1});
    compare(out, {3.5f, 5.5f});

    const Floats small{1, 2, 3, 4};
    Floats same(4);
    // Each 3x3 window covers the whole 2x2 image, so all four outputs are 10 / 4 = 2.5. Dividing
    // by the full nine cells would give about 1.11.
    ops::averagePool2D(small.data(), {2, 2, 1}, window({2, 2, 1}, 3, 3, 1, Padding::Same), Activation::None,
                       same.data(), {2, 2, 1});
    compare(same, {2.5f, 2.5f, 2.5f, 2.5f});

    const Floats twoChannels{1, 10, 2, 20, 3, 30, 6, 60};
    Floats mean(2);
    // Averages each channel over the pixels: (1 + 2 + 3 + 6) / 4 = 3 and ten times that for the
    // second channel.
    ops::meanSpatial(twoChannels.data(), {2, 2, 2}, mean.data());
    compare(mean, {3, 30});
}

void TestOperators::broadcastArithmetic_data()
{
    QTest::addColumn<bool>("multiply");
    QTest::addColumn<Shape>("aShape");
    QTest::addColumn<Floats>("a");
    QTest::addColumn<Shape>("bShape");
    QTest::addColumn<Floats>("b");
    QTest::addColumn<Activation>("activation");
    QTest::addColumn<Shape>("outShape");
    QTest::addColumn<Floats>("expected");

    QTest::newRow("add same shape") << false << Shape{1, 2, 2} << Floats{1, 2, 3, 4} << Shape{1, 2, 2}
                                    << Floats{10, 20, 30, 40} << Activation::None << Shape{1, 2, 2}
                                    << Floats{11, 22, 33, 44};
    // A 1x1 shape with matching channels is reused at each pixel: 1 + 10, 2 + 20, then 3 + 10, 4 +
    // 20.
    QTest::newRow("add per-channel vector")
        << false << Shape{1, 2, 2} << Floats{1, 2, 3, 4} << Shape{1, 1, 2} << Floats{10, 20}
        << Activation::None << Shape{1, 2, 2} << Floats{11, 22, 13, 24};
    QTest::newRow("add with relu") << false << Shape{1, 1, 2} << Floats{1, -5} << Shape{1, 1, 2}
                                   << Floats{2, 1} << Activation::Relu << Shape{1, 1, 2} << Floats{3, 0};
    QTest::newRow("mul channel gate")
        << true << Shape{2, 1, 2} << Floats{1, 2, 3, 4} << Shape{1, 1, 2} << Floats{0.5f, 2}
        << Activation::None << Shape{2, 1, 2} << Floats{0.5f, 4, 1.5f, 8};
    QTest::newRow("mul by one value") << true << Shape{1, 1, 3} << Floats{1, 2, 3} << Shape{1, 1, 1}
                                      << Floats{2} << Activation::None << Shape{1, 1, 3} << Floats{2, 4, 6};
    // The smaller operand comes first here, so broadcasting has to work from either side: 3*1,
    // -1*2, 3*3, -1*4.
    QTest::newRow("mul gate first") << true << Shape{1, 1, 2} << Floats{3, -1} << Shape{1, 2, 2}
                                    << Floats{1, 2, 3, 4} << Activation::None << Shape{1, 2, 2}
                                    << Floats{3, -2, 9, -4};
}

void TestOperators::broadcastArithmetic()
{
    QFETCH(bool, multiply);
    QFETCH(Shape, aShape);
    QFETCH(Floats, a);
    QFETCH(Shape, bShape);
    QFETCH(Floats, b);
    QFETCH(Activation, activation);
    QFETCH(Shape, outShape);
    QFETCH(Floats, expected);
    Floats result(outShape.count(), -99.0f);
    if (multiply)
        ops::mul(a.data(), aShape, b.data(), bShape, activation, result.data(), outShape);
    else
        ops::add(a.data(), aShape, b.data(), bShape, activation, result.data(), outShape);
    compare(result, expected);
}

void TestOperators::maskLayerMatchesDirectSums_data()
{
    QTest::addColumn<Shape>("inShape");
    QTest::addColumn<int>("pad");
    QTest::newRow("16 channels, eight pixels and a tail of three") << Shape{3, 11, 16} << 0;
    // A padding of 1 moves the stamps up and left, so the first ones lose a row or column. The
    // output stays at twice the input size, hence its last row and last column get no stamp and
    // keep the bias alone.
    QTest::newRow("5 channels, shifted by one: stamps cut at the edges") << Shape{2, 9, 5} << 1;
}

// One output channel from a 2x2 kernel at stride 2 (the mask layer), against the plain sums.
void TestOperators::maskLayerMatchesDirectSums()
{
    QFETCH(Shape, inShape);
    QFETCH(int, pad);
    const int cin = inShape.c;
    // Multiples of 1/8 from -1.125 to 1.125, repeating after 19 indices; the salt sets the filter
    // apart from the input.
    const auto value = [](int i, int salt) { return float((i * 29 + salt * 7) % 19 - 9) / 8.0f; };
    Floats input(inShape.count());
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = value(int(i), 1);
    Floats filter(size_t(4) * cin); // [1][2][2][in]
    for (size_t i = 0; i < filter.size(); ++i)
        filter[i] = value(int(i), 2);
    const float bias = 0.375f;
    const Shape os{inShape.h * 2, inShape.w * 2, 1};
    // Starting from the bias gives pixels that no stamp reaches their expected value as well.
    Floats expected(os.count(), bias);
    for (int iy = 0; iy < inShape.h; ++iy)
        for (int ix = 0; ix < inShape.w; ++ix)
            for (int t = 0; t < 4; ++t) {
                // `t` numbers the four kernel cells in row order, so t = 3 is the lower right one.
                // The same number picks the weights at `t * cin` below.
                const int oy = iy * 2 - pad + t / 2, ox = ix * 2 - pad + t % 2;
                if (oy < 0 || oy >= os.h || ox < 0 || ox >= os.w)
                    continue;
                double sum = 0;
                for (int i = 0; i < cin; ++i)
                    sum +=
                        double(input[(size_t(iy) * inShape.w + ix) * cin + i]) * filter[size_t(t) * cin + i];
                // Kernel and stride are both 2, so stamps never overlap and an output pixel
                // receives at most one sum on top of the bias.
                expected[size_t(oy) * os.w + ox] += float(sum);
            }
    const ops::ConvFilter f = ops::prepareConvFilter(filter.data(), &bias, 1, 2, 2, cin);
    Floats result(os.count(), -99.0f);
    ops::transposeConv2DBias(input.data(), inShape, f, 2, 2, pad, pad, result.data(), os);
    compare(result, expected);
}

void TestOperators::activations_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<Floats>("input");
    QTest::addColumn<Floats>("expected");
    QTest::newRow("relu") << "relu" << Floats{-1, 0, 2.5f} << Floats{0, 0, 2.5f};
    QTest::newRow("relu6") << "relu6" << Floats{7, -1, 3} << Floats{6, 0, 3};
    // The values follow x * clamp(x + 3, 0, 6) / 6, with points on both sides of the bends at -3
    // and 3: -1.5 * 1.5 / 6 = -0.375 and 1 * 4 / 6.
    QTest::newRow("hard swish") << "hardSwish" << Floats{-4, -3, -1.5f, 0, 1, 3, 4}
                                << Floats{0, 0, -0.375f, 0, 4.0f / 6.0f, 3, 4};
    // ln 3 is chosen for its round results: 1 / (1 + 1/3) = 0.75, and 0.25 for its negative. The
    // 100s check that large exponents settle at 1 and 0.
    QTest::newRow("logistic") << "logistic" << Floats{0, std::log(3.0f), -std::log(3.0f), 100, -100}
                              << Floats{0.5f, 0.75f, 0.25f, 1, 0};
}

void TestOperators::activations()
{
    QFETCH(QString, op);
    QFETCH(Floats, input);
    QFETCH(Floats, expected);
    Floats result(input.size());
    // The names must match the table exactly; one that is not listed falls through to `logistic`.
    if (op == QLatin1String("relu"))
        ops::relu(input.data(), result.data(), input.size());
    else if (op == QLatin1String("relu6"))
        ops::relu6(input.data(), result.data(), input.size());
    else if (op == QLatin1String("hardSwish"))
        ops::hardSwish(input.data(), result.data(), input.size());
    else
        ops::logistic(input.data(), result.data(), input.size());
    compare(result, expected);
}

// Long inputs go eight at a time with their own exponential; the odd count leaves a tail.
void TestOperators::logisticAcrossItsRange()
{
    Floats input;
    // The step yields 563 samples. With the NaN added there are 564, which is 70 groups of eight
    // and a tail of four, so the NaN is handled in the tail.
    for (float x = -104.0f; x <= 104.0f; x += 0.37f)
        input.push_back(x);
    input.push_back(std::numeric_limits<float>::quiet_NaN());
    Floats result(input.size(), -1.0f);
    ops::logistic(input.data(), result.data(), input.size());
    // The bound leaves out the last element, the NaN, which has no expected value and is checked
    // on its own below.
    for (size_t i = 0; i + 1 < input.size(); ++i) {
        const double expected = 1.0 / (1.0 + std::exp(-double(input[i])));
        // Mostly a relative check, since the absolute 1e-4 of `compare` would accept 0 for the
        // tiny results of very negative inputs. Below 1e-30 the allowance stays at about 1.1e-36,
        // so results too small for a normal float may come out as 0.
        if (std::abs(result[i] - expected) > 1e-6 * std::max(expected, 1e-30) + 1e-37)
            QFAIL(qPrintable(
                QStringLiteral("logistic(%1) = %2, expected %3").arg(input[i]).arg(result[i]).arg(expected)));
    }
    // A NaN from a broken model must not reach the mask as one.
    QVERIFY(result.back() >= 0.0f && result.back() <= 1.0f);
}

void TestOperators::resizeBilinear_data()
{
    QTest::addColumn<bool>("alignCorners");
    QTest::addColumn<bool>("halfPixelCenters");
    QTest::addColumn<Shape>("outShape");
    QTest::addColumn<Floats>("expected");
    // Output x samples the input at (x + 0.5) * 2 / 4 - 0.5, that is -0.25, 0.25, 0.75 and 1.25.
    // The outer two are held at the edge pixels, giving 0 and 1.
    QTest::newRow("half-pixel centres") << false << true << Shape{1, 4, 1} << Floats{0, 0.25f, 0.75f, 1};
    // The end pixels of input and output coincide, so x maps to x * (2 - 1) / (3 - 1): 0, 0.5, 1.
    QTest::newRow("aligned corners") << true << false << Shape{1, 3, 1} << Floats{0, 0.5f, 1};
    // With neither flag x maps to x * 2 / 4: 0, 0.5, 1 and 1.5, the last held at the edge.
    QTest::newRow("plain") << false << false << Shape{1, 4, 1} << Floats{0, 0.5f, 1, 1};
    QTest::newRow("two axes, half-pixel") << false << true << Shape{2, 2, 1} << Floats{0, 1, 0, 1};
}

void TestOperators::resizeBilinear()
{
    QFETCH(bool, alignCorners);
    QFETCH(bool, halfPixelCenters);
    QFETCH(Shape, outShape);
    QFETCH(Floats, expected);
    // All rows share this one-row, two-pixel image, so an expected value directly shows the weight
    // given to the right pixel.
    const Floats in{0, 1};
    Floats result(outShape.count(), -99.0f);
    ops::resizeBilinear(in.data(), {1, 2, 1}, alignCorners, halfPixelCenters, result.data(), outShape);
    compare(result, expected);
}

void TestOperators::dequantizeHalf_data()
{
    QTest::addColumn<uint>("half");
    QTest::addColumn<float>("expected");
    QTest::newRow("one") << 0x3c00u << 1.0f;
    QTest::newRow("minus two") << 0xc000u << -2.0f;
    QTest::newRow("half") << 0x3800u << 0.5f;
    // The exponent bits are 13, less the bias of 15, and the fraction is 341: (1 + 341 / 1024) / 4
    // = 0.333251953125.
    QTest::newRow("a third") << 0x3555u << 0.333251953125f;
    QTest::newRow("largest") << 0x7bffu << 65504.0f;
    // Subnormals have no implied leading one and count in steps of 2^-24. This is one step, and
    // the next row is 1023 steps.
    QTest::newRow("smallest subnormal") << 0x0001u << 5.9604644775390625e-8f;
    QTest::newRow("largest subnormal") << 0x03ffu << 6.0975551605224609e-5f;
    QTest::newRow("infinity") << 0x7c00u << INFINITY;
    QTest::newRow("minus zero") << 0x8000u << -0.0f;
}

void TestOperators::dequantizeHalf()
{
    QFETCH(uint, half);
    QFETCH(float, expected);
    const uint16_t in = uint16_t(half);
    float out = 0;
    ops::dequantizeHalf(&in, &out, 1);
    // `QCOMPARE` scales its float tolerance with the values; the absolute 1e-4 in `compare` would
    // take 0 for a subnormal.
    QCOMPARE(out, expected);
    // Minus zero equals plus zero in the comparison above, so the sign bit needs a check of its
    // own.
    QCOMPARE(std::signbit(out), std::signbit(expected));
}

// Runs the tests without a GUI application, so no display is needed. The moc include after it is
// required because the `Q_OBJECT` class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestOperators)
#include "tst_operators.moc"
