#include "imageops/ImageOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace platform {

// The row kernels are also built for AVX2 and picked at load time; the baseline build stays
// plain x86-64.
#if defined(__x86_64__) && defined(__GNUC__)
#define ROW_KERNEL __attribute__((target_clones("avx2", "default"))) __attribute__((noinline))
#else
#define ROW_KERNEL
#endif

namespace {

// round(x / 255) for x <= 255 * 255 + 255.
inline uint32_t div255(uint32_t x)
{
    x += 128;
    return (x + (x >> 8)) >> 8;
}

bool sameSize(const ConstImageView& a, const ImageView& b)
{
    return a.width == b.width && a.height == b.height;
}

// Pixels whose centres lie in [start, end), clipped to [0, limit).
void pixelSpan(double start, double end, int limit, int& first, int& last)
{
    // Clamped before the conversion: a rectangle may lie far outside the picture.
    const auto pixel = [limit](double v) {
        v = std::ceil(v - 0.5);
        return v > 0 ? (v < limit ? int(v) : limit) : 0;
    };
    first = pixel(start);
    last = pixel(end);
}

template <typename Slot> int pickSlot(int row, int (&held)[2], int otherNeeded, Slot fillSlot)
{
    if (held[0] == row)
        return 0;
    if (held[1] == row)
        return 1;
    const int slot = held[0] == otherNeeded ? 1 : 0;
    fillSlot(slot, row);
    held[slot] = row;
    return slot;
}

} // namespace

ImageOps::ImageOps() = default;

bool ImageOps::copy(ConstImageView src, ImageView dst)
{
    if (src.isEmpty() || dst.isEmpty() || !sameSize(src, dst))
        return false;
    const size_t bytes = size_t(src.width) * 4;
    for (int y = 0; y < src.height; ++y) {
        if (src.row(y) != dst.row(y))
            std::memmove(dst.row(y), src.row(y), bytes);
    }
    return true;
}

void ImageOps::fill(ImageView dst, QRgb color)
{
    if (dst.isEmpty())
        return;
    const QRgb p = qPremultiply(color);
    const uchar px[4] = {uchar(qBlue(p)), uchar(qGreen(p)), uchar(qRed(p)), uchar(qAlpha(p))};
    uchar* first = dst.row(0);
    for (int x = 0; x < dst.width; ++x)
        std::memcpy(first + x * 4, px, 4);
    for (int y = 1; y < dst.height; ++y)
        std::memcpy(dst.row(y), first, size_t(dst.width) * 4);
}

namespace {

// Pixels read as whole words; the type may alias the bytes of the image.
typedef uint32_t __attribute__((may_alias)) PixelWord;

// Each pixel's 255 - alpha repeated for its 4 channels.
ROW_KERNEL void inverseAlphas(const PixelWord* src, int count, PixelWord* out)
{
    for (int x = 0; x < count; ++x)
        out[x] = (255u - (src[x] >> 24)) * 0x01010101u;
}

// In 16-bit lanes, as the painter rounds: (t + (t >> 8) + 128) >> 8 with t = d * inv.
ROW_KERNEL void sourceOverRow(const uchar* src, const uint8_t* inv, int n, uchar* dst)
{
    for (int e = 0; e < n; ++e) {
        const uint16_t t = uint16_t(dst[e] * uint16_t(inv[e]));
        dst[e] = uchar(src[e] + (uint16_t(t + (t >> 8) + 128) >> 8));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// dst * inv, rounded as sourceOverRow rounds it, in 16-bit lanes; inv holds one 255 - alpha per
// channel.
__attribute__((target("avx2"), always_inline)) inline __m256i scaleByInverseAlpha(__m256i d, __m256i invLo,
                                                                                  __m256i invHi)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi16(128);
    __m256i tlo = _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), invLo);
    __m256i thi = _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), invHi);
    tlo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(tlo, _mm256_srli_epi16(tlo, 8)), half), 8);
    thi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(thi, _mm256_srli_epi16(thi, 8)), half), 8);
    return _mm256_packus_epi16(tlo, thi);
}

// Eight pixels of src over eight of dst: each alpha is spread over its pixel by a shuffle.
__attribute__((target("avx2"), always_inline)) inline __m256i sourceOverEight(__m256i s, __m256i d)
{
    const __m256i alphaOf = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 3, 3, 3,
                                             3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i inv = _mm256_sub_epi8(_mm256_set1_epi8(char(0xff)), _mm256_shuffle_epi8(s, alphaOf));
    return _mm256_add_epi8(
        s, scaleByInverseAlpha(d, _mm256_unpacklo_epi8(inv, zero), _mm256_unpackhi_epi8(inv, zero)));
}

// The lanes of the first count pixels of a group of eight (count 0 ... 8).
__attribute__((target("avx2"), always_inline)) inline __m256i firstLanes(int count)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// sourceOverRow in one pass, eight pixels at a time. Eight opaque pixels replace what is below
// them and eight transparent ones (all bytes zero) leave it, as the formula has it, without
// reading the destination. The last pixels short of a group go through masked loads and stores,
// which touch no other pixel.
__attribute__((target("avx2"))) void sourceOverAvx2(const uchar* src, uchar* dst, int count)
{
    const __m256i ones = _mm256_set1_epi8(char(0xff));
    const __m256i colors = _mm256_set1_epi32(0x00ffffff);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        auto* to = reinterpret_cast<__m256i*>(dst + x * 4);
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(s, colors), ones)) == -1) {
            _mm256_storeu_si256(to, s);
            continue;
        }
        if (_mm256_testz_si256(s, s))
            continue;
        _mm256_storeu_si256(to, sourceOverEight(s, _mm256_loadu_si256(to)));
    }
    if (x < count) {
        const __m256i lanes = firstLanes(count - x);
        auto* to = reinterpret_cast<int*>(dst + x * 4);
        const __m256i s = _mm256_maskload_epi32(reinterpret_cast<const int*>(src + x * 4), lanes);
        _mm256_maskstore_epi32(to, lanes, sourceOverEight(s, _mm256_maskload_epi32(to, lanes)));
    }
}

// sourceOverAvx2 with one source pixel for all.
__attribute__((target("avx2"))) void sourceOverColorAvx2(uint32_t color, uchar* dst, int count)
{
    const __m256i s = _mm256_set1_epi32(int(color));
    const __m256i inv = _mm256_set1_epi16(short(255 - (color >> 24)));
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        auto* to = reinterpret_cast<__m256i*>(dst + x * 4);
        _mm256_storeu_si256(to, _mm256_add_epi8(s, scaleByInverseAlpha(_mm256_loadu_si256(to), inv, inv)));
    }
    if (x < count) {
        const __m256i lanes = firstLanes(count - x);
        auto* to = reinterpret_cast<int*>(dst + x * 4);
        _mm256_maskstore_epi32(
            to, lanes, _mm256_add_epi8(s, scaleByInverseAlpha(_mm256_maskload_epi32(to, lanes), inv, inv)));
    }
}
#endif

} // namespace

void ImageOps::sourceOver(const uchar* src, uchar* dst, int count)
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        sourceOverAvx2(src, dst, count);
        return;
    }
#endif
    // In chunks, so that the alphas stay in a small buffer on the stack.
    constexpr int kChunk = 256;
    alignas(32) PixelWord inv[kChunk];
    for (int x = 0; x < count; x += kChunk) {
        const int n = std::min(kChunk, count - x);
        inverseAlphas(reinterpret_cast<const PixelWord*>(src + x * 4), n, inv);
        sourceOverRow(src + x * 4, reinterpret_cast<const uint8_t*>(inv), n * 4, dst + x * 4);
    }
}

void ImageOps::sourceOverColor(const uchar* color, uchar* dst, int count)
{
    PixelWord pixel;
    std::memcpy(&pixel, color, 4);
    const uint32_t alpha = pixel >> 24;
    if (count <= 0 || pixel == 0)
        return; // transparent: every pixel stays
    if (alpha == 255) {
        for (int x = 0; x < count; ++x)
            std::memcpy(dst + x * 4, color, 4);
        return;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        sourceOverColorAvx2(pixel, dst, count);
        return;
    }
#endif
    const uint16_t inv = uint16_t(255 - alpha);
    for (int e = 0; e < count * 4; ++e) {
        const uint16_t t = uint16_t(dst[e] * inv);
        dst[e] = uchar(color[e & 3] + (uint16_t(t + (t >> 8) + 128) >> 8));
    }
}

QSize ImageOps::downscaledSize(QSize size, int factor)
{
    if (factor < 1 || size.isEmpty())
        return {};
    return QSize((size.width() + factor - 1) / factor, (size.height() + factor - 1) / factor);
}

namespace {

inline uint64_t load64(const uint16_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store64(uint16_t* p, uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

ROW_KERNEL void accumulateRow(const uchar* row, int n, uint16_t* acc)
{
    for (int e = 0; e < n; ++e)
        acc[e] = uint16_t(acc[e] + row[e]);
}

// The first row of a block starts the column sums, instead of zeros first.
ROW_KERNEL void startRowSums(const uchar* row, int n, uint16_t* acc)
{
    for (int e = 0; e < n; ++e)
        acc[e] = row[e];
}

ROW_KERNEL void addRow(const uint16_t* row, int n, int32_t* sum)
{
    for (int e = 0; e < n; ++e)
        sum[e] += row[e];
}

ROW_KERNEL void boxRowFromSum(const int32_t* sum, const uint16_t* left, const uint16_t* right,
                              float innerWeight, float edgeWeight, int n, uint16_t* out)
{
    for (int e = 0; e < n; ++e) {
        const float v =
            float(sum[e]) * innerWeight + float(int32_t(left[e]) + int32_t(right[e])) * edgeWeight;
        out[e] = uint16_t(int32_t(v + 0.5f));
    }
}

ROW_KERNEL void boxRow(const uint16_t* top, const uint16_t* bottom, const uint16_t* leaving,
                       float innerWeight, float edgeWeight, int n, int32_t* sum, uint16_t* out)
{
    for (int e = 0; e < n; ++e) {
        const float v =
            float(sum[e]) * innerWeight + float(int32_t(top[e]) + int32_t(bottom[e])) * edgeWeight;
        out[e] = uint16_t(int32_t(v + 0.5f));
        sum[e] += int32_t(bottom[e]) - int32_t(leaving[e]);
    }
}

} // namespace

// Area average into m_work, scaled by outScale (16 gives the blur's 8.4 fixed point).
void ImageOps::downscaleToWork(ConstImageView src, int f, int smallW, int smallH, float outScale,
                               const RowRead& rowRead)
{
    m_blur = {}; // m_work is about to change
    const int W = src.width;
    const int n = W * 4;
    const int paddedN = smallW * f * 4;
    const int smallN = smallW * 4;
    m_work.resize(size_t(smallN) * smallH);
    const float toOutput = outScale / float(f * f);
    m_sums.resize(size_t(smallN));
    uint32_t* sums = m_sums.data();

    if (f <= 16) {
        // Column sums of up to 16 rows fit 16 bits, and so do the block sums, four channels
        // at a time in one 64-bit word.
        m_rowAcc.resize(size_t(paddedN));
        m_blockSums.resize(size_t(smallN));
        uint16_t* acc = m_rowAcc.data();
        uint16_t* block = m_blockSums.data();
        for (int sy = 0; sy < smallH; ++sy) {
            for (int k = 0; k < f; ++k) {
                const int y = sy * f + k;
                const uchar* row = src.row(std::min(y, src.height - 1));
                if (k == 0)
                    startRowSums(row, n, acc);
                else
                    accumulateRow(row, n, acc);
                if (rowRead && y < src.height)
                    rowRead(y, row);
            }
            for (int e = n; e < paddedN; ++e)
                acc[e] = acc[e - 4];
            for (int sx = 0; sx < smallW; ++sx) {
                const uint16_t* px = acc + size_t(sx) * f * 4;
                uint64_t sum = 0;
                for (int k = 0; k < f; ++k)
                    sum += load64(px + k * 4);
                store64(block + sx * 4, sum);
            }
            uint16_t* out = m_work.data() + size_t(sy) * smallN;
            for (int e = 0; e < smallN; ++e)
                out[e] = uint16_t(int32_t(float(block[e]) * toOutput + 0.5f));
        }
        return;
    }

    m_rowAcc32.resize(size_t(paddedN));
    uint32_t* acc = m_rowAcc32.data();
    for (int sy = 0; sy < smallH; ++sy) {
        std::fill(acc, acc + n, 0u);
        for (int k = 0; k < f; ++k) {
            const int y = sy * f + k;
            const uchar* row = src.row(std::min(y, src.height - 1));
            for (int e = 0; e < n; ++e)
                acc[e] += row[e];
            if (rowRead && y < src.height)
                rowRead(y, row);
        }
        for (int e = n; e < paddedN; ++e)
            acc[e] = acc[e - 4];
        std::fill(sums, sums + smallN, 0u);
        for (int sx = 0; sx < smallW; ++sx)
            for (int k = 0; k < f; ++k)
                for (int c = 0; c < 4; ++c)
                    sums[sx * 4 + c] += acc[(sx * f + k) * 4 + c];
        uint16_t* out = m_work.data() + size_t(sy) * smallN;
        for (int e = 0; e < smallN; ++e)
            out[e] = uint16_t(int32_t(double(sums[e]) * toOutput + 0.5));
    }
}

bool ImageOps::downscaleArea(ConstImageView src, int factor, ImageView dst)
{
    if (src.isEmpty() || dst.isEmpty() || factor < 1)
        return false;
    const QSize expected = downscaledSize(QSize(src.width, src.height), factor);
    if (expected != QSize(dst.width, dst.height))
        return false;
    downscaleToWork(src, factor, dst.width, dst.height, 1.0f);
    for (int y = 0; y < dst.height; ++y) {
        const uint16_t* in = m_work.data() + size_t(y) * dst.width * 4;
        uchar* out = dst.row(y);
        for (int e = 0; e < dst.width * 4; ++e)
            out[e] = uchar(in[e]);
    }
    return true;
}

ImageOps::Box ImageOps::boxForVariance(double v)
{
    Box box;
    if (!(v > 0))
        return box;
    int r = 0;
    while (double(r + 1) * (r + 2) / 3.0 <= v)
        ++r;
    const double s = 2 * r + 1;
    const double m2 = double(r) * (r + 1) * (2 * r + 1) / 3.0;
    const double denom = 2.0 * (r + 1) * (r + 1) - 2.0 * v;
    const double a = denom > 0 ? std::clamp((v * s - m2) / denom, 0.0, 1.0) : 0.0;
    box.radius = r;
    box.edge = uint32_t(std::clamp(std::lround(a * 256), 0L, 255L));
    return box;
}

namespace {

} // namespace

// Box passes down the columns of m_work (w x h pixels), whole rows at a time so that the
// loops run over contiguous memory; edge rows repeat outward.
void ImageOps::verticalBoxPasses(int w, int h, Box box, int passes)
{
    const int r = box.radius;
    // Normalised in float: exact for these magnitudes and vectorises without 32-bit multiplies.
    const float inv = 1.0f / float(uint32_t(2 * r + 1) * 256 + 2 * box.edge);
    const float innerWeight = 256.0f * inv;
    const float edgeWeight = float(box.edge) * inv;
    const int rowElems = w * 4;

    m_work2.resize(m_work.size());
    m_colSum.resize(size_t(rowElems));
    int32_t* sum = m_colSum.data();
    auto clampRow = [h](int y) { return std::clamp(y, 0, h - 1); };
    for (int pass = 0; pass < passes; ++pass) {
        const uint16_t* in = m_work.data();
        uint16_t* out = m_work2.data();
        std::fill(sum, sum + rowElems, 0);
        for (int k = -r; k <= r; ++k)
            addRow(in + size_t(clampRow(k)) * rowElems, rowElems, sum);
        for (int y = 0; y < h; ++y) {
            boxRow(in + size_t(clampRow(y - r - 1)) * rowElems, in + size_t(clampRow(y + r + 1)) * rowElems,
                   in + size_t(clampRow(y - r)) * rowElems, innerWeight, edgeWeight, rowElems, sum,
                   out + size_t(y) * rowElems);
        }
        m_work.swap(m_work2);
    }
}

// Separable box passes over m_work. Along a row the taps are whole pixels apart, so each tap
// is one contiguous pass over the padded row rather than a running sum that can't vectorise.
void ImageOps::boxBlurWork(int w, int h, Box box, int passes)
{
    const int r = box.radius;
    const float inv = 1.0f / float(uint32_t(2 * r + 1) * 256 + 2 * box.edge);
    const float innerWeight = 256.0f * inv;
    const float edgeWeight = float(box.edge) * inv;
    const int pad = r + 1;
    const int n = w * 4;
    m_padded.resize(size_t(w + 2 * pad) * 4);
    m_rowSum.resize(size_t(n));
    uint16_t* p = m_padded.data();
    int32_t* sum = m_rowSum.data();
    for (int y = 0; y < h; ++y) {
        uint16_t* row = m_work.data() + size_t(y) * n;
        for (int pass = 0; pass < passes; ++pass) {
            std::memcpy(p + pad * 4, row, size_t(n) * sizeof(uint16_t));
            for (int k = 0; k < pad; ++k) {
                std::memcpy(p + k * 4, row, 4 * sizeof(uint16_t));
                std::memcpy(p + (pad + w + k) * 4, row + (w - 1) * 4, 4 * sizeof(uint16_t));
            }
            std::fill(sum, sum + n, 0);
            for (int k = 1; k <= 2 * r + 1; ++k)
                addRow(p + k * 4, n, sum);
            boxRowFromSum(sum, p, p + (2 * r + 2) * 4, innerWeight, edgeWeight, n, row);
        }
    }
    verticalBoxPasses(w, h, box, passes);
}

namespace {

// Destination pixels first..first+count-1 sample the source at
// srcStart + (d + 0.5 - dstStart) * scale - 0.5, clamped to source pixels lo..hi. Kept as it is
// when asked for the same again (the same sizes frame after frame); returns whether it changed.
template <typename Axis>
bool buildAxis(Axis& axis, int first, int count, double srcStart, double dstStart, double scale, int lo,
               int hi)
{
    const typename Axis::Key key{first, count, lo, hi, srcStart, dstStart, scale};
    if (axis.key == key)
        return false;
    axis.key = key;
    axis.i0.resize(size_t(count));
    axis.i1.resize(size_t(count));
    axis.w.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        const double s =
            std::clamp(srcStart + (first + i + 0.5 - dstStart) * scale - 0.5, double(lo), double(hi));
        int i0 = int(std::floor(s));
        int w = int(std::lround((s - i0) * 256));
        if (w >= 256) {
            ++i0;
            w = 0;
        }
        i0 = std::clamp(i0, lo, hi);
        axis.i0[size_t(i)] = i0;
        axis.i1[size_t(i)] = std::min(i0 + 1, hi);
        axis.w[size_t(i)] = uint16_t(w);
    }
    return true;
}

// Widened rows hold 8.3 fixed point and rows are mixed with weights in 1/32, so that the
// per-pixel vertical step and the blend stay within 16-bit lanes.
inline uint16_t rowWeight(uint16_t w256)
{
    return uint16_t((w256 + 4) >> 3);
}

// One 8-bit BGRA source row widened to the destination's columns (8.3), with weights in 1/32;
// the four channels are spread into the 16-bit lanes of one 64-bit word.
inline uint64_t spreadPixel(const uchar* p)
{
    uint32_t v32;
    std::memcpy(&v32, p, 4);
    uint64_t v = v32;
    v = (v | (v << 16)) & 0x0000ffff0000ffffull;
    return (v | (v << 8)) & 0x00ff00ff00ff00ffull;
}

void widenPixelsPlain(const uchar* src, const int32_t* i0, const int32_t* i1, const uint16_t* w, int count,
                      uint16_t* out)
{
    constexpr uint64_t round = 0x0002000200020002ull;
    for (int x = 0; x < count; ++x) {
        const uint64_t wb = (w[x] + 4u) >> 3;
        const uint64_t v = spreadPixel(src + i0[x] * 4) * (32 - wb) + spreadPixel(src + i1[x] * 4) * wb;
        store64(out + x * 4, ((v + round) >> 2) & 0x3fff3fff3fff3fffull);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, eight pixels at a time: the source pixels come in by gathers, which the compiler
// does not use on its own.
// When the eight pixels' sources lie within eight pixels of the first (any upscale, mild
// reductions) they come from one load and a shuffle instead.
__attribute__((target("avx2"))) void widenPixelsAvx2(const uchar* src, int srcWidth, const int32_t* i0,
                                                     const int32_t* i1, const uint16_t* w, int count,
                                                     uint16_t* out)
{
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i thirtyTwo = _mm256_set1_epi16(32);
    const __m128i four = _mm_set1_epi16(4);
    const __m256i seven = _mm256_set1_epi32(7);
    const int* base = reinterpret_cast<const int*>(src);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i j0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i0 + x));
        const __m256i j1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i1 + x));
        const int first = i0[x];
        __m256i a, b;
        const __m256i first8 = _mm256_set1_epi32(first);
        const __m256i o0 = _mm256_sub_epi32(j0, first8);
        const __m256i o1 = _mm256_sub_epi32(j1, first8);
        // Offsets in 0..7 (unsigned: negative ones fail too) and the eight pixels inside the row.
        const __m256i inWindow = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(o0, seven), o0),
                                                  _mm256_cmpeq_epi32(_mm256_min_epu32(o1, seven), o1));
        const __m256i fifteen = _mm256_set1_epi32(15);
        const __m256i inTwoWindows = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(o0, fifteen), o0),
                                                      _mm256_cmpeq_epi32(_mm256_min_epu32(o1, fifteen), o1));
        if (first + 8 <= srcWidth && _mm256_movemask_epi8(inWindow) == -1) {
            const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + first));
            a = _mm256_permutevar8x32_epi32(window, o0);
            b = _mm256_permutevar8x32_epi32(window, o1);
        } else if (first + 16 <= srcWidth && _mm256_movemask_epi8(inTwoWindows) == -1) {
            // Reductions of up to about 1.9: sixteen pixels in two loads, each lane from the
            // half its offset points into.
            const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + first));
            const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + first + 8));
            const __m256i a0 = _mm256_permutevar8x32_epi32(low, o0);
            const __m256i a1 = _mm256_permutevar8x32_epi32(high, o0); // uses the low 3 bits
            const __m256i b0 = _mm256_permutevar8x32_epi32(low, o1);
            const __m256i b1 = _mm256_permutevar8x32_epi32(high, o1);
            a = _mm256_blendv_epi8(a0, a1, _mm256_cmpgt_epi32(o0, seven));
            b = _mm256_blendv_epi8(b0, b1, _mm256_cmpgt_epi32(o1, seven));
        } else {
            a = _mm256_i32gather_epi32(base, j0, 4);
            b = _mm256_i32gather_epi32(base, j1, 4);
        }
        const __m128i wb =
            _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + x)), four), 3);
        // Each pixel's weight in the four lanes of its channels.
        const __m128i lo = _mm_unpacklo_epi16(wb, wb); // w0 w0 w1 w1 w2 w2 w3 w3
        const __m128i hi = _mm_unpackhi_epi16(wb, wb);
        const __m256i w03 = _mm256_set_m128i(_mm_unpackhi_epi32(lo, lo), _mm_unpacklo_epi32(lo, lo));
        const __m256i w47 = _mm256_set_m128i(_mm_unpackhi_epi32(hi, hi), _mm_unpacklo_epi32(hi, hi));
        const __m256i a03 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(a));
        const __m256i a47 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1));
        const __m256i b03 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b));
        const __m256i b47 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1));
        const __m256i v03 = _mm256_add_epi16(_mm256_mullo_epi16(a03, _mm256_sub_epi16(thirtyTwo, w03)),
                                             _mm256_mullo_epi16(b03, w03));
        const __m256i v47 = _mm256_add_epi16(_mm256_mullo_epi16(a47, _mm256_sub_epi16(thirtyTwo, w47)),
                                             _mm256_mullo_epi16(b47, w47));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4),
                            _mm256_srli_epi16(_mm256_add_epi16(v03, two), 2));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4 + 16),
                            _mm256_srli_epi16(_mm256_add_epi16(v47, two), 2));
    }
    widenPixelsPlain(src, i0 + x, i1 + x, w + x, count - x, out + x * 4);
}
#endif

// One 8-bit BGRA source row of srcWidth pixels widened to the destination's columns (see
// widenPixelsPlain).
void widenPixels(const uchar* src, int srcWidth, const int32_t* i0, const int32_t* i1, const uint16_t* w,
                 int count, uint16_t* out)
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        widenPixelsAvx2(src, srcWidth, i0, i1, w, count, out);
        return;
    }
#endif
    widenPixelsPlain(src, i0, i1, w, count, out);
}

// One mask row widened to the destination's columns (8.3).
void widenMask(const uchar* src, const int32_t* i0, const int32_t* i1, const uint16_t* w, int count,
               uint16_t* out)
{
    for (int x = 0; x < count; ++x) {
        const uint32_t wb = w[x];
        out[x] = uint16_t((src[i0[x]] * (256 - wb) + src[i1[x]] * wb + 16) >> 5);
    }
}

// Widened mask pixels go in groups of 16 that, when the mask is scaled up, find both sources of
// every pixel in one 16-byte window of the mask row: where the window starts (-1 when the
// sources lie further apart) and each pixel's two offsets in it, worked out once per mask size.
constexpr int kMaskGroup = 16;

void buildMaskGroups(const int32_t* i0, const int32_t* i1, int count, int srcWidth,
                     std::vector<int32_t>& start, std::vector<uint8_t>& pick)
{
    const int groups = count / kMaskGroup;
    start.assign(size_t(groups), -1);
    pick.assign(size_t(groups) * 2 * kMaskGroup, 0);
    if (srcWidth < kMaskGroup)
        return;
    for (int g = 0; g < groups; ++g) {
        const int x = g * kMaskGroup;
        // The window may not reach past the row; sources only grow along it.
        const int from = std::min(i0[x], srcWidth - kMaskGroup);
        uint8_t* offsets = pick.data() + size_t(g) * 2 * kMaskGroup;
        bool fits = true;
        for (int k = 0; k < kMaskGroup && fits; ++k) {
            const int a = i0[x + k] - from;
            const int b = i1[x + k] - from;
            fits = a >= 0 && a < kMaskGroup && b >= 0 && b < kMaskGroup;
            offsets[k] = uint8_t(a);
            offsets[kMaskGroup + k] = uint8_t(b);
        }
        if (fits)
            start[size_t(g)] = from;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// widenMask sixteen pixels at a time: each group's sources come from one load and two byte
// shuffles instead of a load per source. The sums stay below 2^16, as in widenMask.
__attribute__((target("avx2"))) void widenMaskAvx2(const uchar* src, const int32_t* start,
                                                   const uint8_t* pick, const int32_t* i0, const int32_t* i1,
                                                   const uint16_t* w, int count, uint16_t* out)
{
    const __m256i whole = _mm256_set1_epi16(256);
    const __m256i half = _mm256_set1_epi16(16);
    const int groups = count / kMaskGroup;
    for (int g = 0; g < groups; ++g) {
        const int x = g * kMaskGroup;
        if (start[g] < 0) {
            widenMask(src, i0 + x, i1 + x, w + x, kMaskGroup, out + x);
            continue;
        }
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + start[g]));
        const uint8_t* offsets = pick + size_t(g) * 2 * kMaskGroup;
        const __m256i a = _mm256_cvtepu8_epi16(
            _mm_shuffle_epi8(window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets))));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(
            window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + kMaskGroup))));
        const __m256i wb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + x));
        const __m256i v = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_sub_epi16(whole, wb)), _mm256_mullo_epi16(b, wb)),
            half);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_srli_epi16(v, 5));
    }
    const int done = groups * kMaskGroup;
    widenMask(src, i0 + done, i1 + done, w + done, count - done, out + done);
}
#endif

// Vertical step between two widened rows (wb in 1/32), back to 8 bits. The sums stay below
// 2^16, so the truncating casts only tell the vectoriser to use 16-bit lanes.
inline uint8_t mixRows(uint16_t a, uint16_t b, uint16_t wa, uint16_t wb)
{
    return uint8_t(uint16_t(uint16_t(a * wa) + uint16_t(b * wb) + 128) >> 8);
}

// round((f * m + b * (255 - m)) / 255), in 16-bit lanes.
inline uint8_t mix255(uint16_t f, uint16_t b, uint16_t m)
{
    const uint16_t x = uint16_t(uint16_t(f * m) + uint16_t(b * uint16_t(255 - m)) + 128);
    return uint8_t(uint16_t(x + (x >> 8)) >> 8);
}

ROW_KERNEL void interpolateRows(const uint16_t* a, const uint16_t* b, uint16_t wb, int n, uint8_t* out)
{
    const uint16_t wa = uint16_t(32 - wb);
    for (int e = 0; e < n; ++e)
        out[e] = mixRows(a[e], b[e], wa, wb);
}

ROW_KERNEL void blendRows(const uchar* fg, const uchar* bg, const uint8_t* m, int n, uchar* out)
{
    for (int e = 0; e < n; ++e)
        out[e] = mix255(fg[e], bg[e], m[e]);
}

// The blurred row comes from two widened rows on the fly, so no full-size copy is kept.
ROW_KERNEL void blendRowsOverMix(const uchar* fg, const uint16_t* a, const uint16_t* b, uint16_t wb,
                                 const uint8_t* m, int n, uchar* out)
{
    const uint16_t wa = uint16_t(32 - wb);
    for (int e = 0; e < n; ++e)
        out[e] = mix255(fg[e], mixRows(a[e], b[e], wa, wb), m[e]);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Four pixels' blurred values from two widened rows (mixRows), 16 channels per register.
AVX2_INLINE __m256i mixRowsAvx2(const uint16_t* a, const uint16_t* b, __m256i wa, __m256i wb)
{
    const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(av, wa), _mm256_mullo_epi16(bv, wb));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

// Eight pixels from two registers of four: packed per 128-bit lane, then put back in order.
AVX2_INLINE void storeEight(uchar* out, __m256i lo, __m256i hi)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8));
}

// blendRowsOverMix with one mask value per pixel, eight pixels at a time: each value is spread
// over its pixel by a shuffle, and groups of eight that are all person or all background take
// the camera pixels or the blurred ones as they are (mix255 returns them exactly there).
// Returns how many pixels it did (whole groups of eight).
__attribute__((target("avx2"))) int blendOverMixAvx2(const uchar* fg, const uint16_t* a, const uint16_t* b,
                                                     uint16_t wb, const uint8_t* mask, int count, uchar* out)
{
    const __m256i wa16 = _mm256_set1_epi16(short(32 - wb));
    const __m256i wb16 = _mm256_set1_epi16(short(wb));
    const __m256i half = _mm256_set1_epi16(128);
    const __m256i full = _mm256_set1_epi16(255);
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const size_t e = size_t(x) * 4;
        uint64_t m8;
        std::memcpy(&m8, mask + x, 8);
        if (m8 == ~uint64_t(0)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fg + e)));
            continue;
        }
        if (m8 == 0) {
            storeEight(out + e, mixRowsAvx2(a + e, b + e, wa16, wb16),
                       mixRowsAvx2(a + e + 16, b + e + 16, wa16, wb16));
            continue;
        }
        __m256i result[2];
        for (int k = 0; k < 2; ++k) {
            const size_t ek = e + size_t(k) * 16;
            const __m256i f =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fg + ek)));
            const __m256i blur = mixRowsAvx2(a + ek, b + ek, wa16, wb16);
            const __m128i m4 = _mm_cvtsi32_si128(int(uint32_t(m8 >> (32 * k))));
            const __m256i m = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(m4, spread));
            const __m256i v =
                _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(f, m),
                                                  _mm256_mullo_epi16(blur, _mm256_sub_epi16(full, m))),
                                 half);
            result[k] = _mm256_srli_epi16(_mm256_add_epi16(v, _mm256_srli_epi16(v, 8)), 8);
        }
        storeEight(out + e, result[0], result[1]);
    }
    return x;
}
#endif

// a and b mixed with weights in 1/16 (8.4 in, 8.3 out), in 16-bit lanes.
ROW_KERNEL void lerpRow16(const uint16_t* a, const uint16_t* b, uint16_t wb, int n, uint16_t* out)
{
    const uint16_t wa = uint16_t(16 - wb);
    for (int e = 0; e < n; ++e)
        out[e] = uint16_t(uint16_t(uint16_t(a[e] * wa) + uint16_t(b[e] * wb) + 16) >> 5);
}

// Each mask value repeated for the 4 channels of its pixel.
ROW_KERNEL void expandMask(const uchar* m, int count, uint8_t* out)
{
    for (int x = 0; x < count; ++x) {
        const uint32_t v = m[x];
        const uint32_t quad = v | (v << 8) | (v << 16) | (v << 24);
        std::memcpy(out + x * 4, &quad, 4);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// For four output pixels whose left sources are the first or the second pixel of a window of
// four (bit k set: the second), the window's 32-bit halves that make up each left source.
alignas(32) constexpr int32_t kLeftSources[16][8] = {
    {0, 1, 0, 1, 0, 1, 0, 1}, {2, 3, 0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 0, 1, 0, 1}, {2, 3, 2, 3, 0, 1, 0, 1},
    {0, 1, 0, 1, 2, 3, 0, 1}, {2, 3, 0, 1, 2, 3, 0, 1}, {0, 1, 2, 3, 2, 3, 0, 1}, {2, 3, 2, 3, 2, 3, 0, 1},
    {0, 1, 0, 1, 0, 1, 2, 3}, {2, 3, 0, 1, 0, 1, 2, 3}, {0, 1, 2, 3, 0, 1, 2, 3}, {2, 3, 2, 3, 0, 1, 2, 3},
    {0, 1, 0, 1, 2, 3, 2, 3}, {2, 3, 0, 1, 2, 3, 2, 3}, {0, 1, 2, 3, 2, 3, 2, 3}, {2, 3, 2, 3, 2, 3, 2, 3},
};

// A working-image row widened four output pixels at a time, in order: each group's sources come
// from one load of four padded pixels and two permutes, and its four weights are spread over
// their channels by a shuffle. Same arithmetic as lerpRow16. Returns how many pixels it did.
__attribute__((target("avx2"))) int widenWorkRowAvx2(const uint16_t* pad, const int32_t* first,
                                                     const uint8_t* leftBits, const uint16_t* weights,
                                                     int groups, uint16_t* out)
{
    const __m256i sixteen = _mm256_set1_epi16(16);
    const __m256i nextPixel = _mm256_set1_epi32(2);
    const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, 4, 5,
                                            4, 5, 6, 7, 6, 7, 6, 7, 6, 7);
    for (int g = 0; g < groups; ++g) {
        const __m256i window =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pad + size_t(first[g]) * 4));
        const __m256i left = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLeftSources[leftBits[g]]));
        const __m256i a = _mm256_permutevar8x32_epi32(window, left);
        const __m256i b = _mm256_permutevar8x32_epi32(window, _mm256_add_epi32(left, nextPixel));
        int64_t w4;
        std::memcpy(&w4, weights + g * 4, sizeof w4);
        const __m256i wb = _mm256_shuffle_epi8(_mm256_set1_epi64x(w4), spread);
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_sub_epi16(sixteen, wb)), _mm256_mullo_epi16(b, wb)),
            sixteen);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(g) * 16), _mm256_srli_epi16(sum, 5));
    }
    return groups * 4;
}
#endif

} // namespace

void ImageOps::prepareUpscale(int dstW, int dstH, int f, int smallW, int smallH)
{
    buildAxis(m_upY, 0, dstH, 0.0, 0.0, 1.0 / f, 0, smallH - 1);
    m_phaseShift.resize(size_t(f));
    m_phaseWeight.resize(size_t(f));
    for (int j = 0; j < f; ++j) {
        const double s = (j + 0.5) / f - 0.5;
        const int d = int(std::floor(s));
        m_phaseShift[size_t(j)] = d;
        m_phaseWeight[size_t(j)] = uint16_t(std::lround((s - d) * 16));
    }
    // Two more edge pixels on the right, so that a window of four never reads past the row.
    m_padRow.resize(size_t(smallW + 4) * 4);
    m_phaseRow.resize(size_t(smallW + 2) * 4);
    for (auto& row : m_wide)
        row.resize(size_t(dstW) * 4);
    m_wideRow[0] = m_wideRow[1] = -1;
    // Output pixel x = q * f + j mixes padded pixels q + shift(j) + 1 and the one after it. When
    // every four output pixels take their left sources from two neighbours at most (any upscale
    // by 3 or more), rows are widened in order; otherwise phase by phase.
    const int groups = dstW / 4;
    m_upFirst.resize(size_t(groups));
    m_upLeftBits.resize(size_t(groups));
    m_upWeights.resize(size_t(groups) * 4);
    for (int g = 0; g < groups; ++g) {
        int bits = 0;
        for (int k = 0; k < 4; ++k) {
            const int x = g * 4 + k;
            const int left = x / f + m_phaseShift[size_t(x % f)] + 1;
            if (k == 0)
                m_upFirst[size_t(g)] = left;
            const int offset = left - m_upFirst[size_t(g)];
            if (offset > 1) {
                m_upFirst.clear();
                return;
            }
            bits |= offset << k;
            m_upWeights[size_t(x)] = m_phaseWeight[size_t(x % f)];
        }
        m_upLeftBits[size_t(g)] = uint8_t(bits);
    }
}

void ImageOps::prepareMask(ConstMaskView mask, int dstW, int dstH)
{
    m_mask = mask;
    m_maskSameSize = mask.width == dstW && mask.height == dstH;
    if (buildAxis(m_maskX, 0, dstW, 0.0, 0.0, double(mask.width) / dstW, 0, mask.width - 1))
        buildMaskGroups(m_maskX.i0.data(), m_maskX.i1.data(), dstW, mask.width, m_maskGroupStart,
                        m_maskGroupPick);
    buildAxis(m_maskY, 0, dstH, 0.0, 0.0, double(mask.height) / dstH, 0, mask.height - 1);
    for (auto& row : m_maskWide)
        row.resize(size_t(dstW));
    m_maskWideRow[0] = m_maskWideRow[1] = -1;
    m_maskPixels.resize(size_t(dstW));
    m_maskRow.resize(size_t(dstW) * 4);
}

// One frame row of the mask, each value repeated for the 4 channels of its pixel. The
// vertical step runs once per pixel, not per channel.
// Upscaling by a whole factor: output pixel q * f + j always mixes the same two neighbours of
// small pixel q with the same weights. With AVX2 the row is widened in order, four pixels at a
// time (widenWorkRowAvx2); otherwise each phase j is one contiguous 16-bit loop over the small
// row, then its results are dealt out to every f-th pixel.
void ImageOps::widenWorkRow(const uint16_t* src, int smallW, int f, int dstW, uint16_t* out)
{
    uint16_t* pad = m_padRow.data();
    std::memcpy(pad + 4, src, size_t(smallW) * 4 * sizeof(uint16_t));
    std::memcpy(pad, src, 4 * sizeof(uint16_t));
    for (int k = 1; k <= 3; ++k)
        std::memcpy(pad + (smallW + k) * 4, src + (smallW - 1) * 4, 4 * sizeof(uint16_t));
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && !m_upFirst.empty()) {
        const int done = widenWorkRowAvx2(pad, m_upFirst.data(), m_upLeftBits.data(), m_upWeights.data(),
                                          int(m_upFirst.size()), out);
        for (int x = done; x < dstW; ++x) {
            const int j = x % f;
            const uint16_t* a = pad + size_t(x / f + m_phaseShift[size_t(j)] + 1) * 4;
            lerpRow16(a, a + 4, m_phaseWeight[size_t(j)], 4, out + size_t(x) * 4);
        }
        return;
    }
#endif
    uint16_t* phase = m_phaseRow.data();
    for (int j = 0; j < f && j < dstW; ++j) {
        const int count = (dstW - 1 - j) / f + 1;
        const uint16_t* a = pad + (m_phaseShift[size_t(j)] + 1) * 4;
        lerpRow16(a, a + 4, m_phaseWeight[size_t(j)], count * 4, phase);
        for (int q = 0; q < count; ++q)
            store64(out + (size_t(q) * f + j) * 4, load64(phase + q * 4));
    }
}

const uint8_t* ImageOps::maskRow(int y)
{
    const uint8_t* pixels = maskPixelRow(y);
    expandMask(pixels, int(m_maskPixels.size()), m_maskRow.data());
    return m_maskRow.data();
}

const uint8_t* ImageOps::maskPixelRow(int y)
{
    if (m_maskSameSize)
        return m_mask.row(y);
    const int r0 = m_maskY.i0[size_t(y)];
    const int r1 = m_maskY.i1[size_t(y)];
    const int count = int(m_maskX.i0.size());
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
    auto fillSlot = [&](int slot, int row) {
#if defined(__x86_64__) && defined(__GNUC__)
        if (avx2) {
            widenMaskAvx2(m_mask.row(row), m_maskGroupStart.data(), m_maskGroupPick.data(), m_maskX.i0.data(),
                          m_maskX.i1.data(), m_maskX.w.data(), count, m_maskWide[slot].data());
            return;
        }
#endif
        widenMask(m_mask.row(row), m_maskX.i0.data(), m_maskX.i1.data(), m_maskX.w.data(), count,
                  m_maskWide[slot].data());
    };
    const int s0 = pickSlot(r0, m_maskWideRow, r1, fillSlot);
    const int s1 = pickSlot(r1, m_maskWideRow, r0, fillSlot);
    interpolateRows(m_maskWide[s0].data(), m_maskWide[s1].data(), rowWeight(m_maskY.w[size_t(y)]), count,
                    m_maskPixels.data());
    return m_maskPixels.data();
}

bool ImageOps::blendWithMask(ConstImageView fg, ConstImageView bg, ConstMaskView mask, ImageView dst)
{
    if (fg.isEmpty() || bg.isEmpty() || dst.isEmpty() || mask.isEmpty() || !sameSize(fg, dst) ||
        !sameSize(bg, dst))
        return false;
    prepareMask(mask, dst.width, dst.height);
    const int n = dst.width * 4;
    for (int y = 0; y < dst.height; ++y) {
        blendRows(fg.row(y), bg.row(y), maskRow(y), n, dst.row(y));
    }
    return true;
}

double ImageOps::clampBlurRadius(double radius)
{
    if (!(radius >= MinBlurRadius))
        return MinBlurRadius;
    return std::min(radius, MaxBlurRadius);
}

int ImageOps::blurDownscaleFactor(double radius)
{
    // Keeps the blur at the reduced size at about 1 to 5 of its pixels: wide enough that
    // bilinear upscaling shows no steps, small enough that few pixels are left to blur.
    return int(std::clamp(std::lround(clampBlurRadius(radius) / 2.0), 3L, 16L));
}

bool ImageOps::blur(ConstImageView src, double radius, ImageView dst)
{
    return blurBehind(src, ConstMaskView(), radius, dst);
}

bool ImageOps::blurBehind(ConstImageView base, ConstMaskView mask, double radius, ImageView dst,
                          const std::function<void(int row)>& rowDone)
{
    if (base.isEmpty() || dst.isEmpty() || !sameSize(base, dst))
        return false;
    if (mask.data && mask.isEmpty())
        return false;
    return prepareBlur(base, radius) && blendOverPreparedBlur(base, mask, dst, rowDone);
}

bool ImageOps::prepareBlur(ConstImageView base, double radius, const RowRead& rowRead)
{
    m_blur = {};
    if (base.isEmpty())
        return false;
    const double sigma = clampBlurRadius(radius);
    const int f = blurDownscaleFactor(sigma);
    const int W = base.width;
    const int H = base.height;
    const int smallW = (W + f - 1) / f;
    const int smallH = (H + f - 1) / f;

    downscaleToWork(base, f, smallW, smallH, 16.0f, rowRead);
    // The downscale and the bilinear upscale blur too; the box passes add what is missing.
    const double f2 = double(f) * f;
    const double remaining = std::max(0.0, sigma * sigma - (f2 - 1) / 12.0 - f2 / 6.0) / f2;
    // Together with the area average and the bilinear upscale, two box passes already look
    // Gaussian; three when the box part dominates, one when little is left.
    if (remaining > 0.05) {
        const int passes = remaining < 1.0 ? 1 : remaining < 6.0 ? 2 : 3;
        boxBlurWork(smallW, smallH, boxForVariance(remaining / passes), passes);
    }
    m_blur = {W, H, f, smallW, smallH};
    return true;
}

bool ImageOps::blendOverPreparedBlur(ConstImageView base, ConstMaskView mask, ImageView dst,
                                     const std::function<void(int row)>& rowDone)
{
    const PreparedBlur blur = m_blur;
    m_blur = {};
    if (base.isEmpty() || dst.isEmpty() || !sameSize(base, dst) || blur.width != base.width ||
        blur.height != base.height)
        return false;
    const bool withMask = !mask.isEmpty();
    if (mask.data && !withMask)
        return false;
    const int f = blur.factor;
    const int W = blur.width;
    const int H = blur.height;
    const int smallW = blur.smallWidth;

    prepareUpscale(W, H, f, smallW, blur.smallHeight);
    if (withMask)
        prepareMask(mask, W, H);

    const int n = W * 4;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
    const uint16_t* work = m_work.data();
    auto fillSlot = [&](int slot, int row) {
        widenWorkRow(work + size_t(row) * smallW * 4, smallW, f, W, m_wide[slot].data());
    };
    for (int y = 0; y < H; ++y) {
        const int r0 = m_upY.i0[size_t(y)];
        const int r1 = m_upY.i1[size_t(y)];
        const uint16_t* a = m_wide[pickSlot(r0, m_wideRow, r1, fillSlot)].data();
        const uint16_t* b = m_wide[pickSlot(r1, m_wideRow, r0, fillSlot)].data();
        const uint16_t wb = rowWeight(m_upY.w[size_t(y)]);
        uchar* o = dst.row(y);
        if (withMask) {
            const uint8_t* m = maskPixelRow(y);
            int done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
            if (avx2)
                done = blendOverMixAvx2(base.row(y), a, b, wb, m, W, o);
#endif
            if (done < W) {
                expandMask(m + done, W - done, m_maskRow.data());
                blendRowsOverMix(base.row(y) + done * 4, a + done * 4, b + done * 4, wb, m_maskRow.data(),
                                 (W - done) * 4, o + done * 4);
            }
        } else
            interpolateRows(a, b, wb, n, o);
        if (rowDone)
            rowDone(y);
    }
    return true;
}

bool ImageOps::drawScaled(ConstImageView src, const QRectF& srcRect, ImageView dst, const QRectF& dstRect,
                          Composition composition, const Circle* clip)
{
    if (src.isEmpty() || dst.isEmpty())
        return false;
    if (!(srcRect.width() > 0 && srcRect.height() > 0 && dstRect.width() > 0 && dstRect.height() > 0))
        return false;

    // Only the source pixels the rectangle touches are read.
    const int lx = std::max(0, int(std::floor(srcRect.left())));
    const int ly = std::max(0, int(std::floor(srcRect.top())));
    const int hx = std::min(src.width, int(std::ceil(srcRect.right())));
    const int hy = std::min(src.height, int(std::ceil(srcRect.bottom())));
    if (lx >= hx || ly >= hy)
        return false;
    ConstImageView from(src.row(ly) + qsizetype(lx) * 4, hx - lx, hy - ly, src.stride);
    QRectF fromRect = srcRect.translated(-lx, -ly);

    // Strong reductions go through an area average first.
    const int k = int(std::min(srcRect.width() / dstRect.width(), srcRect.height() / dstRect.height()));
    if (k >= 2) {
        const QSize size = downscaledSize(QSize(from.width, from.height), k);
        m_prefiltered.resize(size_t(size.width()) * size.height() * 4);
        ImageView reduced(m_prefiltered.data(), size.width(), size.height(), qsizetype(size.width()) * 4);
        downscaleArea(from, k, reduced);
        from = reduced;
        fromRect = QRectF(fromRect.x() / k, fromRect.y() / k, fromRect.width() / k, fromRect.height() / k);
    }

    int x0, x1, y0, y1;
    pixelSpan(dstRect.left(), dstRect.right(), dst.width, x0, x1);
    pixelSpan(dstRect.top(), dstRect.bottom(), dst.height, y0, y1);
    if (x0 >= x1 || y0 >= y1)
        return true; // entirely outside the destination

    const int count = x1 - x0;
    buildAxis(m_rsX, x0, count, fromRect.x(), dstRect.x(), fromRect.width() / dstRect.width(), 0,
              from.width - 1);
    buildAxis(m_rsY, y0, y1 - y0, fromRect.y(), dstRect.y(), fromRect.height() / dstRect.height(), 0,
              from.height - 1);
    for (auto& row : m_rsWide)
        row.resize(size_t(count) * 4);
    m_rsWideRow[0] = m_rsWideRow[1] = -1;
    m_rsRow.resize(size_t(count) * 4);
    m_coverage.resize(size_t(count));

    auto fillSlot = [&](int slot, int row) {
        widenPixels(from.row(row), from.width, m_rsX.i0.data(), m_rsX.i1.data(), m_rsX.w.data(), count,
                    m_rsWide[slot].data());
    };
    const double edgeWidth = clip ? std::max(clip->outerRadius - clip->innerRadius, 1e-6) : 1.0;
    // The circle's coverage is worked out only near its rim: pixels well inside the inner radius
    // are fully covered and pixels well beyond the outer one untouched, exactly as the formula
    // would have it (the margin keeps rounding out of the decision).
    const bool spans = clip && std::isfinite(clip->outerRadius) && std::isfinite(clip->innerRadius) &&
                       std::isfinite(clip->center.x()) && std::isfinite(clip->center.y());
    constexpr double margin = 1e-3;
    const auto halfChord = [&](double radius, double dy) {
        const double q = radius * radius - dy * dy;
        return radius > 0 && q > 0 ? std::sqrt(q) : -1.0;
    };
    // Pixel x's centre is x0 + x + 0.5: the first and one past the last pixel whose centre lies
    // within half of the centre, widened (outward) or narrowed (inward) to whole pixels.
    const auto spanOf = [&](double half, bool outward, int& from, int& to) {
        const double left = clip->center.x() - half - x0 - 0.5;
        const double right = clip->center.x() + half - x0 - 0.5;
        const double lo = outward ? std::floor(left) : std::ceil(left);
        const double hi = (outward ? std::ceil(right) : std::floor(right)) + 1;
        from = int(std::clamp(lo, 0.0, double(count)));
        to = int(std::clamp(hi, double(from), double(count)));
    };
    for (int y = y0; y < y1; ++y) {
        const size_t iy = size_t(y - y0);
        int from = 0, to = count;     // pixels the draw may change
        int fullFrom = 0, fullTo = 0; // pixels fully covered by the circle
        const double dy = clip ? y + 0.5 - clip->center.y() : 0.0;
        if (spans) {
            const double outer = halfChord(clip->outerRadius + margin, dy);
            if (outer < 0)
                continue;
            spanOf(outer, true, from, to);
            if (from >= to)
                continue;
            const double inner = halfChord(clip->innerRadius - margin, dy);
            if (inner >= 0) {
                spanOf(inner, false, fullFrom, fullTo);
                fullFrom = std::clamp(fullFrom, from, to);
                fullTo = std::clamp(fullTo, fullFrom, to);
            }
        }
        const int r0 = m_rsY.i0[iy];
        const int r1 = m_rsY.i1[iy];
        const uint16_t* a = m_rsWide[pickSlot(r0, m_rsWideRow, r1, fillSlot)].data();
        const uint16_t* b = m_rsWide[pickSlot(r1, m_rsWideRow, r0, fillSlot)].data();
        uchar* o = dst.row(y) + qsizetype(x0) * 4;
        if (composition == Composition::Copy && !clip) {
            // Straight into the destination: nothing there is read.
            interpolateRows(a, b, rowWeight(m_rsY.w[iy]), count * 4, o);
            continue;
        }
        interpolateRows(a + size_t(from) * 4, b + size_t(from) * 4, rowWeight(m_rsY.w[iy]), (to - from) * 4,
                        m_rsRow.data() + size_t(from) * 4);
        const uint8_t* s = m_rsRow.data();

        if (clip) {
            for (int x = from; x < to; ++x) {
                if (x >= fullFrom && x < fullTo) {
                    m_coverage[size_t(x)] = 255;
                    continue;
                }
                const double dx = x0 + x + 0.5 - clip->center.x();
                const double t = (clip->outerRadius - std::sqrt(dx * dx + dy * dy)) / edgeWidth;
                m_coverage[size_t(x)] = uint8_t(std::lround(std::clamp(t, 0.0, 1.0) * 255));
            }
        }
        const uint8_t* cov = m_coverage.data();

        if (composition == Composition::Copy) {
            for (int x = from; x < to; ++x) {
                const uint32_t m = cov[x];
                for (int c = 0; c < 4; ++c)
                    o[x * 4 + c] = uchar(div255(s[x * 4 + c] * m + o[x * 4 + c] * (255 - m)));
            }
        } else if (!clip) {
            sourceOver(s, o, count);
        } else {
            for (int x = from; x < to; ++x) {
                const uint32_t m = cov[x];
                uint32_t sp[4];
                for (int c = 0; c < 4; ++c)
                    sp[c] = div255(s[x * 4 + c] * m);
                const uint32_t inv = 255 - sp[3];
                for (int c = 0; c < 4; ++c)
                    o[x * 4 + c] = uchar(sp[c] + div255(o[x * 4 + c] * inv));
            }
        }
    }
    return true;
}

bool ImageOps::scale(ConstImageView src, ImageView dst)
{
    if (src.isEmpty() || dst.isEmpty())
        return false;
    return drawScaled(src, QRectF(0, 0, src.width, src.height), dst, QRectF(0, 0, dst.width, dst.height));
}

QRectF ImageOps::aspectFillSourceRect(QSizeF imageSize, QSizeF targetSize)
{
    if (!(imageSize.width() > 0 && imageSize.height() > 0 && targetSize.width() > 0 &&
          targetSize.height() > 0))
        return {};
    const double s =
        std::max(targetSize.width() / imageSize.width(), targetSize.height() / imageSize.height());
    const double w = targetSize.width() / s;
    const double h = targetSize.height() / s;
    return QRectF((imageSize.width() - w) / 2, (imageSize.height() - h) / 2, w, h);
}

QRectF ImageOps::aspectFitRect(QSizeF imageSize, const QRectF& target)
{
    if (!(imageSize.width() > 0 && imageSize.height() > 0 && target.width() > 0 && target.height() > 0))
        return {};
    const double s = std::min(target.width() / imageSize.width(), target.height() / imageSize.height());
    const double w = imageSize.width() * s;
    const double h = imageSize.height() * s;
    return QRectF(target.x() + (target.width() - w) / 2, target.y() + (target.height() - h) / 2, w, h);
}

bool ImageOps::aspectFill(ConstImageView src, ImageView dst)
{
    if (src.isEmpty() || dst.isEmpty())
        return false;
    return drawScaled(src, aspectFillSourceRect(QSizeF(src.width, src.height), QSizeF(dst.width, dst.height)),
                      dst, QRectF(0, 0, dst.width, dst.height));
}

bool ImageOps::aspectFit(ConstImageView src, ImageView dst, const QRectF& target, Composition composition)
{
    if (src.isEmpty() || dst.isEmpty())
        return false;
    return drawScaled(src, QRectF(0, 0, src.width, src.height), dst,
                      aspectFitRect(QSizeF(src.width, src.height), target), composition);
}

void ImageOps::fillRadialGradient(ImageView dst, QPointF center, double radius0, double radius1, QRgb color0,
                                  QRgb color1)
{
    if (dst.isEmpty())
        return;
    const QRgb p0 = qPremultiply(color0);
    const QRgb p1 = qPremultiply(color1);
    const uint32_t c0[4] = {uint32_t(qBlue(p0)), uint32_t(qGreen(p0)), uint32_t(qRed(p0)),
                            uint32_t(qAlpha(p0))};
    const uint32_t c1[4] = {uint32_t(qBlue(p1)), uint32_t(qGreen(p1)), uint32_t(qRed(p1)),
                            uint32_t(qAlpha(p1))};
    const double span = radius1 - radius0;
    for (int y = 0; y < dst.height; ++y) {
        const double dy = y + 0.5 - center.y();
        uchar* o = dst.row(y);
        for (int x = 0; x < dst.width; ++x) {
            const double dx = x + 0.5 - center.x();
            const double d = std::sqrt(dx * dx + dy * dy);
            const double t =
                span > 0 ? std::clamp((d - radius0) / span, 0.0, 1.0) : (d < radius1 ? 0.0 : 1.0);
            const uint32_t wb = uint32_t(std::lround(t * 256));
            for (int c = 0; c < 4; ++c)
                o[x * 4 + c] = uchar((c0[c] * (256 - wb) + c1[c] * wb + 128) >> 8);
        }
    }
}

} // namespace platform
