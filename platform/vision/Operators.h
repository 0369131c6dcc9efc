#pragma once

#include "ModelFile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The engine's operators: float32, NHWC with a batch of one, plain loops for the auto-vectoriser.
// Shapes are checked by the graph before an operator runs; the operators trust them.
namespace platform::ops {

struct Shape
{
    int h = 1, w = 1, c = 1;
    size_t count() const { return size_t(h) * size_t(w) * size_t(c); }
    bool operator==(const Shape&) const = default;
};

struct Window
{
    int kernelH = 1, kernelW = 1;
    int strideH = 1, strideW = 1;
    int dilationH = 1, dilationW = 1;
    int padTop = 0, padLeft = 0;
};

// Output size and leading padding of a sliding window along one axis, as the model format
// defines them: SAME keeps ceil(in / stride) and splits the padding with the smaller half first.
struct AxisWindow
{
    int outSize = 0;
    int padBefore = 0;
};
AxisWindow windowAxis(Padding padding, int inSize, int kernel, int stride, int dilation);

float halfToFloat(uint16_t half);
void dequantizeHalf(const uint16_t* in, float* out, size_t count);

// Filters reordered once so that the innermost loops run over output channels.
struct ConvFilter
{
    int outChannels = 0, kernelH = 0, kernelW = 0, inChannels = 0;
    std::vector<float> weights; // [kh][kw][in][out]
    std::vector<float> bias;    // [out]
};
// From the file's [out][kh][kw][in] layout; bias may be null (zero).
ConvFilter prepareConvFilter(const float* ohwi, const float* bias, int out, int kh, int kw, int in);

// Scratch space reused between calls (patches of the general convolution).
struct Scratch
{
    std::vector<float> patches;
};

void conv2D(const float* in, Shape inShape, const ConvFilter& filter, const Window& window, Activation act,
            float* out, Shape outShape, Scratch& scratch);
// filter in the file's [1][kh][kw][channels] layout, depth multiplier 1.
void depthwiseConv2D(const float* in, Shape inShape, const float* filter, const float* bias,
                     const Window& window, Activation act, float* out, Shape outShape);
// Transposed convolution: each input pixel adds kernel * value into the output at
// (in * stride - padBefore + k); the output starts at the bias.
void transposeConv2DBias(const float* in, Shape inShape, const ConvFilter& filter, int strideH, int strideW,
                         int padTop, int padLeft, float* out, Shape outShape);
// Averages over the in-bounds part of each window.
void averagePool2D(const float* in, Shape inShape, const Window& window, Activation act, float* out,
                   Shape outShape);
// Mean over height and width, per channel.
void meanSpatial(const float* in, Shape inShape, float* out);
// Elementwise with broadcasting: each axis of a and b equals the output's or is 1.
void add(const float* a, Shape aShape, const float* b, Shape bShape, Activation act, float* out,
         Shape outShape);
void mul(const float* a, Shape aShape, const float* b, Shape bShape, Activation act, float* out,
         Shape outShape);
void relu(const float* in, float* out, size_t count);
void relu6(const float* in, float* out, size_t count);
void hardSwish(const float* in, float* out, size_t count);
void logistic(const float* in, float* out, size_t count);
void resizeBilinear(const float* in, Shape inShape, bool alignCorners, bool halfPixelCenters, float* out,
                    Shape outShape);
// Clamps in place for a fused activation.
void applyActivation(Activation act, float* data, size_t count);

} // namespace platform::ops
