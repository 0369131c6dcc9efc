// Time to capture the main display into a 32BGRA picture, through MIT-SHM and through plain
// GetImage. Needs an X server: tests/env/session build/tools/bin/bench-screen-capture [frames]
#include "screen/X11ScreenBackend.h"

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace platform;

namespace {

int measure(const char* label, bool sharedMemory, bool cursor, int frames)
{
    auto screen = X11ScreenBackend::connect({sharedMemory});
    if (!screen) {
        std::fprintf(stderr, "%s\n", qPrintable(screen.error().message));
        return 1;
    }
    if (screen.value()->usesSharedMemory() != sharedMemory) {
        std::fprintf(stderr, "%s: MIT-SHM is not available\n", label);
        return 1;
    }
    const quint32 display = screen.value()->mainDisplayID();
    StreamConfiguration configuration;
    configuration.showsCursor = cursor;
    auto source = screen.value()->openSource(ContentFilter::display(display), configuration);
    if (!source) {
        std::fprintf(stderr, "%s\n", qPrintable(source.error().message));
        return 1;
    }
    std::vector<double> times;
    QSize size;
    for (int i = 0; i < frames + 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const CaptureResult result = source.value()->captureFrame();
        const auto t1 = std::chrono::steady_clock::now();
        if (result.image.isNull()) {
            std::fprintf(stderr, "%s: no picture\n", label);
            return 1;
        }
        size = result.image.size();
        if (i >= 5) // warm-up excluded
            times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    std::printf("%-28s %dx%d  median %.2f ms  mean %.2f ms  max %.2f ms  (%d frames)\n", label, size.width(),
                size.height(), times[times.size() / 2], sum / double(times.size()), times.back(), frames);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(1, atoi(argv[1])) : 120;
    int status = measure("display, MIT-SHM", true, false, frames);
    status |= measure("display, MIT-SHM + cursor", true, true, frames);
    status |= measure("display, GetImage", false, false, frames);
    return status;
}
