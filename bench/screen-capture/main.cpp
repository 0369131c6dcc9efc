// Time to capture the main display into a 32BGRA picture, through MIT-SHM and through plain
// GetImage, one covered 1280x720 window through Composite, and one window-list query.
// Needs an X server: tests/env/session build/tools/bin/bench-screen-capture [frames]
#include "screen/X11ScreenBackend.h"

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the times by value because it sorts them. The list must not be empty: the median and
// maximum are read without a check. With 120 runs the median is element 60, the upper of the two
// middle values.
void report(const char* label, QSize size, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    const QString dimensions =
        size.isValid() ? QStringLiteral("%1x%2").arg(size.width()).arg(size.height()) : QString();
    std::printf("%-28s %-9s  median %.2f ms  mean %.2f ms  max %.2f ms  (%zu runs)\n", label,
                qPrintable(dimensions), times[times.size() / 2], sum / double(times.size()), times.back(),
                times.size());
}

// Returns 0 or 1 so that main can combine the results with a bitwise or. A window of 0 selects the
// main display.
int measure(const char* label, bool sharedMemory, bool cursor, int frames, quint32 window = 0)
{
    auto screen = X11ScreenBackend::connect({sharedMemory});
    if (!screen) {
        std::fprintf(stderr, "%s\n", qPrintable(screen.error().message));
        return 1;
    }
    // Without this check a server lacking MIT-SHM could have its figures printed under the
    // shared-memory label.
    if (screen.value()->usesSharedMemory() != sharedMemory) {
        std::fprintf(stderr, "%s: MIT-SHM is not available\n", label);
        return 1;
    }
    StreamConfiguration configuration;
    configuration.showsCursor = cursor;
    const ContentFilter filter =
        window ? ContentFilter::window(window) : ContentFilter::display(screen.value()->mainDisplayID());
    // Opened once, before the loop, so the set-up cost is not counted in any frame.
    auto source = screen.value()->openSource(filter, configuration);
    if (!source) {
        std::fprintf(stderr, "%s\n", qPrintable(source.error().message));
        return 1;
    }
    std::vector<double> times;
    QSize size;
    // Five extra captures warm things up: with 120 frames, 125 are taken and the last 120 are
    // kept.
    for (int i = 0; i < frames + 5; ++i) {
        const auto t0 = Clock::now();
        const CaptureResult result = source.value()->captureFrame();
        const auto t1 = Clock::now();
        // Checked after the second clock reading, so it adds nothing to the time. One missing
        // picture abandons the whole measurement without a report.
        if (result.image.isNull()) {
            std::fprintf(stderr, "%s: no picture\n", label);
            return 1;
        }
        size = result.image.size();
        if (i >= 5) // warm-up excluded
            times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    report(label, size, times);
    return 0;
}

// A plain 1280x720 window half covered by a second one.
xcb_window_t makeWindows(xcb_connection_t* x)
{
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    xcb_window_t ids[2] = {xcb_generate_id(x), xcb_generate_id(x)};
    const uint32_t colours[2] = {0x3366cc, 0xcc6633};
    for (int i = 0; i < 2; ++i) {
        // The first window spans x 100 to 1379 and the second starts at 740, so the right 640
        // columns are covered. A new window is stacked above its siblings, which puts the second
        // on top. The background pixel lets the server paint both without any drawing here.
        xcb_create_window(x, XCB_COPY_FROM_PARENT, ids[i], screen->root, int16_t(100 + i * 640), 100, 1280,
                          720, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                          &colours[i]);
        xcb_map_window(x, ids[i]);
    }
    xcb_flush(x);
    // Mapping may be completed later by a window manager, so the state is polled every 10 ms for
    // about two seconds. Only the first window, the one to be captured, is waited for; 0 means it
    // never became viewable.
    for (int tries = 0; tries < 200; ++tries) {
        auto* a = xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, ids[0]), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        // The caller owns an xcb reply and must free it; a null one from a failed request is
        // harmless here.
        free(a);
        if (viewable)
            return ids[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // At least one frame, even for text that is not a number, which atoi turns into 0; report
    // needs a time to work on.
    const int frames = argc > 1 ? std::max(1, atoi(argv[1])) : 120;
    int status = measure("display, MIT-SHM", true, false, frames);
    // Later measurements still run when an earlier one fails, and one failure is enough to make
    // the exit status 1.
    status |= measure("display, MIT-SHM + cursor", true, true, frames);
    status |= measure("display, GetImage", false, false, frames);

    // This connection owns the two test windows. The server destroys them when it closes, so it
    // has to stay open until the covered window has been measured.
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (const xcb_window_t window = makeWindows(x))
        status |= measure("covered window, Composite", true, false, frames, window);
    auto screen = X11ScreenBackend::connect();
    if (screen) {
        std::vector<double> times;
        size_t count = 0;
        for (int i = 0; i < 50; ++i) {
            const auto t0 = Clock::now();
            count = screen.value()->shareableContent({false})->windows.size();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        // A default QSize is invalid, so report leaves the dimensions column blank.
        report(qPrintable(QStringLiteral("window list (%1 windows)").arg(count)), QSize(), times);
    }
    xcb_disconnect(x);
    return status;
}
