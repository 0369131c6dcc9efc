// Time of one composed 1080p tick of the virtual camera on one core: the camera frame composed
// with a picture-in-picture inset and the widget pass, then written into the frame ring.
#include "CameraStream.h"
#include "camera-device/FrameRing.h"
#include "media/SyntheticCamera.h"

#include <QGuiApplication>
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
        std::lock_guard lock(stream.pipModeLock);
        stream.pipModeSurface =
            std::make_shared<const QImage>(platform::SyntheticCamera::picture(QSize(640, 360), 7));
    }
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
    std::printf("test pattern 1080p: ");
    const auto t0 = clock::now();
    for (int i = 0; i < iterations; ++i)
        (void)CameraStream::createTestPattern(QSize(1920, 1080));
    std::printf("%.2f ms\n",
                std::chrono::duration<double, std::milli>(clock::now() - t0).count() / iterations);
    return 0;
}
