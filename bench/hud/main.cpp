// Times one redraw of the HUD canvas holding ten typical private widgets: the right-hand column
// (320 x 1040 points, the HUD window on a 1080p screen), the movable card with its tap targets,
// and the free layout over the whole screen. Printed beside references measured in the same
// run: drawing the same widgets into a 1920x1080 camera frame, and copying one such frame.
//
//   bench_hud_canvas [--frames N]

#include "HUDCanvasView.h"
#include "TypicalWidgets.h"
#include "WidgetRenderer.h"
#include "graphics/Bitmap.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Figures
{
    double median;
    double p90;
};

Figures measure(int frames, const std::function<void()>& once)
{
    for (int i = 0; i < 20; ++i)
        once(); // warm the glyph and shadow caches
    std::vector<double> ms;
    ms.reserve(size_t(frames));
    QElapsedTimer timer;
    for (int i = 0; i < frames; ++i) {
        timer.start();
        once();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(0.9 * double(ms.size())))]};
}

void print(const char* what, Figures f)
{
    std::printf("%-44s median %8.3f ms  p90 %8.3f ms\n", what, f.median, f.p90);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption framesOption(QStringLiteral("frames"), QStringLiteral("Redraws to time."),
                                          QStringLiteral("N"), QStringLiteral("300"));
    parser.addOption(framesOption);
    parser.process(app);
    const int frames = std::max(1, parser.value(framesOption).toInt());

    std::vector<WidgetInfo> widgets = typicalWidgets();
    for (WidgetInfo& widget : widgets)
        widget.renderTarget = QStringLiteral("private");

    HUDCanvasView canvas;
    canvas.widgets = widgets;
    std::printf("widgets: %zu private, redraws: %d\n", widgets.size(), frames);

    canvas.layout = HudLayout{HudLayout::panelRight};
    print("HUD column 320x1040 (one redraw)", measure(frames, [&] { canvas.render(QSizeF(320, 1040)); }));
    canvas.layout = HudLayout{HudLayout::movable};
    print("HUD movable 320x836, tap targets", measure(frames, [&] { canvas.render(QSizeF(320, 836)); }));
    canvas.layout = HudLayout{HudLayout::freeform};
    print("HUD free layout 1920x1080", measure(frames, [&] { canvas.render(QSizeF(1920, 1080)); }));

    QImage frame = platform::makeBitmap(QSize(1920, 1080));
    print("reference: camera frame 1920x1080, same ten", measure(frames, [&] {
              frame.fill(QColor(96, 104, 112));
              drawWidgets(widgets, frame);
          }));
    QImage copy;
    print("reference: copy of one 1920x1080 frame", measure(frames, [&] { copy = frame.copy(); }));
    return 0;
}
