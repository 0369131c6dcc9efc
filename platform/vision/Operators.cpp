#include "Operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The hot loops get an AVX2/FMA copy next to the baseline one; the loader picks per machine.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define KESTRELON_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KESTRELON_HOT
#endif

namespace platform::ops {

AxisWindow windowAxis(Padding padding, int inSize, int kernel, int stride, int dilation)
{
    const int effective = (kernel - 1) * dilation + 1;
    AxisWindow axis;
    if (padding == Padding::Same) {
        axis.outSize = (inSize + stride - 1) / stride;
        const int total = std::max((axis.outSize - 1) * stride + effective - inSize, 0);
        axis.padBefore = total / 2;
    } else {
        axis.outSize = inSize >= effective ? (inSize - effective) / stride + 1 : 0;
        axis.padBefore = 0;
    }
    return axis;
}

float halfToFloat(uint16_t half)
{
    const uint32_t sign = uint32_t(half & 0x8000) << 16;
    const uint32_t exponent = (half >> 10) & 0x1f;
    const uint32_t mantissa = half & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13); // infinity or NaN
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else {
        // Zero or subnormal: mantissa * 2^-24, exact in float.
        float value = float(mantissa) * 0x1p-24f;
        std::memcpy(&bits, &value, sizeof bits);
        bits |= sign;
    }
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

void dequantizeHalf(const uint16_t* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = halfToFloat(in[i]);
}

ConvFilter prepareConvFilter(const float* ohwi, const float* bias, int out, int kh, int kw, int in)
{
    ConvFilter f;
    f.outChannels = out;
    f.kernelH = kh;
    f.kernelW = kw;
    f.inChannels = in;
    f.weights.resize(size_t(out) * kh * kw * in);
    for (int o = 0; o < out; ++o)
        for (int k = 0; k < kh * kw * in; ++k)
            f.weights[size_t(k) * out + o] = ohwi[size_t(o) * kh * kw * in + k];
    f.bias.assign(size_t(out), 0.0f);
    if (bias)
        std::copy(bias, bias + out, f.bias.begin());
    return f;
}

void applyActivation(Activation act, float* data, size_t count)
{
    float lo, hi;
    switch (act) {
    case Activation::None:
        return;
    case Activation::Relu:
        lo = 0.0f;
        hi = INFINITY;
        break;
    case Activation::ReluN1To1:
        lo = -1.0f;
        hi = 1.0f;
        break;
    case Activation::Relu6:
        lo = 0.0f;
        hi = 6.0f;
        break;
    default:
        return;
    }
    for (size_t i = 0; i < count; ++i)
        data[i] = std::min(std::max(data[i], lo), hi);
}

namespace {

// c[rows][n] = a[rows][k] (row stride lda) x b[k][n] + bias, in blocks of 4 rows by 8 columns
// whose accumulators stay in vector registers.
KESTRELON_HOT
void gemm(const float* a, size_t lda, int rows, int k, const float* b, int n, const float* bias, float* c)
{
    constexpr int RB = 4, CB = 8;
    const int nFull = n / CB * CB;
    int r = 0;
    for (; r + RB <= rows; r += RB) {
        const float* a0 = a + size_t(r) * lda;
        for (int j = 0; j < nFull; j += CB) {
            // Four accumulators of CB lanes each; the lane loops become single vector operations.
            float acc0[CB], acc1[CB], acc2[CB], acc3[CB];
            for (int q = 0; q < CB; ++q)
                acc0[q] = acc1[q] = acc2[q] = acc3[q] = bias[j + q];
            const float* r0 = a0;
            const float* r1 = a0 + lda;
            const float* r2 = a0 + 2 * lda;
            const float* r3 = a0 + 3 * lda;
            for (int i = 0; i < k; ++i) {
                const float* bi = b + size_t(i) * n + j;
                const float x0 = r0[i], x1 = r1[i], x2 = r2[i], x3 = r3[i];
                // Kept a loop so it becomes one vector step: fully unrolled, the vectoriser would
                // work on the loop over k instead and add the products one by one.
#pragma GCC unroll 1
                for (int q = 0; q < CB; ++q) {
                    acc0[q] += x0 * bi[q];
                    acc1[q] += x1 * bi[q];
                    acc2[q] += x2 * bi[q];
                    acc3[q] += x3 * bi[q];
                }
            }
            for (int q = 0; q < CB; ++q) {
                c[size_t(r) * n + j + q] = acc0[q];
                c[size_t(r + 1) * n + j + q] = acc1[q];
                c[size_t(r + 2) * n + j + q] = acc2[q];
                c[size_t(r + 3) * n + j + q] = acc3[q];
            }
        }
        for (int j = nFull; j < n; ++j) {
            for (int p = 0; p < RB; ++p) {
                float s = bias[j];
                for (int i = 0; i < k; ++i)
                    s += a0[size_t(p) * lda + i] * b[size_t(i) * n + j];
                c[size_t(r + p) * n + j] = s;
            }
        }
    }
    for (; r < rows; ++r) {
        const float* ar = a + size_t(r) * lda;
        float* cr = c + size_t(r) * n;
        for (int j = 0; j < n; ++j)
            cr[j] = bias[j];
        for (int i = 0; i < k; ++i) {
            const float x = ar[i];
            const float* bi = b + size_t(i) * n;
            for (int j = 0; j < n; ++j)
                cr[j] += x * bi[j];
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTRELON_GEMM_AVX2 1
#include <immintrin.h>

// RB rows by NV vectors of 8 columns of c, accumulated in registers over all of k: the operands
// of one multiply-add are loaded once for RB x NV of them.
template <int RB, int NV>
__attribute__((target("avx2,fma"), always_inline)) inline void
gemmTile(const float* a, size_t lda, int k, const float* b, int n, const float* bias, float* c)
{
    __m256 acc[RB][NV];
    for (int v = 0; v < NV; ++v) {
        const __m256 bv = _mm256_loadu_ps(bias + 8 * v);
        for (int r = 0; r < RB; ++r)
            acc[r][v] = bv;
    }
    for (int i = 0; i < k; ++i) {
        __m256 bv[NV];
        for (int v = 0; v < NV; ++v)
            bv[v] = _mm256_loadu_ps(b + size_t(i) * n + 8 * v);
        for (int r = 0; r < RB; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + size_t(r) * lda + i);
            for (int v = 0; v < NV; ++v)
                acc[r][v] = _mm256_fmadd_ps(x, bv[v], acc[r][v]);
        }
    }
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v)
            _mm256_storeu_ps(c + size_t(r) * n + 8 * v, acc[r][v]);
}

template <int NV>
__attribute__((target("avx2,fma"))) void gemmColumnsAvx2(const float* a, size_t lda, int rows, int k,
                                                         const float* b, int n, const float* bias, float* c)
{
    int r = 0;
    for (; r + 6 <= rows; r += 6)
        gemmTile<6, NV>(a + size_t(r) * lda, lda, k, b, n, bias, c + size_t(r) * n);
    for (; r < rows; ++r)
        gemmTile<1, NV>(a + size_t(r) * lda, lda, k, b, n, bias, c + size_t(r) * n);
}

// The same product for n a multiple of 8, on AVX2 with FMA.
void gemmAvx2(const float* a, size_t lda, int rows, int k, const float* b, int n, const float* bias, float* c)
{
    int j = 0;
    for (; j + 16 <= n; j += 16)
        gemmColumnsAvx2<2>(a, lda, rows, k, b + j, n, bias + j, c + j);
    for (; j < n; j += 8)
        gemmColumnsAvx2<1>(a, lda, rows, k, b + j, n, bias + j, c + j);
}

bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}
#endif

void multiply(const float* a, size_t lda, int rows, int k, const float* b, int n, const float* bias, float* c)
{
#ifdef KESTRELON_GEMM_AVX2
    if (n % 8 == 0 && haveAvx2()) {
        gemmAvx2(a, lda, rows, k, b, n, bias, c);
        return;
    }
#endif
    gemm(a, lda, rows, k, b, n, bias, c);
}

} // namespace

void conv2D(const float* in, Shape inShape, const ConvFilter& filter, const Window& window, Activation act,
            float* out, Shape outShape, Scratch& scratch)
{
    const int cout = filter.outChannels;
    const bool pointwise = filter.kernelH == 1 && filter.kernelW == 1 && window.strideH == 1 &&
                           window.strideW == 1 && window.padTop == 0 && window.padLeft == 0 &&
                           inShape.h == outShape.h && inShape.w == outShape.w;
    if (pointwise) {
        multiply(in, size_t(inShape.c), outShape.h * outShape.w, inShape.c, filter.weights.data(), cout,
                 filter.bias.data(), out);
    } else {
        // One output row at a time: gather its patches (zeros outside the picture), then multiply.
        const int patch = filter.kernelH * filter.kernelW * inShape.c;
        scratch.patches.resize(size_t(outShape.w) * patch);
        const size_t tap = size_t(inShape.c);
        for (int oy = 0; oy < outShape.h; ++oy) {
            // Every tap is written, with zeros outside the picture, so the buffer needs no clearing.
            for (int ox = 0; ox < outShape.w; ++ox) {
                float* dst = scratch.patches.data() + size_t(ox) * patch;
                for (int ky = 0; ky < filter.kernelH; ++ky) {
                    const int iy = oy * window.strideH - window.padTop + ky * window.dilationH;
                    float* row = dst + size_t(ky * filter.kernelW) * tap;
                    if (iy < 0 || iy >= inShape.h) {
                        std::fill(row, row + size_t(filter.kernelW) * tap, 0.0f);
                        continue;
                    }
                    for (int kx = 0; kx < filter.kernelW; ++kx) {
                        const int ix = ox * window.strideW - window.padLeft + kx * window.dilationW;
                        if (ix < 0 || ix >= inShape.w)
                            std::fill(row + size_t(kx) * tap, row + size_t(kx + 1) * tap, 0.0f);
                        else if (tap <= 4) {
                            // Taps of a few channels (the first layer's three) would spend more
                            // in calls to memcpy than in copying.
                            const float* from = in + (size_t(iy) * inShape.w + ix) * tap;
                            float* to = row + size_t(kx) * tap;
                            for (size_t t = 0; t < 4; ++t)
                                if (t < tap)
                                    to[t] = from[t];
                        } else
                            std::memcpy(row + size_t(kx) * tap, in + (size_t(iy) * inShape.w + ix) * tap,
                                        sizeof(float) * tap);
                    }
                }
            }
            multiply(scratch.patches.data(), size_t(patch), outShape.w, patch, filter.weights.data(), cout,
                     filter.bias.data(), out + size_t(oy) * outShape.w * cout);
        }
    }
    applyActivation(act, out, outShape.count());
}

namespace {

// The clamp of a fused activation; None leaves the range open.
struct Clamp
{
    float lo = -INFINITY, hi = INFINITY;
    bool applies = false;
};

Clamp clampOf(Activation act)
{
    switch (act) {
    case Activation::Relu:
        return {0.0f, INFINITY, true};
    case Activation::ReluN1To1:
        return {-1.0f, 1.0f, true};
    case Activation::Relu6:
        return {0.0f, 6.0f, true};
    default:
        return {};
    }
}

} // namespace

KESTRELON_HOT
void depthwiseConv2D(const float* in, Shape inShape, const float* filter, const float* bias,
                     const Window& window, Activation act, float* out, Shape outShape)
{
    const int c = inShape.c;
    const Clamp clamp = clampOf(act);
    constexpr int CB = 8;
    const int cFull = c / CB * CB;
    // The taps of one output pixel inside the picture, as offsets into the input and the filter.
    const size_t kernelTaps = size_t(window.kernelH) * window.kernelW;
    std::vector<size_t> inOffsets(kernelTaps), filterOffsets(kernelTaps);
    // Columns whose taps all lie inside the row share one list, relative to their first column.
    std::vector<size_t> rowInOffsets(kernelTaps), rowFilterOffsets(kernelTaps);
    const int reach = (window.kernelW - 1) * window.dilationW;
    for (int oy = 0; oy < outShape.h; ++oy) {
        size_t rowTaps = 0;
        for (int ky = 0; ky < window.kernelH; ++ky) {
            const int iy = oy * window.strideH - window.padTop + ky * window.dilationH;
            if (iy < 0 || iy >= inShape.h)
                continue;
            for (int kx = 0; kx < window.kernelW; ++kx) {
                rowInOffsets[rowTaps] = (size_t(iy) * inShape.w + size_t(kx) * window.dilationW) * c;
                rowFilterOffsets[rowTaps] = size_t(ky * window.kernelW + kx) * c;
                ++rowTaps;
            }
        }
        for (int ox = 0; ox < outShape.w; ++ox) {
            const int ix0 = ox * window.strideW - window.padLeft;
            size_t taps = 0;
            if (ix0 >= 0 && ix0 + reach < inShape.w) {
                for (size_t t = 0; t < rowTaps; ++t) {
                    inOffsets[t] = rowInOffsets[t] + size_t(ix0) * c;
                    filterOffsets[t] = rowFilterOffsets[t];
                }
                taps = rowTaps;
            } else {
                for (int ky = 0; ky < window.kernelH; ++ky) {
                    const int iy = oy * window.strideH - window.padTop + ky * window.dilationH;
                    if (iy < 0 || iy >= inShape.h)
                        continue;
                    for (int kx = 0; kx < window.kernelW; ++kx) {
                        const int ix = ix0 + kx * window.dilationW;
                        if (ix < 0 || ix >= inShape.w)
                            continue;
                        inOffsets[taps] = (size_t(iy) * inShape.w + ix) * c;
                        filterOffsets[taps] = size_t(ky * window.kernelW + kx) * c;
                        ++taps;
                    }
                }
            }
            float* __restrict o = out + (size_t(oy) * outShape.w + ox) * c;
            // Eight channels at a time summed in registers, taps in the same order as one by one.
            for (int ch = 0; ch < cFull; ch += CB) {
                float acc[CB];
                for (int q = 0; q < CB; ++q)
                    acc[q] = bias ? bias[ch + q] : 0.0f;
                for (size_t t = 0; t < taps; ++t) {
                    const float* __restrict ip = in + inOffsets[t] + ch;
                    const float* __restrict wp = filter + filterOffsets[t] + ch;
                    for (int q = 0; q < CB; ++q)
                        acc[q] += ip[q] * wp[q];
                }
                if (clamp.applies)
                    for (int q = 0; q < CB; ++q)
                        acc[q] = std::min(std::max(acc[q], clamp.lo), clamp.hi);
                for (int q = 0; q < CB; ++q)
                    o[ch + q] = acc[q];
            }
            for (int ch = cFull; ch < c; ++ch) {
                float acc = bias ? bias[ch] : 0.0f;
                for (size_t t = 0; t < taps; ++t)
                    acc += in[inOffsets[t] + ch] * filter[filterOffsets[t] + ch];
                if (clamp.applies)
                    acc = std::min(std::max(acc, clamp.lo), clamp.hi);
                o[ch] = acc;
            }
        }
    }
}

KESTRELON_HOT
void transposeConv2DBias(const float* in, Shape inShape, const ConvFilter& filter, int strideH, int strideW,
                         int padTop, int padLeft, float* out, Shape outShape)
{
    const int cin = inShape.c, cout = filter.outChannels;
    if (cout == 1) // the mask: one value for every pixel, without a call per pixel
        std::fill(out, out + size_t(outShape.h) * outShape.w, filter.bias.empty() ? 0.0f : filter.bias[0]);
    else
        for (size_t p = 0; p < size_t(outShape.h) * outShape.w; ++p)
            std::copy(filter.bias.begin(), filter.bias.end(), out + p * cout);
    for (int iy = 0; iy < inShape.h; ++iy) {
        for (int ix = 0; ix < inShape.w; ++ix) {
            const float* ip = in + (size_t(iy) * inShape.w + ix) * cin;
            for (int ky = 0; ky < filter.kernelH; ++ky) {
                const int oy = iy * strideH - padTop + ky;
                if (oy < 0 || oy >= outShape.h)
                    continue;
                for (int kx = 0; kx < filter.kernelW; ++kx) {
                    const int ox = ix * strideW - padLeft + kx;
                    if (ox < 0 || ox >= outShape.w)
                        continue;
                    float* o = out + (size_t(oy) * outShape.w + ox) * cout;
                    const float* w = filter.weights.data() + size_t(ky * filter.kernelW + kx) * cin * cout;
                    if (cout == 1) {
                        // One output channel (the mask): a dot product over the input channels.
                        float s = 0.0f;
                        for (int ci = 0; ci < cin; ++ci)
                            s += ip[ci] * w[ci];
                        o[0] += s;
                    } else {
                        for (int ci = 0; ci < cin; ++ci)
                            for (int co = 0; co < cout; ++co)
                                o[co] += ip[ci] * w[size_t(ci) * cout + co];
                    }
                }
            }
        }
    }
}

void averagePool2D(const float* in, Shape inShape, const Window& window, Activation act, float* out,
                   Shape outShape)
{
    const int c = inShape.c;
    for (int oy = 0; oy < outShape.h; ++oy) {
        for (int ox = 0; ox < outShape.w; ++ox) {
            float* o = out + (size_t(oy) * outShape.w + ox) * c;
            std::fill(o, o + c, 0.0f);
            int taps = 0;
            for (int ky = 0; ky < window.kernelH; ++ky) {
                const int iy = oy * window.strideH - window.padTop + ky;
                if (iy < 0 || iy >= inShape.h)
                    continue;
                for (int kx = 0; kx < window.kernelW; ++kx) {
                    const int ix = ox * window.strideW - window.padLeft + kx;
                    if (ix < 0 || ix >= inShape.w)
                        continue;
                    const float* ip = in + (size_t(iy) * inShape.w + ix) * c;
                    for (int ch = 0; ch < c; ++ch)
                        o[ch] += ip[ch];
                    ++taps;
                }
            }
            const float scale = taps > 0 ? 1.0f / float(taps) : 0.0f;
            for (int ch = 0; ch < c; ++ch)
                o[ch] *= scale;
        }
    }
    applyActivation(act, out, outShape.count());
}

void meanSpatial(const float* in, Shape inShape, float* out)
{
    const int c = inShape.c;
    std::fill(out, out + c, 0.0f);
    const size_t pixels = size_t(inShape.h) * inShape.w;
    for (size_t p = 0; p < pixels; ++p)
        for (int ch = 0; ch < c; ++ch)
            out[ch] += in[p * c + ch];
    const float scale = 1.0f / float(pixels);
    for (int ch = 0; ch < c; ++ch)
        out[ch] *= scale;
}

namespace {

template <typename Op>
void broadcast(const float* a, Shape as, const float* b, Shape bs, float* out, Shape os, Op op)
{
    if (as == os && bs == os) {
        const size_t n = os.count();
        for (size_t i = 0; i < n; ++i)
            out[i] = op(a[i], b[i]);
        return;
    }
    for (int y = 0; y < os.h; ++y) {
        for (int x = 0; x < os.w; ++x) {
            const float* ar = a + (size_t(as.h == 1 ? 0 : y) * as.w + (as.w == 1 ? 0 : x)) * as.c;
            const float* br = b + (size_t(bs.h == 1 ? 0 : y) * bs.w + (bs.w == 1 ? 0 : x)) * bs.c;
            float* o = out + (size_t(y) * os.w + x) * os.c;
            if (as.c == os.c && bs.c == os.c) {
                for (int ch = 0; ch < os.c; ++ch)
                    o[ch] = op(ar[ch], br[ch]);
            } else if (as.c == os.c) {
                const float bv = br[0];
                for (int ch = 0; ch < os.c; ++ch)
                    o[ch] = op(ar[ch], bv);
            } else if (bs.c == os.c) {
                const float av = ar[0];
                for (int ch = 0; ch < os.c; ++ch)
                    o[ch] = op(av, br[ch]);
            } else {
                const float v = op(ar[0], br[0]);
                for (int ch = 0; ch < os.c; ++ch)
                    o[ch] = v;
            }
        }
    }
}

} // namespace

void add(const float* a, Shape aShape, const float* b, Shape bShape, Activation act, float* out,
         Shape outShape)
{
    broadcast(a, aShape, b, bShape, out, outShape, [](float x, float y) { return x + y; });
    applyActivation(act, out, outShape.count());
}

void mul(const float* a, Shape aShape, const float* b, Shape bShape, Activation act, float* out,
         Shape outShape)
{
    broadcast(a, aShape, b, bShape, out, outShape, [](float x, float y) { return x * y; });
    applyActivation(act, out, outShape.count());
}

void relu(const float* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = std::max(in[i], 0.0f);
}

void relu6(const float* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = std::min(std::max(in[i], 0.0f), 6.0f);
}

void hardSwish(const float* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = in[i] * std::min(std::max(in[i] + 3.0f, 0.0f), 6.0f) * (1.0f / 6.0f);
}

void logistic(const float* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void resizeBilinear(const float* in, Shape inShape, bool alignCorners, bool halfPixelCenters, float* out,
                    Shape outShape)
{
    const auto scaleOf = [&](int inSize, int outSize) {
        if (alignCorners && outSize > 1)
            return float(inSize - 1) / float(outSize - 1);
        return float(inSize) / float(outSize);
    };
    struct Tap
    {
        int lo, hi;
        float frac;
    };
    const auto taps = [&](int inSize, int outSize) {
        const float scale = scaleOf(inSize, outSize);
        std::vector<Tap> t(static_cast<size_t>(outSize));
        for (int i = 0; i < outSize; ++i) {
            const float pos = halfPixelCenters ? (float(i) + 0.5f) * scale - 0.5f : float(i) * scale;
            const int lo = std::max(int(std::floor(pos)), 0);
            const int hi = std::min(int(std::ceil(pos)), inSize - 1);
            t[size_t(i)] = {std::min(lo, inSize - 1), hi, pos - float(lo)};
        }
        return t;
    };
    const std::vector<Tap> ys = taps(inShape.h, outShape.h);
    const std::vector<Tap> xs = taps(inShape.w, outShape.w);
    const int c = inShape.c;
    for (int oy = 0; oy < outShape.h; ++oy) {
        const Tap ty = ys[size_t(oy)];
        for (int ox = 0; ox < outShape.w; ++ox) {
            const Tap tx = xs[size_t(ox)];
            const float* p00 = in + (size_t(ty.lo) * inShape.w + tx.lo) * c;
            const float* p01 = in + (size_t(ty.lo) * inShape.w + tx.hi) * c;
            const float* p10 = in + (size_t(ty.hi) * inShape.w + tx.lo) * c;
            const float* p11 = in + (size_t(ty.hi) * inShape.w + tx.hi) * c;
            float* o = out + (size_t(oy) * outShape.w + ox) * c;
            const float w00 = (1.0f - ty.frac) * (1.0f - tx.frac), w01 = (1.0f - ty.frac) * tx.frac;
            const float w10 = ty.frac * (1.0f - tx.frac), w11 = ty.frac * tx.frac;
            for (int ch = 0; ch < c; ++ch)
                o[ch] = p00[ch] * w00 + p01[ch] * w01 + p10[ch] * w10 + p11[ch] * w11;
        }
    }
}

} // namespace platform::ops
