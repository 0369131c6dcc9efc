/*
 * Runs the arithmetic of a neural network on float pictures stored row by row, with the channels
 * of a pixel side by side. Convolutions are reduced to a matrix product in which each output pixel
 * is a row and each output channel a column, so a filter must first go through prepareConvFilter,
 * which puts its weights in the order the product reads. Many loops exist twice, as portable code
 * and as AVX2 code chosen at run time by haveAvx2. The operators do not check that shapes, windows
 * and buffer lengths agree, so callers must settle that first. A convolution's scratch buffer is
 * the only working memory that callers pass in.
 */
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
// Templates cannot be cloned; they inline into the cloned operators that call them.
#define KESTRELON_HOT_INLINE __attribute__((always_inline)) inline

namespace platform::ops {

// Computes the output size and leading padding along one axis; stride must be at least 1, as it
// divides. With input 5, kernel 3 and stride 2, Same gives (5 + 1) / 2 = 3 outputs and a total
// padding of 4 + 3 - 5 = 2, one of it in front. Valid gives (5 - 3) / 2 + 1 = 2 outputs and no
// padding.
AxisWindow windowAxis(Padding padding, int inSize, int kernel, int stride, int dilation)
{
    const int effective = (kernel - 1) * dilation + 1;
    AxisWindow axis;
    if (padding == Padding::Same) {
        axis.outSize = (inSize + stride - 1) / stride;
        const int total = std::max((axis.outSize - 1) * stride + effective - inSize, 0);
        // An odd total puts the extra element after the picture: input 4, kernel 3 and stride 2
        // need 1 in all, so padBefore is 0.
        axis.padBefore = total / 2;
    } else {
        // A kernel wider than the input fits nowhere, so the size is 0; the formula alone would
        // divide a negative number.
        axis.outSize = inSize >= effective ? (inSize - effective) / stride + 1 : 0;
        axis.padBefore = 0;
    }
    return axis;
}

// Widens an IEEE half to a float by moving its fields. The sign goes from bit 15 to bit 31, and
// the mantissa grows from 10 to 23 bits, hence the shift by 13. No rounding takes place, since a
// float can hold each half value exactly.
float halfToFloat(uint16_t half)
{
    const uint32_t sign = uint32_t(half & 0x8000) << 16;
    const uint32_t exponent = (half >> 10) & 0x1f;
    const uint32_t mantissa = half & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13); // infinity or NaN
    } else if (exponent != 0) {
        // The exponent bias grows from 15 to 127, a difference of 112. For 0x3c00 the exponent is
        // 15, which becomes 127 and gives 1.0.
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

// Transposes the weights from one block per output channel to one row of output channels per tap,
// so that the product can load neighbouring channels as one vector. A null bias becomes zeros,
// which saves the kernels a test.
ConvFilter prepareConvFilter(const float* ohwi, const float* bias, int out, int kh, int kw, int in)
{
    ConvFilter f;
    f.outChannels = out;
    f.kernelH = kh;
    f.kernelW = kw;
    f.inChannels = in;
    f.weights.resize(size_t(out) * kh * kw * in);
    // With 2 output channels and 12 taps per channel, tap 3 of channel 1 moves from index 1 * 12 +
    // 3 = 15 to 3 * 2 + 1 = 7.
    for (int o = 0; o < out; ++o)
        for (int k = 0; k < kh * kw * in; ++k)
            f.weights[size_t(k) * out + o] = ohwi[size_t(o) * kh * kw * in + k];
    f.bias.assign(size_t(out), 0.0f);
    if (bias)
        std::copy(bias, bias + out, f.bias.begin());
    return f;
}

// Clamps count values in place, for operators that do not clamp while computing. None returns
// without touching the data. Relu has an infinite upper bound, so one loop serves the three
// ranges.
KESTRELON_HOT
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

// The clamp of a fused activation; None leaves the range open.
struct Clamp
{
    float lo = -INFINITY, hi = INFINITY;
    // False for None, which lets the kernels skip the clamp and lets multiply report that nothing
    // is left to apply.
    bool applies = false;
};

// The bounds must stay equal to those in applyActivation, because conv2D uses one or the other
// depending on which product ran.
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

// c[rows][n] = a[rows][k] (row stride lda) x b[k][n] + bias, in blocks of 4 rows by 8 columns
// whose accumulators stay in vector registers.
KESTRELON_HOT
void gemm(const float* a, size_t lda, int rows, int k, const float* b, int n, const float* bias, float* c)
{
    constexpr int RB = 4, CB = 8;
    // Columns from nFull on do not fill a block: n = 19 gives 16 here, and columns 16 to 18 go
    // through the scalar loop below.
    const int nFull = n / CB * CB;
    int r = 0;
    for (; r + RB <= rows; r += RB) {
        const float* a0 = a + size_t(r) * lda;
        for (int j = 0; j < nFull; j += CB) {
            // Four accumulators of CB lanes each; the lane loops become single vector operations.
            float acc0[CB], acc1[CB], acc2[CB], acc3[CB];
            for (int q = 0; q < CB; ++q)
                acc0[q] = acc1[q] = acc2[q] = acc3[q] = bias[j + q];
            // The four row pointers do not depend on j: each block of columns reads the same
            // inputs again and only moves along b and bias.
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
        // Leftover columns of the four rows, each a plain dot product that walks down one column
        // of b with step n.
        for (int j = nFull; j < n; ++j) {
            for (int p = 0; p < RB; ++p) {
                float s = bias[j];
                for (int i = 0; i < k; ++i)
                    s += a0[size_t(p) * lda + i] * b[size_t(i) * n + j];
                c[size_t(r + p) * n + j] = s;
            }
        }
    }
    // Rows that do not fill a block of four; of 10 rows these are the last two. Each input value
    // is multiplied into a whole row of b, so b is still read in memory order.
    for (; r < rows; ++r) {
        const float* ar = a + size_t(r) * lda;
        float* cr = c + size_t(r) * n;
        // The row is set to the bias before anything is added, so c may hold old values on entry.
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
// This condition is wider than the one for KESTRELON_HOT: Clang also defines __GNUC__, and so gets
// these hand-written kernels although it gets no cloned functions. They carry their own target
// attribute, so the rest of the file needs no special compiler flags.
#define KESTRELON_GEMM_AVX2 1
#include <immintrin.h>

// RB rows by NV vectors of 8 columns of c, accumulated in registers over all of k: the operands
// of one multiply-add are loaded once for RB x NV of them. Row r's k values are read as segs runs
// of kSeg contiguous floats, seg[s] + r * lda (one run: a plain matrix; several: a convolution's
// patch read in place from the picture, one run per kernel row, in the order the patch holds them).
template <int RB, int NV>
__attribute__((target("avx2,fma"), always_inline)) inline void
gemmTile(const float* const* seg, int segs, size_t lda, int kSeg, const float* b, int n, const float* bias,
         Clamp clamp, float* c)
{
    // The largest tile used is 6 rows by 2 vectors: 12 accumulators, 2 registers of weights and 1
    // broadcast input make 15 of the 16 registers AVX2 has. A larger tile would spill accumulators
    // to memory.
    __m256 acc[RB][NV];
    for (int v = 0; v < NV; ++v) {
        const __m256 bv = _mm256_loadu_ps(bias + 8 * v);
        for (int r = 0; r < RB; ++r)
            acc[r][v] = bv;
    }
    for (int s = 0; s < segs; ++s) {
        const float* a = seg[s];
        // Run s uses the weight rows that follow those of the earlier runs. For a 3x3 kernel over
        // 16 channels kSeg is 48, so the third run starts at weight row 96. The step between
        // weight rows is n, the full channel count, although the tile covers only 8 * NV of them.
        const float* bs = b + size_t(s) * kSeg * n;
        for (int i = 0; i < kSeg; ++i) {
            __m256 bv[NV];
            for (int v = 0; v < NV; ++v)
                bv[v] = _mm256_loadu_ps(bs + size_t(i) * n + 8 * v);
            for (int r = 0; r < RB; ++r) {
                const __m256 x = _mm256_broadcast_ss(a + size_t(r) * lda + i);
                for (int v = 0; v < NV; ++v)
                    acc[r][v] = _mm256_fmadd_ps(x, bv[v], acc[r][v]);
            }
        }
    }
    // Clamping in the registers saves a second pass over c. The order of the operands matters:
    // _mm256_max_ps returns its second operand when either is NaN, so a NaN sum becomes lo.
    if (clamp.applies) {
        const __m256 lo = _mm256_set1_ps(clamp.lo), hi = _mm256_set1_ps(clamp.hi);
        for (int r = 0; r < RB; ++r)
            for (int v = 0; v < NV; ++v)
                acc[r][v] = _mm256_min_ps(_mm256_max_ps(acc[r][v], lo), hi);
    }
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v)
            _mm256_storeu_ps(c + size_t(r) * n + 8 * v, acc[r][v]);
}

// Computes one strip of 8 * NV columns for all rows. The caller has already moved b, bias and c to
// the strip's first column, while n remains the distance between full rows. segs must not exceed
// kMaxSegs, the size of the pointer array.
template <int NV>
__attribute__((target("avx2,fma"))) void gemmRunsColumns(const float* const* seg, int segs, size_t lda,
                                                         int kSeg, int rows, const float* b, int n,
                                                         const float* bias, Clamp clamp, float* c)
{
    constexpr int kMaxSegs = 16;
    const float* moved[kMaxSegs];
    int r = 0;
    for (; r < rows; r += 6) {
        for (int s = 0; s < segs; ++s)
            moved[s] = seg[s] + size_t(r) * lda;
        // Fourteen rows take two tiles of six, then rows 12 and 13 one at a time. The single rows
        // set moved again, since each needs its own starting address.
        if (r + 6 <= rows)
            gemmTile<6, NV>(moved, segs, lda, kSeg, b, n, bias, clamp, c + size_t(r) * n);
        else
            for (int q = r; q < rows; ++q) {
                for (int s = 0; s < segs; ++s)
                    moved[s] = seg[s] + size_t(q) * lda;
                gemmTile<1, NV>(moved, segs, lda, kSeg, b, n, bias, clamp, c + size_t(q) * n);
            }
    }
}

// rows of c (n channels, a multiple of 8) from up to 16 runs of a per row.
void gemmRunsAvx2(const float* const* seg, int segs, size_t lda, int kSeg, int rows, const float* b, int n,
                  const float* bias, Clamp clamp, float* c)
{
    int j = 0;
    // Strips of 16 columns come first and at most one strip of 8 follows: 40 channels are covered
    // as 16, 16 and 8. This is why n has to be a multiple of 8; other counts would make the last
    // strip run past the row.
    for (; j + 16 <= n; j += 16)
        gemmRunsColumns<2>(seg, segs, lda, kSeg, rows, b + j, n, bias + j, clamp, c + j);
    for (; j < n; j += 8)
        gemmRunsColumns<1>(seg, segs, lda, kSeg, rows, b + j, n, bias + j, clamp, c + j);
}

// The same product for n a multiple of 8, on AVX2 with FMA, clamped before it is stored.
void gemmAvx2(const float* a, size_t lda, int rows, int k, const float* b, int n, const float* bias,
              Clamp clamp, float* c)
{
    // A plain matrix is the case of a single run that holds all k values of a row.
    gemmRunsAvx2(&a, 1, lda, k, rows, b, n, bias, clamp, c);
}

// Tests the processor once and keeps the answer. Both features are needed because the kernels are
// compiled for AVX2 and FMA together, and a processor without either would stop on an illegal
// instruction.
bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}
#endif

// c = a x b + bias; true when the clamp was applied too.
bool multiply(const float* a, size_t lda, int rows, int k, const float* b, int n, const float* bias,
              Clamp clamp, float* c)
{
#ifdef KESTRELON_GEMM_AVX2
    // The vector kernels have no code for leftover columns, so other column counts go to gemm.
    if (n % 8 == 0 && haveAvx2()) {
        gemmAvx2(a, lda, rows, k, b, n, bias, clamp, c);
        return true;
    }
#endif
    gemm(a, lda, rows, k, b, n, bias, c);
    // gemm does not clamp, so the work is complete only if there was no clamp to apply. A false
    // result obliges the caller to run applyActivation afterwards.
    return !clamp.applies;
}

} // namespace

void conv2D(const float* in, Shape inShape, const ConvFilter& filter, const Window& window, Activation act,
            float* out, Shape outShape, Scratch& scratch)
{
    const int cout = filter.outChannels;
    // The product pairs input and output pixels one to one, which holds only without stride,
    // padding or a change of size. A 14x14 picture of 96 channels then becomes a single matrix of
    // 196 rows by 96.
    const bool pointwise = filter.kernelH == 1 && filter.kernelW == 1 && window.strideH == 1 &&
                           window.strideW == 1 && window.padTop == 0 && window.padLeft == 0 &&
                           inShape.h == outShape.h && inShape.w == outShape.w;
    const Clamp clamp = clampOf(act);
    // Stays true as long as each product has applied the clamp itself; one that has not leaves the
    // work to the end of the function.
    bool clamped = true;
    if (pointwise) {
        clamped = multiply(in, size_t(inShape.c), outShape.h * outShape.w, inShape.c, filter.weights.data(),
                           cout, filter.bias.data(), clamp, out);
    } else {
        // One output row at a time: gather its patches (zeros outside the picture), then multiply.
        const int patch = filter.kernelH * filter.kernelW * inShape.c;
        // Room for the patches of one output row. Keeping the vector in scratch lets later rows
        // and calls reuse its memory.
        scratch.patches.resize(size_t(outShape.w) * patch);
        const size_t tap = size_t(inShape.c);
        // Inner pixels of rows whose taps all lie in the picture are read in place, without
        // gathering their patches.
        bool inPlace = false;
        int innerFirst = 0, innerEnd = 0;
#ifdef KESTRELON_GEMM_AVX2
        // A kernel row is one contiguous run only without horizontal dilation, and the array of
        // row pointers holds 16. Vertical dilation is no obstacle, because each kernel row has its
        // own pointer.
        if (cout % 8 == 0 && window.dilationW == 1 && filter.kernelH <= 16 && haveAvx2()) {
            // Finds the columns whose patches stay within the row. With input and output width 8,
            // kernel 3, stride 1 and padding 1, the first is (1 + 0) / 1 = 1 and the end is 7, so
            // columns 0 and 7 are left to be gathered.
            innerFirst = std::min((window.padLeft + window.strideW - 1) / window.strideW, outShape.w);
            innerEnd = innerFirst;
            while (innerEnd < outShape.w &&
                   innerEnd * window.strideW - window.padLeft + filter.kernelW <= inShape.w)
                ++innerEnd;
            inPlace = innerEnd > innerFirst;
        }
#endif
        for (int oy = 0; oy < outShape.h; ++oy) {
            const int iyFirst = oy * window.strideH - window.padTop;
            const int iyLast = iyFirst + (filter.kernelH - 1) * window.dilationH;
            // One kernel row above or below the picture is enough to send the whole output row
            // through gathering, because the in-place kernel cannot supply zeros.
            const bool rowInPlace = inPlace && iyFirst >= 0 && iyLast < inShape.h;
#ifdef KESTRELON_GEMM_AVX2
            if (rowInPlace) {
                const float* seg[16];
                for (int ky = 0; ky < filter.kernelH; ++ky)
                    seg[ky] = in + ((size_t(iyFirst + ky * window.dilationH)) * inShape.w +
                                    size_t(innerFirst * window.strideW - window.padLeft)) *
                                       tap;
                // Moving to the next output pixel advances each run by strideW input pixels, which
                // is the row distance given here. Neighbouring patches overlap in memory, which
                // does no harm as they are only read.
                gemmRunsAvx2(seg, filter.kernelH, size_t(window.strideW) * tap, int(filter.kernelW * tap),
                             innerEnd - innerFirst, filter.weights.data(), cout, filter.bias.data(), clamp,
                             out + (size_t(oy) * outShape.w + innerFirst) * cout);
            }
#endif
            // Every tap is written, with zeros outside the picture, so the buffer needs no clearing.
            for (int ox = 0; ox < outShape.w; ++ox) {
                // Jumps over the columns already computed in place. innerEnd can equal the output
                // width, so the width must be tested again before a patch is written.
                if (rowInPlace && ox == innerFirst)
                    ox = innerEnd;
                if (ox >= outShape.w)
                    break;
                float* dst = scratch.patches.data() + size_t(ox) * patch;
                for (int ky = 0; ky < filter.kernelH; ++ky) {
                    const int iy = oy * window.strideH - window.padTop + ky * window.dilationH;
                    float* row = dst + size_t(ky * filter.kernelW) * tap;
                    if (iy < 0 || iy >= inShape.h) {
                        std::fill(row, row + size_t(filter.kernelW) * tap, 0.0f);
                        continue;
                    }
                    const int ix0 = ox * window.strideW - window.padLeft;
                    if (window.dilationW == 1 && ix0 >= 0 && ix0 + filter.kernelW <= inShape.w) {
                        // The whole row of taps lies in the picture: one contiguous run. A short
                        // one (the first layer's 3x3 of 3 channels) is cheaper copied in a loop.
                        const float* from = in + (size_t(iy) * inShape.w + ix0) * tap;
                        const size_t n = size_t(filter.kernelW) * tap;
                        if (n <= 16)
                            for (size_t t = 0; t < n; ++t)
                                row[t] = from[t];
                        else
                            std::memcpy(row, from, sizeof(float) * n);
                        continue;
                    }
                    // Reached at the left and right edges and for dilated kernels, where each tap
                    // needs its own bounds test.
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
            // Multiplies the gathered patches of columns first to end - 1; an empty range does
            // nothing. The patches keep their column's place in the buffer, so the skipped middle
            // leaves a gap and both sides can be multiplied separately.
            const auto multiplyPatches = [&](int first, int end) {
                if (first < end)
                    clamped &= multiply(scratch.patches.data() + size_t(first) * patch, size_t(patch),
                                        end - first, patch, filter.weights.data(), cout, filter.bias.data(),
                                        clamp, out + (size_t(oy) * outShape.w + first) * cout);
            };
            // The middle columns already hold their results, and their patches were not gathered
            // in this row, so only the two edges may be multiplied.
            if (rowInPlace) {
                multiplyPatches(0, innerFirst);
                multiplyPatches(innerEnd, outShape.w);
            } else {
                multiplyPatches(0, outShape.w);
            }
        }
    }
    if (!clamped)
        applyActivation(act, out, outShape.count());
}

#ifdef KESTRELON_GEMM_AVX2
// P neighbouring output pixels by eight channels: P sums in flight. Each starts at the bias and
// adds the taps in the same order as the plain loop, fused as it is compiled. base is the first
// pixel's tap in kernel row ky0.
template <int P>
__attribute__((target("avx2,fma"), always_inline)) inline void
depthwisePixelsAvx2(const float* base, const float* filter, const float* bias, const Window& window, int c,
                    size_t rowStep, size_t pixelStep, int ky0, int ky1, Clamp clamp, float* o)
{
    // Each pass loads and stores eight channels with no remainder handling, so c must be a
    // multiple of 8.
    for (int ch = 0; ch < c; ch += 8) {
        const __m256 b = bias ? _mm256_loadu_ps(bias + ch) : _mm256_setzero_ps();
        __m256 acc[P];
        for (int p = 0; p < P; ++p)
            acc[p] = b;
        for (int ky = ky0; ky < ky1; ++ky) {
            // base already points at kernel row ky0, so the input offset counts from there, while
            // the filter is indexed by the full kernel row. Mixing the two would pair taps with
            // the wrong weights at the top of the picture.
            const float* rowIn = base + size_t((ky - ky0) * window.dilationH) * rowStep + ch;
            const float* rowW = filter + size_t(ky * window.kernelW) * c + ch;
            for (int kx = 0; kx < window.kernelW; ++kx) {
                const float* ip = rowIn + size_t(kx) * window.dilationW * c;
                const __m256 w = _mm256_loadu_ps(rowW + size_t(kx) * c);
                // pixelStep leads from a tap of one output pixel to the same tap of the next, so
                // one loaded weight vector serves P pixels.
                for (int p = 0; p < P; ++p)
                    acc[p] = _mm256_fmadd_ps(_mm256_loadu_ps(ip + p * pixelStep), w, acc[p]);
            }
        }
        if (clamp.applies) {
            const __m256 lo = _mm256_set1_ps(clamp.lo), hi = _mm256_set1_ps(clamp.hi);
            for (int p = 0; p < P; ++p)
                acc[p] = _mm256_min_ps(_mm256_max_ps(acc[p], lo), hi);
        }
        for (int p = 0; p < P; ++p)
            _mm256_storeu_ps(o + size_t(p) * c + ch, acc[p]);
    }
}

// Output pixels ox0..ox1 of row oy whose taps all lie inside the row, for channels a multiple of 8.
__attribute__((target("avx2,fma"))) void depthwiseRunAvx2(const float* in, Shape inShape, const float* filter,
                                                          const float* bias, const Window& window,
                                                          Clamp clamp, int ky0, int ky1, int oy, int ox0,
                                                          int ox1, float* out, Shape outShape)
{
    const int c = inShape.c;
    const size_t pixelStep = size_t(window.strideW) * c;
    const size_t rowStep = size_t(inShape.w) * c;
    // The first kernel row inside the picture; rows above it are not touched.
    const int iyFirst = oy * window.strideH - window.padTop + ky0 * window.dilationH;
    // Address of the leftmost tap of column ox. The column must lie in the inner run, as the
    // subtraction would otherwise go negative before the cast to size_t.
    const auto at = [&](int ox) {
        return in + size_t(iyFirst) * rowStep + size_t(ox * window.strideW - window.padLeft) * c;
    };
    float* o = out + size_t(oy) * outShape.w * c;
    int ox = ox0;
    // A run of 13 columns is handled as 8, 4 and 1. Several sums in flight keep the multiply units
    // busy while earlier additions are still finishing.
    for (; ox + 8 <= ox1; ox += 8)
        depthwisePixelsAvx2<8>(at(ox), filter, bias, window, c, rowStep, pixelStep, ky0, ky1, clamp,
                               o + size_t(ox) * c);
    for (; ox + 4 <= ox1; ox += 4)
        depthwisePixelsAvx2<4>(at(ox), filter, bias, window, c, rowStep, pixelStep, ky0, ky1, clamp,
                               o + size_t(ox) * c);
    for (; ox < ox1; ++ox)
        depthwisePixelsAvx2<1>(at(ox), filter, bias, window, c, rowStep, pixelStep, ky0, ky1, clamp,
                               o + size_t(ox) * c);
}
#endif

// Convolves each channel with its own kernel, so input and output have the same number of channels
// and the filter holds one weight per tap and channel. Inner columns go to the AVX2 kernel when it
// can be used. The others sum over a list of taps that lie in the picture; leaving out a tap has
// the same effect as padding with zero. bias may be null.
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
    // Sized for the full kernel, the most taps one pixel can have; how many entries are in use is
    // counted separately.
    std::vector<size_t> inOffsets(kernelTaps), filterOffsets(kernelTaps);
    // Columns whose taps all lie inside the row share one list, relative to their first column.
    std::vector<size_t> rowInOffsets(kernelTaps), rowFilterOffsets(kernelTaps);
    // Distance from the first to the last tap of a kernel row: kernel 3 with dilation 2 reaches 4
    // columns further.
    const int reach = (window.kernelW - 1) * window.dilationW;
    for (int oy = 0; oy < outShape.h; ++oy) {
        // The list is rebuilt for each output row, since the kernel rows that fall inside the
        // picture change near the top and bottom.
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
#ifdef KESTRELON_GEMM_AVX2
        // The columns whose taps all lie inside the row, in one run.
        int runStart = outShape.w, runEnd = outShape.w;
        if (c % 8 == 0 && haveAvx2()) {
            // The same search as in conv2D, but with the dilated reach. Padding 1 and stride 2
            // give (1 + 1) / 2 = 1, so column 0 stays with the general loop.
            runStart = std::min((window.padLeft + window.strideW - 1) / window.strideW, outShape.w);
            runEnd = runStart;
            while (runEnd < outShape.w && runEnd * window.strideW - window.padLeft + reach < inShape.w)
                ++runEnd;
            // Cuts the kernel down to the rows inside the picture. With padding 1 and no dilation,
            // output row 0 starts at input row -1, so ky0 becomes 1.
            int ky0 = 0, ky1 = window.kernelH;
            while (ky0 < ky1 && oy * window.strideH - window.padTop + ky0 * window.dilationH < 0)
                ++ky0;
            while (ky1 > ky0 &&
                   oy * window.strideH - window.padTop + (ky1 - 1) * window.dilationH >= inShape.h)
                --ky1;
            // With no kernel row left there is no input address to start from. Setting the run to
            // the end sends all columns to the loop below, where zero taps leave just the clamped
            // bias.
            if (ky0 < ky1)
                depthwiseRunAvx2(in, inShape, filter, bias, window, clamp, ky0, ky1, oy, runStart, runEnd,
                                 out, outShape);
            else
                runStart = runEnd = outShape.w; // no kernel row in the picture: the plain loop
        }
#else
        // A run that starts at the output width is never met by the loop below, which therefore
        // handles each column.
        const int runStart = outShape.w, runEnd = outShape.w;
#endif
        for (int ox = 0; ox < outShape.w; ++ox) {
            // Skips the finished run. If the run is empty, runEnd equals runStart and the column
            // is computed as usual.
            if (ox == runStart)
                ox = runEnd;
            if (ox >= outShape.w)
                break;
            const int ix0 = ox * window.strideW - window.padLeft;
            size_t taps = 0;
            if (ix0 >= 0 && ix0 + reach < inShape.w) {
                for (size_t t = 0; t < rowTaps; ++t) {
                    // The shared offsets were made for a first tap in column 0. Adding ix0 * c
                    // moves the whole list to this pixel, while the filter offsets stay as they
                    // are.
                    inOffsets[t] = rowInOffsets[t] + size_t(ix0) * c;
                    filterOffsets[t] = rowFilterOffsets[t];
                }
                taps = rowTaps;
            } else {
                // Near the left or right edge the list is built tap by tap, keeping only those
                // inside the picture.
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
            // The restrict qualifiers promise that output, input and filter do not overlap, so
            // this operator cannot work in place.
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
            // Channels that do not fill a block: with 20 channels, 16 to 19 are summed here one at
            // a time.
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

namespace {

// The mask layer's stamps: one output channel from a 2x2 kernel. Each tap's dot product is
// summed over the input channels in order, as a single sum would be.
inline void addStamps(const float* s, int iy, int ix, int strideH, int strideW, int padTop, int padLeft,
                      float* out, Shape outShape)
{
    // Tap t stands for kernel row t / 2 and column t % 2, so tap 3 is the lower right one. Values
    // are added to what out already holds, because stamps of neighbouring pixels may overlap; taps
    // outside the output are dropped.
    for (int t = 0; t < 4; ++t) {
        const int oy = iy * strideH - padTop + t / 2, ox = ix * strideW - padLeft + t % 2;
        if (oy >= 0 && oy < outShape.h && ox >= 0 && ox < outShape.w)
            out[size_t(oy) * outShape.w + ox] += s[t];
    }
}

#ifdef KESTRELON_GEMM_AVX2
// The four sums of eight neighbouring pixels, two pixels to a register: the eight pixels' sums
// are independent, so their additions overlap instead of waiting on each other.
__attribute__((target("avx2"))) void stampDots8(const float* ip, int cin, const float* wt, float* s)
{
    // Register q holds the four tap sums of pixel 2q in its lower half and those of pixel 2q + 1
    // in its upper half.
    __m256 acc[4];
    for (auto& a : acc)
        a = _mm256_setzero_ps();
    for (int ci = 0; ci < cin; ++ci) {
        // Both halves get the same four weights of channel ci, since the two pixels are multiplied
        // by the same kernel.
        const __m256 w = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(wt + ci * 4));
        for (int q = 0; q < 4; ++q) {
            const float* p0 = ip + size_t(2 * q) * cin + ci;
            const __m256 x = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_broadcast_ss(p0)),
                                                  _mm_broadcast_ss(p0 + cin), 1);
            acc[q] = _mm256_add_ps(acc[q], _mm256_mul_ps(x, w));
        }
    }
    // Storing the registers in order leaves tap t of pixel p at s[p * 4 + t], the layout addStamps
    // is called with; s needs room for 32 floats.
    for (int q = 0; q < 4; ++q)
        _mm256_storeu_ps(s + q * 8, acc[q]);
}
#endif

// Adds the 2x2 stamps of all input pixels to an output that must already contain the bias. All
// four taps of a pixel are summed in one pass over its channels, so each input value is read once.
KESTRELON_HOT
void maskStamps2x2(const float* in, Shape inShape, const ConvFilter& filter, int strideH, int strideW,
                   int padTop, int padLeft, float* out, Shape outShape)
{
    constexpr int T = 4;
    const int cin = inShape.c;
    // The prepared weights run tap by tap. Reordering them by channel puts the four weights that
    // one input value needs next to each other, ready for a four-lane load.
    std::vector<float> tapWeights(size_t(cin) * T); // [ci][tap]
    for (int t = 0; t < T; ++t)
        for (int ci = 0; ci < cin; ++ci)
            tapWeights[size_t(ci) * T + t] = filter.weights[size_t(t) * cin + ci];
    const float* wt = tapWeights.data();
    for (int iy = 0; iy < inShape.h; ++iy) {
        const float* row = in + size_t(iy) * inShape.w * cin;
        int ix = 0;
#ifdef KESTRELON_GEMM_AVX2
        if (haveAvx2()) {
            float s8[8 * T];
            // A row of 20 pixels takes two batches of eight, and the loop below does the last
            // four.
            for (; ix + 8 <= inShape.w; ix += 8) {
                stampDots8(row + size_t(ix) * cin, cin, wt, s8);
                for (int p = 0; p < 8; ++p)
                    addStamps(s8 + p * T, iy, ix + p, strideH, strideW, padTop, padLeft, out, outShape);
            }
        }
#endif
        for (; ix < inShape.w; ++ix) {
            const float* __restrict ip = row + size_t(ix) * cin;
            float s[T] = {};
            for (int ci = 0; ci < cin; ++ci)
                for (int t = 0; t < T; ++t)
                    s[t] += ip[ci] * wt[ci * T + t];
            addStamps(s, iy, ix, strideH, strideW, padTop, padLeft, out, outShape);
        }
    }
}

} // namespace

// Runs a convolution backwards: the output starts as the bias, then each input pixel adds a copy
// of the kernel scaled by its values. With stride 2, kernel 2 and no padding, input column 3 adds
// to output columns 6 and 7. Because of the adding, the bias has to be written before the first
// stamp.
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
    // This shape goes to the faster routine, which relies on the fill above for its starting
    // values.
    if (cout == 1 && filter.kernelH == 2 && filter.kernelW == 2) {
        maskStamps2x2(in, inShape, filter, strideH, strideW, padTop, padLeft, out, outShape);
        return;
    }
    for (int iy = 0; iy < inShape.h; ++iy) {
        for (int ix = 0; ix < inShape.w; ++ix) {
            const float* ip = in + (size_t(iy) * inShape.w + ix) * cin;
            for (int ky = 0; ky < filter.kernelH; ++ky) {
                // A stamp can reach beyond the output when padding is cut off, so each of its rows
                // and columns is tested before writing.
                const int oy = iy * strideH - padTop + ky;
                if (oy < 0 || oy >= outShape.h)
                    continue;
                for (int kx = 0; kx < filter.kernelW; ++kx) {
                    const int ox = ix * strideW - padLeft + kx;
                    if (ox < 0 || ox >= outShape.w)
                        continue;
                    float* o = out + (size_t(oy) * outShape.w + ox) * cout;
                    // Each kernel position has a block of cin rows by cout weights, the order
                    // prepareConvFilter produces.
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

// Averages the window over each channel, counting just the pixels inside the picture. The kernel's
// dilation is not used here. The activation runs as a separate pass at the end.
KESTRELON_HOT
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
            // Dividing by the taps found keeps the borders from being darkened: a 3x3 window at a
            // corner with padding 1 covers 4 pixels and is scaled by 1/4, not 1/9. A window
            // entirely outside gives 0.
            const float scale = taps > 0 ? 1.0f / float(taps) : 0.0f;
            for (int ch = 0; ch < c; ++ch)
                o[ch] *= scale;
        }
    }
    applyActivation(act, out, outShape.count());
}

// Averages each channel over the whole picture and writes inShape.c values. The picture must have
// at least one pixel, because the sums are scaled by the reciprocal of the pixel count.
KESTRELON_HOT
void meanSpatial(const float* in, Shape inShape, float* out)
{
    const int c = inShape.c;
    const size_t pixels = size_t(inShape.h) * inShape.w;
    // Sixteen channels' sums at a time stay in registers; each sums its pixels in order.
    constexpr int CB = 16;
    int ch = 0;
    // Of 40 channels, 32 are summed in two blocks, each with its own pass over the picture; ch
    // then stands at 32 for the remaining 8.
    for (; ch + CB <= c; ch += CB) {
        float acc[CB] = {};
        for (size_t p = 0; p < pixels; ++p) {
            const float* __restrict ip = in + p * c + ch;
            for (int q = 0; q < CB; ++q)
                acc[q] += ip[q];
        }
        std::copy(acc, acc + CB, out + ch);
    }
    // The remaining channels are summed directly in out, so they must be cleared first; the
    // finished blocks before ch are left alone.
    std::fill(out + ch, out + c, 0.0f);
    for (size_t p = 0; p < pixels; ++p)
        for (int k = ch; k < c; ++k)
            out[k] += in[p * c + k];
    const float scale = 1.0f / float(pixels);
    for (int k = 0; k < c; ++k)
        out[k] *= scale;
}

namespace {

// Applies op to two tensors, repeating along each axis where one of them has size 1. Each axis of
// a and b must therefore match the output or be 1, which is not tested here. Two common shape
// pairs get simple loops before the general one.
template <typename Op>
KESTRELON_HOT_INLINE void broadcast(const float* a, Shape as, const float* b, Shape bs, float* out, Shape os,
                                    Op op)
{
    if (as == os && bs == os) {
        const size_t n = os.count();
        for (size_t i = 0; i < n; ++i)
            out[i] = op(a[i], b[i]);
        return;
    }
    // A per-channel vector against a whole tensor (the squeeze-and-excite scale): one row of
    // channels over and over.
    const Shape channels{1, 1, os.c};
    if ((as == os && bs == channels) || (bs == os && as == channels)) {
        // Remembers which operand is the full tensor, so that op still receives a's value first
        // whichever way round they came.
        const bool aWhole = as == os;
        const float* __restrict whole = aWhole ? a : b;
        const float* __restrict row = aWhole ? b : a;
        const size_t pixels = size_t(os.h) * os.w;
        for (size_t p = 0; p < pixels; ++p) {
            const float* __restrict w = whole + p * os.c;
            float* __restrict o = out + p * os.c;
            if (aWhole)
                for (int ch = 0; ch < os.c; ++ch)
                    o[ch] = op(w[ch], row[ch]);
            else
                for (int ch = 0; ch < os.c; ++ch)
                    o[ch] = op(row[ch], w[ch]);
        }
        return;
    }
    for (int y = 0; y < os.h; ++y) {
        for (int x = 0; x < os.w; ++x) {
            // An axis of size 1 keeps index 0 for all output positions, which repeats its single
            // row or column.
            const float* ar = a + (size_t(as.h == 1 ? 0 : y) * as.w + (as.w == 1 ? 0 : x)) * as.c;
            const float* br = b + (size_t(bs.h == 1 ? 0 : y) * bs.w + (bs.w == 1 ? 0 : x)) * bs.c;
            float* o = out + (size_t(y) * os.w + x) * os.c;
            // The choice is made once per pixel so that the channel loops carry no test. An
            // operand with one channel supplies a single value for all of the output's channels.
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
                // Neither operand has the output's channel count, so both have one channel and the
                // result is computed once and copied.
                const float v = op(ar[0], br[0]);
                for (int ch = 0; ch < os.c; ++ch)
                    o[ch] = v;
            }
        }
    }
}

} // namespace

// The activation is applied to the finished sum in a second pass. The cloned function contains the
// inlined broadcast, so the AVX2 copy covers that loop too.
KESTRELON_HOT
void add(const float* a, Shape aShape, const float* b, Shape bShape, Activation act, float* out,
         Shape outShape)
{
    broadcast(a, aShape, b, bShape, out, outShape, [](float x, float y) { return x + y; });
    applyActivation(act, out, outShape.count());
}

// Works as add does, with the product in place of the sum.
KESTRELON_HOT
void mul(const float* a, Shape aShape, const float* b, Shape bShape, Activation act, float* out,
         Shape outShape)
{
    broadcast(a, aShape, b, bShape, out, outShape, [](float x, float y) { return x * y; });
    applyActivation(act, out, outShape.count());
}

KESTRELON_HOT
void relu(const float* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = std::max(in[i], 0.0f);
}

KESTRELON_HOT
void relu6(const float* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = std::min(std::max(in[i], 0.0f), 6.0f);
}

// Computes x * clamp(x + 3, 0, 6) / 6: inputs up to -3 give zero, inputs from 3 up pass almost
// unchanged, and 1 gives 1 * 4 / 6, about 0.667.
KESTRELON_HOT
void hardSwish(const float* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = in[i] * std::min(std::max(in[i] + 3.0f, 0.0f), 6.0f) * (1.0f / 6.0f);
}

namespace {

#ifdef KESTRELON_GEMM_AVX2
// 1 / (1 + e^-x), eight at a time: e^-x from a degree-6 polynomial on the remainder after whole
// powers of two (within 2 ulp of expf). Arguments are clamped to where e^-x stays finite, which
// changes no result in float, and a NaN comes out as a number in 0..1.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 logisticAvx2(__m256 x)
{
    __m256 v = _mm256_sub_ps(_mm256_setzero_ps(), x);
    // With the limit as second operand, the max also replaces a NaN by -87, so the later steps
    // work on an ordinary number.
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    // The nearest whole number of powers of two, so e^v = 2^n * e^r with r within about 0.35 of
    // zero, where a short polynomial is accurate.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(v, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The two constants together are ln 2: 0.693359375 - 0.000212194 = 0.693147181. The first has
    // few significant bits, so its multiple of n is exact, and the second step brings in the rest
    // without losing digits of the remainder.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), v);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    // Adds the leading terms, giving p * r^2 + r + 1. For x = 0 both n and r are 0, so this is 1,
    // the scale is 1 and the result is 1 / (1 + 1) = 0.5.
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n in the exponent bits; n lies in -126..127 after the clamp.
    const __m256i scale =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
    return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

__attribute__((target("avx2,fma"))) void logisticAvx2(const float* in, float* out, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, logisticAvx2(_mm256_loadu_ps(in + i)));
    // With 11 values, the last three are copied into a buffer of eight, so neither the load nor
    // the store goes past the arrays. The results of the padding lanes are thrown away.
    if (i < count) {
        // The tail through the same formula, so that equal inputs give equal outputs everywhere.
        float tail[8] = {};
        std::copy(in + i, in + count, tail);
        _mm256_storeu_ps(tail, logisticAvx2(_mm256_loadu_ps(tail)));
        std::copy(tail, tail + (count - i), out + i);
    }
}
#endif

} // namespace

// Uses the vector version where the processor has it, and std::exp elsewhere; the two may differ
// in the last bits.
void logistic(const float* in, float* out, size_t count)
{
#ifdef KESTRELON_GEMM_AVX2
    if (haveAvx2()) {
        logisticAvx2(in, out, count);
        return;
    }
#endif
    for (size_t i = 0; i < count; ++i)
        out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

// Resizes with the weighted mean of up to four input pixels. Positions are worked out once for
// each output row and column, and the pixel loop then combines the two lists. Both shapes must
// have the same number of channels.
KESTRELON_HOT
void resizeBilinear(const float* in, Shape inShape, bool alignCorners, bool halfPixelCenters, float* out,
                    Shape outShape)
{
    const auto scaleOf = [&](int inSize, int outSize) {
        // Aligned corners map the last output exactly to the last input: 3 to 5 gives 2 / 4 = 0.5,
        // and output 4 lands on input 2. A single output is excluded because the divisor would be
        // 0.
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
            // With half-pixel centres, going from 4 to 8 has scale 0.5, so output 0 lies at 0.5 *
            // 0.5 - 0.5 = -0.25 and output 1 at 0.25.
            const float pos = halfPixelCenters ? (float(i) + 0.5f) * scale - 0.5f : float(i) * scale;
            // At -0.25 both neighbours become 0, and at 3.25 in a row of 4 both become 3. A
            // fraction outside the usual range does no harm there, since the weights 1 - frac and
            // frac go to the same pixel and still add up to 1.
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
            const float* __restrict p00 = in + (size_t(ty.lo) * inShape.w + tx.lo) * c;
            const float* __restrict p01 = in + (size_t(ty.lo) * inShape.w + tx.hi) * c;
            const float* __restrict p10 = in + (size_t(ty.hi) * inShape.w + tx.lo) * c;
            const float* __restrict p11 = in + (size_t(ty.hi) * inShape.w + tx.hi) * c;
            float* __restrict o = out + (size_t(oy) * outShape.w + ox) * c;
            // The four weights sum to 1, up to rounding. At fractions of 0.25 on both axes they
            // are 0.5625, 0.1875, 0.1875 and 0.0625.
            const float w00 = (1.0f - ty.frac) * (1.0f - tx.frac), w01 = (1.0f - ty.frac) * tx.frac;
            const float w10 = ty.frac * (1.0f - tx.frac), w11 = ty.frac * tx.frac;
            for (int ch = 0; ch < c; ++ch)
                o[ch] = p00[ch] * w00 + p01[ch] * w01 + p10[ch] * w10 + p11[ch] * w11;
        }
    }
}

} // namespace platform::ops
