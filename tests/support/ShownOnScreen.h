#pragma once

// Whether what the user sees around a point of a window is the window's own picture there: at
// least nine pixels in ten of the square of the given radius match (a few may differ where a
// state such as hover changed between the two pictures).
#include <QGuiApplication>
#include <QImage>
#include <QPoint>
#include <QScreen>
#include <QWidget>

inline bool shownAt(QWidget* window, QPoint local, int radius = 4)
{
    const QImage own = window->grab().toImage();
    const QPoint global = window->mapToGlobal(local);
    const int r = radius;
    const QImage screen = QGuiApplication::primaryScreen()
                              ->grabWindow(0, global.x() - r, global.y() - r, 2 * r + 1, 2 * r + 1)
                              .toImage();
    if (screen.isNull())
        return false;
    int same = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x) {
            const QPoint at = (local + QPoint(x - r, y - r)) * own.devicePixelRatio();
            same += own.valid(at) && own.pixelColor(at).rgb() == screen.pixelColor(x, y).rgb();
        }
    return same * 10 >= screen.width() * screen.height() * 9;
}
