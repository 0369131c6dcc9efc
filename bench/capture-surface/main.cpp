// Time to capture one 1920 × 1080 display frame into the desk-mode surface (capture plus the
// write into the shared memory the camera extension reads), and the write alone. Needs an X
// server: tests/env/session build/tools/bin/bench-capture-surface [frames]
#include "CaptureFrameBuffer.h"
#include "screen/ScreenBackend.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace platform;

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* label, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    std::printf("%-34s median %6.2f ms   p90 %6.2f ms   min %6.2f ms   (%zu frames)\n", label,
                times[times.size() / 2], times[times.size() * 9 / 10], times.front(), times.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    auto screen = openScreenBackend();
    const quint32 display = screen->mainDisplayID();
    StreamConfiguration configuration;
    configuration.outputSize = QSize(1920, 1080);
    auto source = screen->openSource(ContentFilter::display(display), configuration);
    if (!source) {
        std::fprintf(stderr, "cannot capture the main display: %s\n", qPrintable(source.error().message));
        return 1;
    }
    DeskModeFrameBuffer buffer;
    if (!buffer.allocate()) {
        std::fprintf(stderr, "cannot make the surface\n");
        return 1;
    }
    std::vector<double> total;
    std::vector<double> write;
    QSize size;
    for (int i = 0; i < frames + 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const CaptureResult result = source.value()->captureFrame();
        if (result.image.isNull()) {
            std::fprintf(stderr, "no picture (status %d)\n", int(result.status));
            return 1;
        }
        const auto t1 = std::chrono::steady_clock::now();
        buffer.writeFrame(result.image);
        if (i >= 5) { // warm-up frames are left out
            total.push_back(millisecondsSince(t0));
            write.push_back(millisecondsSince(t1));
        }
        size = result.image.size();
    }
    std::printf("display %dx%d into a %dx%d surface\n", size.width(), size.height(), buffer.size().width(),
                buffer.size().height());
    report("capture + write into the surface", total);
    report("write into the surface alone", write);
    return 0;
}
