// Time of the frame path's image operations on one 1920x1080 frame, one thread: the median
// of many runs, and the fastest run (what the code costs when nothing else competes for the
// core and the memory bus).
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

struct Timing
{
    double median = 0;
    double fastest = 0;
};

Timing measure(int runs, const std::function<void()> &work)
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
    std::sort(times.begin(), times.end());
    return {times[size_t(runs / 2)], times.front()};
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

    const Timing copy = measure(runs, [&] { ImageOps::copy(src, dst); });
    std::printf("frame %dx%d, %d runs, one thread; median ms (fastest ms)\n", W, H, runs);
    auto line = [](const char *what, Timing t) {
        std::printf("%-40s %7.3f (%6.3f)\n", what, t.median, t.fastest);
    };
    line("copy (bandwidth floor)", copy);
    line("blendWithMask, 1920x1080 mask", measure(runs, [&] {
        ops.blendWithMask(src, ConstImageView::of(frame), ConstMaskView::of(fullMask), dst);
    }));

    std::vector<double> radii = {2.0, 4.0, 6.0, 12.0, 22.0, 36.0, 60.0, 80.0};
    if (argc > 2)
        radii = {atof(argv[2])};
    std::printf("radius factor | blur          | blur+blend, 1920x1080 mask   | blur+blend, 256x144 mask\n");
    for (double radius : radii) {
        const Timing blur = measure(runs, [&] { ops.blur(src, radius, dst); });
        const Timing full = measure(runs, [&] {
            ops.blurBehind(src, ConstMaskView::of(fullMask), radius, dst);
        });
        const Timing model = measure(runs, [&] {
            ops.blurBehind(src, ConstMaskView::of(modelMask), radius, dst);
        });
        std::printf("%6.0f %6d | %5.2f (%5.2f) | %5.2f (%5.2f) %4.1fx (%4.1fx) | %5.2f (%5.2f) %4.1fx (%4.1fx)\n",
                    radius, ImageOps::blurDownscaleFactor(radius), blur.median, blur.fastest,
                    full.median, full.fastest, full.median / copy.median, full.fastest / copy.fastest,
                    model.median, model.fastest, model.median / copy.median,
                    model.fastest / copy.fastest);
    }
    if (argc > 2)
        return 0;

    QImage picture = makeFrame(4032, 3024);
    line("aspectFill 4032x3024 -> 1920x1080", measure(std::max(5, runs / 4), [&] {
        ops.aspectFill(ConstImageView::of(picture), dst);
    }));
    QImage cam = makeFrame(1280, 720);
    line("aspectFill 1280x720 -> 1920x1080", measure(runs, [&] {
        ops.aspectFill(ConstImageView::of(cam), dst);
    }));
    const ImageOps::Circle circle{QPointF(1779.6, 939.6), 107.0, 108.0};
    line("face circle, 216 px", measure(runs, [&] {
        ops.drawScaled(ConstImageView::of(cam), QRectF(280, 0, 720, 720), dst,
                       QRectF(1671.6, 831.6, 216, 216), ImageOps::Composition::Copy, &circle);
    }));
    line("picture-in-picture inset, 384x216", measure(runs, [&] {
        ops.drawScaled(ConstImageView::of(cam), QRectF(0, 0, 1280, 720), dst,
                       QRectF(1520, 16, 384, 216), ImageOps::Composition::SourceOver);
    }));
    return 0;
}
