// Time of one composed 1080p tick of the virtual camera on one core: the camera frame composed
// with a picture-in-picture inset and ten typical widgets, then written into the frame ring; then
// the same tick with the background blurred behind a fixed mask and behind the real segmenter.
#include "CameraStream.h"
#include "TypicalWidgets.h"
#include "camera-device/FrameRing.h"
#include "media/SyntheticCamera.h"

#include <QGuiApplication>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <sched.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof(one), &one);

    const int iterations = argc > 1 ? std::max(1, atoi(argv[1])) : 120;
    CameraStream stream(QStringLiteral("bench"), QStringLiteral("bench"), nullptr);
    {
        auto surface = platform::SharedSurface::create(640, 360);
        QImage pixels = surface->writableImage();
        QPainter(&pixels).drawImage(0, 0, platform::SyntheticCamera::picture(QSize(640, 360), 7));
        std::lock_guard lock(stream.pipModeLock);
        stream.pipModeSurface = std::make_shared<const platform::SharedSurface>(std::move(*surface));
    }
    WidgetConfigFile widgets;
    widgets.widgets = typicalWidgets();
    stream.applyWidgetConfigJSON(*WidgetJSON::encodeToBytes(widgets));
    auto ring = platform::FrameRing::create(4, 1920, 1080);
    const QImage camera = platform::SyntheticCamera::picture(QSize(1920, 1080), 3);

    using clock = std::chrono::steady_clock;
    double composeMs = 0;
    double ringMs = 0;
    for (int i = 0; i < iterations + 10; ++i) {
        const auto t0 = clock::now();
        const QImage frame = stream.renderProcessed(camera, true, QImage(), true);
        const auto t1 = clock::now();
        ring->write(frame, quint64(i), 0, 0);
        const auto t2 = clock::now();
        if (i >= 10) { // warm-up excluded
            composeMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
            ringMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        }
    }
    std::printf("1080p tick on one core, mean of %d: compose %.2f ms + ring write %.2f ms = %.2f ms (budget "
                "33.3 ms)\n",
                iterations, composeMs / iterations, ringMs / iterations, (composeMs + ringMs) / iterations);
    // Background blur (radius 22) behind a fixed elliptic mask, then behind the real segmenter.
    struct FixedMask final : platform::PersonSegmenter
    {
        std::optional<QImage> personMask(const QImage& frame, QString*) override
        {
            QImage mask(frame.size(), QImage::Format_Grayscale8);
            mask.fill(0);
            QPainter p(&mask);
            p.setBrush(Qt::white);
            p.drawEllipse(QRect(frame.width() / 3, frame.height() / 6, frame.width() / 3, frame.height()));
            return mask;
        }
        platform::SegmentationQuality quality() const override { return platform::SegmentationQuality::Fast; }
        QString errorString() const override { return {}; }
    };
    auto timeBlurTicks = [&](CameraStream& s) {
        s.applyBackgroundConfigJSON(R"({"mode":"blur","blur_level":"medium"})");
        double ms = 0;
        for (int i = 0; i < iterations + 10; ++i) {
            const auto t0 = clock::now();
            const QImage frame = s.renderProcessed(camera, true, QImage(), true);
            if (i >= 10)
                ms += std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        }
        return ms / iterations;
    };
    {
        CameraStream blurStream(QStringLiteral("bench"), QStringLiteral("bench"), nullptr);
        blurStream.backgroundCompositor.setPersonSegmenter(std::make_unique<FixedMask>());
        std::printf("1080p compose with blur behind a fixed mask: %.2f ms\n", timeBlurTicks(blurStream));
    }
    {
        CameraStream blurStream(QStringLiteral("bench"), QStringLiteral("bench"), nullptr);
        std::printf("1080p compose with blur behind the segmenter: %.2f ms\n", timeBlurTicks(blurStream));
    }
    std::printf("test pattern 1080p: ");
    const auto t0 = clock::now();
    for (int i = 0; i < iterations; ++i)
        (void)CameraStream::createTestPattern(QSize(1920, 1080));
    std::printf("%.2f ms\n",
                std::chrono::duration<double, std::milli>(clock::now() - t0).count() / iterations);
    return 0;
}
