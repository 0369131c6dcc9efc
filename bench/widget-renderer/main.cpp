// Times drawing ten typical widgets into a 1920x1080 camera frame through the camera's entry
// point, and reports the median milliseconds per frame.
//
//   bench_widget_renderer [--frames N] [--png out.png]

#include "TypicalWidgets.h"
#include "WidgetRenderer.h"
#include "core/Json.h"
#include "graphics/Bitmap.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <vector>


int main(int argc, char** argv)
{
    // Has to happen before the QGuiApplication is constructed, which is when Qt picks its platform
    // plugin. A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption framesOption(QStringLiteral("frames"), QStringLiteral("Frames to time."),
                                          QStringLiteral("N"), QStringLiteral("600"));
    const QCommandLineOption pngOption(QStringLiteral("png"), QStringLiteral("Also write the last frame."),
                                       QStringLiteral("path"));
    parser.addOptions({framesOption, pngOption});
    parser.process(app);
    // Text that is not a number converts to 0 and is raised to 1, so the sample list has an
    // element for front() and back().
    const int frames = std::max(1, parser.value(framesOption).toInt());

    const std::vector<WidgetInfo> widgets = typicalWidgets();
    QImage frame = platform::makeBitmap(QSize(1920, 1080));
    const QColor cameraGrey(96, 104, 112);

    QElapsedTimer timer;
    // The fill stays outside the timer, here and in the loop below, so only the widget drawing is
    // measured.
    frame.fill(cameraGrey);
    timer.start();
    drawWidgets(widgets, frame);
    const double coldMs = double(timer.nsecsElapsed()) / 1e6;
    // Warm the font, glyph and shadow caches as a running camera would have them.
    for (int i = 0; i < 30; ++i) {
        frame.fill(cameraGrey);
        drawWidgets(widgets, frame);
    }

    std::vector<double> ms;
    ms.reserve(size_t(frames));
    for (int i = 0; i < frames; ++i) {
        // Each frame starts from plain grey, so translucent parts do not build up over the
        // previous drawing.
        frame.fill(cameraGrey);
        timer.start();
        drawWidgets(widgets, frame);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // The index is q times the count, held to the last element: of 600 samples, 0.5 picks index
    // 300 and 0.9 picks 540, while 1.0 would give 600 and is cut to 599.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    std::printf("widgets: %zu, frame 1920x1080, frames: %d\n", widgets.size(), frames);
    std::printf("median %.3f ms/frame (min %.3f, p90 %.3f, max %.3f); first frame %.3f ms\n", at(0.5),
                ms.front(), at(0.9), ms.back(), coldMs);

    if (parser.isSet(pngOption) && !frame.save(parser.value(pngOption))) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(parser.value(pngOption)));
        return 1;
    }
    return 0;
}
