// Median time of the frame path's image operations on one 1920x1080 frame, one thread.
// Usage: bench_imageops [runs [radius]]

#include "imageops/ImageOps.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using platform::ConstImageView;
using platform::ConstMaskView;
using platform::ImageOps;
using platform::ImageView;

namespace {

double medianMs(int runs, const std::function<void()> &work)
{
    work(); // warm caches and scratch buffers
    std::vector<double> times;
    times.reserve(size_t(runs));
    QElapsedTimer timer;
    for (int i = 0; i < runs; ++i) {
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[size_t(runs / 2)];
}

// A busy camera-like frame: gradients plus a checker so the blur has work to do.
QImage makeFrame(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int checker = ((x / 16) ^ (y / 16)) & 1 ? 60 : 0;
            line[x] = qRgb((x * 255 / w + checker) & 255, (y * 255 / h) & 255, (x + y + checker) & 255);
        }
    }
    return image;
}

// A soft-edged ellipse, like a person mask.
QImage makeMask(int w, int h)
{
    QImage mask(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y) {
        uchar *line = mask.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const double dx = (x - w / 2.0) / (w * 0.25);
            const double dy = (y - h * 0.6) / (h * 0.5);
            const double d = dx * dx + dy * dy;
            line[x] = uchar(std::clamp((1.2 - d) * 4.0, 0.0, 1.0) * 255);
        }
    }
    return mask;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(5, atoi(argv[1])) : 200;
    const int W = 1920, H = 1080;

    QImage frame = makeFrame(W, H);
    QImage out(W, H, QImage::Format_ARGB32_Premultiplied);
    QImage fullMask = makeMask(W, H);
    QImage modelMask = makeMask(256, 144);
    ImageOps ops;

    const ConstImageView src = ConstImageView::of(frame);
    const ImageView dst = ImageView::of(out);

    const double copyMs = medianMs(runs, [&] { ImageOps::copy(src, dst); });
    std::printf("frame %dx%d, %d runs, median ms, one thread\n", W, H, runs);
    std::printf("%-44s %7.3f\n", "copy (bandwidth floor)", copyMs);

    const double blendMs = medianMs(runs, [&] {
        ops.blendWithMask(src, ConstImageView::of(frame), ConstMaskView::of(fullMask), dst);
    });
    std::printf("%-44s %7.3f\n", "blendWithMask, 1920x1080 mask", blendMs);

    std::vector<double> radii = {2.0, 4.0, 6.0, 12.0, 22.0, 36.0, 60.0, 80.0};
    if (argc > 2)
        radii = {atof(argv[2])};
    for (double radius : radii) {
        const double blurMs = medianMs(runs, [&] { ops.blur(src, radius, dst); });
        const double fullMs = medianMs(runs, [&] {
            ops.blurBehind(src, ConstMaskView::of(fullMask), radius, dst);
        });
        const double modelMs = medianMs(runs, [&] {
            ops.blurBehind(src, ConstMaskView::of(modelMask), radius, dst);
        });
        std::printf("radius %4.0f (factor %2d): blur %7.3f | blur+blend 1920x1080 mask %7.3f (%.1fx copy)"
                    " | 256x144 mask %7.3f (%.1fx copy)\n",
                    radius, ImageOps::blurDownscaleFactor(radius), blurMs, fullMs, fullMs / copyMs,
                    modelMs, modelMs / copyMs);
    }

    QImage picture = makeFrame(4032, 3024);
    const double fillMs = medianMs(std::max(5, runs / 4), [&] {
        ops.aspectFill(ConstImageView::of(picture), dst);
    });
    std::printf("%-44s %7.3f\n", "aspectFill 4032x3024 -> 1920x1080", fillMs);
    QImage cam = makeFrame(1280, 720);
    const double scaleMs = medianMs(runs, [&] { ops.aspectFill(ConstImageView::of(cam), dst); });
    std::printf("%-44s %7.3f\n", "aspectFill 1280x720 -> 1920x1080", scaleMs);
    const ImageOps::Circle circle{QPointF(1779.6, 939.6), 107.0, 108.0};
    const double circleMs = medianMs(runs, [&] {
        ops.drawScaled(ConstImageView::of(cam), QRectF(280, 0, 720, 720), dst,
                       QRectF(1671.6, 831.6, 216, 216), ImageOps::Composition::Copy, &circle);
    });
    std::printf("%-44s %7.3f\n", "face circle 216 px", circleMs);
    const double pipMs = medianMs(runs, [&] {
        ops.drawScaled(ConstImageView::of(cam), QRectF(0, 0, 1280, 720), dst,
                       QRectF(1520, 16, 384, 216), ImageOps::Composition::SourceOver);
    });
    std::printf("%-44s %7.3f\n", "picture-in-picture inset 384x216", pipMs);
    return 0;
}
