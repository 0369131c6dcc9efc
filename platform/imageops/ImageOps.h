#pragma once

#include "imageops/ImageView.h"

#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QSize>

#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

// The image operations of the camera's frame path, on BGRA premultiplied pixels.
//
// An ImageOps owns the scratch buffers of its operations and keeps them between calls, so a
// frame loop that keeps one ImageOps allocates nothing once the frame size settles. One
// instance is used by one thread at a time. Pixel arithmetic is integer and fixed-point (the
// blur's box passes normalise in float, exactly at their magnitudes); every operation returns
// false and leaves the destination untouched when a view is empty or the sizes don't fit the
// contract.
class ImageOps
{
public:
    static constexpr double MinBlurRadius = 2.0;
    static constexpr double MaxBlurRadius = 80.0;

    // How a resampled source meets the destination.
    enum class Composition {
        Copy,       // replaces the covered pixels (blended by the circle edge, if any)
        SourceOver, // premultiplied source-over
    };

    // Limits a draw to a disc: fully covered up to innerRadius, fading linearly to nothing at
    // outerRadius (destination pixel coordinates, pixel centres at +0.5).
    struct Circle
    {
        QPointF center;
        double innerRadius = 0;
        double outerRadius = 0;
    };

    ImageOps();

    // Row-by-row copy; sizes must match (the memory-bandwidth floor of the frame path).
    static bool copy(ConstImageView src, ImageView dst);
    static void fill(ImageView dst, QRgb color);
    // Premultiplied source-over of count pixels of src onto dst, rounded as the raster painter
    // rounds it (dst = src + dst * (255 - alpha) / 255).
    static void sourceOver(const uchar* src, uchar* dst, int count);
    // The same with every source pixel the one pixel at color (4 bytes, BGRA premultiplied).
    static void sourceOverColor(const uchar* color, uchar* dst, int count);

    // Size of an area-average downscale: every side divided by factor, rounded up.
    static QSize downscaledSize(QSize size, int factor);
    // Each destination pixel is the average of a factor x factor block; blocks reaching past
    // the right or bottom edge repeat the edge pixels. dst must be downscaledSize(), factor >= 1.
    bool downscaleArea(ConstImageView src, int factor, ImageView dst);

    // Bilinear resampling of the whole source onto the whole destination, any sizes. Sources
    // more than twice as large are area-averaged first so that downscales don't alias.
    // src and dst must not overlap.
    bool scale(ConstImageView src, ImageView dst);

    // Resamples srcRect of src onto dstRect of dst (pixel coordinates, top-left origin; a pixel
    // is drawn when its centre lies in dstRect, and clipped to dst). This is the translate and
    // scale of the compositor. src and dst must not overlap.
    bool drawScaled(ConstImageView src, const QRectF& srcRect, ImageView dst, const QRectF& dstRect,
                    Composition composition = Composition::Copy, const Circle* clip = nullptr);

    // The part of an image of imageSize that, scaled up or down, covers targetSize exactly,
    // centred (what overflows on one axis is cut equally on both sides).
    static QRectF aspectFillSourceRect(QSizeF imageSize, QSizeF targetSize);
    // The largest rectangle of the image's aspect ratio inside target, centred.
    static QRectF aspectFitRect(QSizeF imageSize, const QRectF& target);
    // Covers all of dst with src, keeping its aspect ratio.
    bool aspectFill(ConstImageView src, ImageView dst);
    // Draws all of src inside target, keeping its aspect ratio; the rest of dst is untouched.
    bool aspectFit(ConstImageView src, ImageView dst, const QRectF& target,
                   Composition composition = Composition::Copy);

    // Blends fg over bg through mask: 255 keeps fg, 0 keeps bg, values between mix linearly.
    // fg, bg and dst have one size; the mask may have any size and is scaled bilinearly to it,
    // so soft edges stay soft. dst may be fg or bg.
    bool blendWithMask(ConstImageView fg, ConstImageView bg, ConstMaskView mask, ImageView dst);

    // Radius limited to MinBlurRadius ... MaxBlurRadius (not-a-number counts as the minimum).
    static double clampBlurRadius(double radius);
    // The working scale of the blur at that radius.
    static int blurDownscaleFactor(double radius);

    // Gaussian-like blur, the radius being its standard deviation in pixels (clamped). Pixels
    // beyond the edges repeat the edge, so edges keep their brightness. Works at a reduced
    // size and scales back up; dst has the size of src and may be src.
    bool blur(ConstImageView src, double radius, ImageView dst);

    // dst = blendWithMask(base, blur(base, radius), mask) in one pass over the frame, without a
    // full-size blurred copy. dst has the size of base and may be base. When it succeeds, rowDone
    // (if set) is called with each row of dst, top to bottom, as soon as that row is final, so a
    // caller can draw over it while it is still in the cache; on failure it is never called.
    bool blurBehind(ConstImageView base, ConstMaskView mask, double radius, ImageView dst,
                    const std::function<void(int row)>& rowDone = {});
    // blurBehind in two steps, for a caller that has something else to do with the frame's rows
    // or must wait for the mask: prepareBlur() reads base once, top to bottom, handing each row
    // to rowRead (if set) while it is in the cache, and blurs it at the reduced size;
    // blendOverPreparedBlur() then does the rest for the same, unchanged base. The prepared blur
    // is used once; any other blur in between replaces it.
    using RowRead = std::function<void(int row, const uchar* pixels)>;
    bool prepareBlur(ConstImageView base, double radius, const RowRead& rowRead = {});
    bool blendOverPreparedBlur(ConstImageView base, ConstMaskView mask, ImageView dst,
                               const std::function<void(int row)>& rowDone = {});

    // Radial gradient over all of dst: color0 up to radius0 from center, color1 from radius1
    // on, linear in between (colors unpremultiplied, as QRgb; pixels are premultiplied).
    static void fillRadialGradient(ImageView dst, QPointF center, double radius0, double radius1, QRgb color0,
                                   QRgb color1);

private:
    struct Box
    {
        int radius = 0;    // whole taps each side
        uint32_t edge = 0; // weight of the one extra tap each side, in 1/256
    };
    static Box boxForVariance(double variance);

    void downscaleToWork(ConstImageView src, int factor, int smallW, int smallH, float outScale,
                         const RowRead& rowRead = {});
    void boxBlurWork(int w, int h, Box box, int passes);
    void verticalBoxPasses(int w, int h, Box box, int passes);
    void prepareUpscale(int dstW, int dstH, int factor, int smallW, int smallH);
    void widenWorkRow(const uint16_t* src, int smallW, int factor, int dstW, uint16_t* out);

    void prepareMask(ConstMaskView mask, int dstW, int dstH);
    // One frame row of the scaled mask: a value per pixel, or each repeated for the 4 channels.
    const uint8_t* maskPixelRow(int y);
    const uint8_t* maskRow(int y);

    // What prepareBlur() left in m_work for blendOverPreparedBlur(); width 0 when nothing.
    struct PreparedBlur
    {
        int width = 0;
        int height = 0;
        int factor = 0;
        int smallWidth = 0;
        int smallHeight = 0;
    };
    PreparedBlur m_blur;

    // Blur working image, 8.4 fixed point, 4 channels, ping-pong pair.
    std::vector<uint16_t> m_work;
    std::vector<uint16_t> m_work2;
    std::vector<uint16_t> m_rowAcc;
    std::vector<uint32_t> m_rowAcc32;
    std::vector<uint16_t> m_blockSums;
    std::vector<uint32_t> m_sums;
    std::vector<uint16_t> m_padded;
    std::vector<int32_t> m_colSum;
    std::vector<int32_t> m_rowSum;

    // Upscale: rows of the working image widened to full width (8.3), the two in use kept.
    struct Axis
    {
        std::vector<int32_t> i0;
        std::vector<int32_t> i1;
        std::vector<uint16_t> w; // weight of i1, 0..256
        // What it was built for: first, count, lo, hi, srcStart, dstStart, scale.
        struct Key
        {
            int first = 0, count = -1, lo = 0, hi = 0;
            double srcStart = 0, dstStart = 0, scale = 0;
            bool operator==(const Key&) const = default;
        };
        Key key;
    };
    Axis m_upY;
    std::vector<int> m_phaseShift;
    std::vector<uint16_t> m_phaseWeight; // in 1/16
    std::vector<int32_t> m_upFirst;      // per 4 output pixels: the first one's left source
    std::vector<uint8_t> m_upLeftBits;   // per 4 output pixels: which take the next pixel as left
    std::vector<uint16_t> m_upWeights;   // per output pixel, in 1/16
    std::vector<uint16_t> m_padRow;
    std::vector<uint16_t> m_phaseRow;
    std::vector<uint16_t> m_wide[2];
    int m_wideRow[2] = {-1, -1};

    // Mask scaled to the frame: widened rows (8.3, one value per pixel), then each value
    // repeated for the 4 channels.
    Axis m_maskX;
    Axis m_maskY;
    ConstMaskView m_mask;
    bool m_maskSameSize = false;
    std::vector<int32_t> m_maskGroupStart; // per 16 pixels: their sources' window, or -1
    std::vector<uint8_t> m_maskGroupPick;  // per 16 pixels: 16 offsets of i0, then 16 of i1
    std::vector<uint16_t> m_maskWide[2];
    int m_maskWideRow[2] = {-1, -1};
    std::vector<uint8_t> m_maskPixels;
    std::vector<uint8_t> m_maskRow;

    // General resampling.
    Axis m_rsX;
    Axis m_rsY;
    std::vector<uint16_t> m_rsWide[2];
    int m_rsWideRow[2] = {-1, -1};
    std::vector<uint8_t> m_rsRow;
    std::vector<uint8_t> m_coverage;
    std::vector<uint8_t> m_prefiltered;
};

} // namespace platform
