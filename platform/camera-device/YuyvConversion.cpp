#include "YuyvConversion.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

// BT.601 luma and colour-difference weights for limited range, in units of 1/32768: Y takes
// 219/255 of the luma, Cb and Cr 224/255 of the differences. Each row of Cb and Cr sums to zero,
// so a grey comes out at exactly 128.
constexpr int kYR = 8414, kYG = 16519, kYB = 3208;
constexpr int kUR = -4857, kUG = -9535, kUB = 14392;
constexpr int kVR = 14392, kVG = -12052, kVB = -2340;
constexpr int kShift = 15;
constexpr int kYOffset = (16 << kShift) + (1 << (kShift - 1));
// Chroma sums two pixels: one more bit.
constexpr int kCOffset = (128 << (kShift + 1)) + (1 << kShift);

inline void convertPair(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* out)
{
    const int b0 = p0[0], g0 = p0[1], r0 = p0[2];
    const int b1 = p1[0], g1 = p1[1], r1 = p1[2];
    const int b = b0 + b1, g = g0 + g1, r = r0 + r1;
    out[0] = std::uint8_t((kYR * r0 + kYG * g0 + kYB * b0 + kYOffset) >> kShift);
    out[1] = std::uint8_t((kUR * r + kUG * g + kUB * b + kCOffset) >> (kShift + 1));
    out[2] = std::uint8_t((kYR * r1 + kYG * g1 + kYB * b1 + kYOffset) >> kShift);
    out[3] = std::uint8_t((kVR * r + kVG * g + kVB * b + kCOffset) >> (kShift + 1));
}

#if defined(__SSE2__)
// Four pixels to eight bytes Y0 U Y1 V Y2 U Y3 V, as eight 16-bit lanes.
inline __m128i convertFour(__m128i pixels)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i yWeights = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    const __m128i uWeights = _mm_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
    const __m128i vWeights = _mm_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
    const __m128i lo = _mm_unpacklo_epi8(pixels, zero); // pixels 0, 1 as B G R A
    const __m128i hi = _mm_unpackhi_epi8(pixels, zero); // pixels 2, 3
    // madd leaves (B*wb + G*wg, R*wr) per pixel; the two halves are added across.
    auto sumHalves = [](__m128i a, __m128i b) {
        const __m128 fa = _mm_castsi128_ps(a);
        const __m128 fb = _mm_castsi128_ps(b);
        return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
    };
    __m128i y = sumHalves(_mm_madd_epi16(lo, yWeights), _mm_madd_epi16(hi, yWeights)); // Y0 Y1 Y2 Y3
    y = _mm_srai_epi32(_mm_add_epi32(y, _mm_set1_epi32(kYOffset)), kShift);
    // The two pixels of each pair summed: (B G R A) of pair 0 and of pair 1.
    const __m128i pairs = _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)),
                                             _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
    __m128i c = sumHalves(_mm_madd_epi16(pairs, uWeights), _mm_madd_epi16(pairs, vWeights)); // U0 U1 V0 V1
    c = _mm_srai_epi32(_mm_add_epi32(c, _mm_set1_epi32(kCOffset)), kShift + 1);
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 1, 2, 0)); // U0 V0 U1 V1
    return _mm_packs_epi32(_mm_unpacklo_epi32(y, c), _mm_unpackhi_epi32(y, c));
}
#endif

} // namespace

void convertBgraToYuyv(const std::uint8_t* bgra, std::size_t bgraStride, int width, int height,
                       std::uint8_t* yuyv, std::size_t yuyvStride)
{
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* in = bgra + std::size_t(row) * bgraStride;
        std::uint8_t* out = yuyv + std::size_t(row) * yuyvStride;
        int x = 0;
#if defined(__SSE2__)
        for (; x + 8 <= width; x += 8) {
            const __m128i a = convertFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 4)));
            const __m128i b = convertFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 4 + 16)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 2), _mm_packus_epi16(a, b));
        }
#endif
        for (; x + 2 <= width; x += 2)
            convertPair(in + x * 4, in + x * 4 + 4, out + x * 2);
        if (x < width)
            convertPair(in + x * 4, in + x * 4, out + x * 2);
    }
}

} // namespace platform
