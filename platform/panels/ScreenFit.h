#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QScrollArea;
class QWidget;

namespace platform::panels {

// Keeps a window whole on its screen: on a small screen, or one whose desktop font makes every
// window larger (144 dpi), a window no larger than the screen's free area and its title bar on
// it, the content scrolling where the window has a scroll area. Main thread only.
namespace ScreenFit {

struct Fit
{
    QSize size;     // the window's own size, without the frame
    QPoint topLeft; // where to move() the window
};

// `wanted` bounded to the free area of the window's screen less the window manager's frame
// (before it is known, a title bar is assumed), and the place nearest to where the window is that
// keeps the whole frame on that area. A window not moved before it shows keeps its place: the
// window manager places it.
Fit fitted(const QWidget* window, QSize wanted);

// Whether the window manager's frame around the shown window is known to Qt yet.
bool frameKnown(const QWidget* window);

// Where the window manager's frame around the top-level window is, by the frame it gave it last.
// QWidget::frameGeometry() lags behind it: a moment after a window is framed it can still leave the
// frame out, or even report a rectangle one pixel wide.
QRect frameGeometry(const QWidget* window);

// Moves the top-level window so that its frame's corner lands at `topLeft`, by the difference
// from its frame now (QWidget::move() places it by the frame the widget last knew).
void moveFrameTo(QWidget* window, QPoint topLeft);

// Smaller where the window does not fit (a fixed size stays fixed, a minimum size gives way) and
// moved onto the free area; nothing changes where it fits. Whether anything changed.
bool fitOnScreen(QWidget* window);

// A frameless scroll area around `page`, on the window's own background: the page keeps the
// area's width and scrolls vertically where the window is lower than the page.
QScrollArea* verticalScroller(QWidget* page);

} // namespace ScreenFit
} // namespace platform::panels
