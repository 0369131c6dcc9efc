#include "panels/ScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <optional>

namespace platform::panels::ScreenFit {

namespace {

// Room for the window manager's frame while it is not known yet: a title bar above, a border or
// a grip below.
const QMargins assumedFrame(0, 32, 0, 8);

// The frame around the shown window, as the window manager gave it last: none before it is known.
// The QWindow's, not the QWidget's: a widget keeps the frame it had at its last move, and a window
// manager can frame a window a moment after Qt last saw it move (openbox on a busy machine),
// without moving it again.
std::optional<QMargins> frameMargins(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    if (!window->isVisible() || !handle || !handle->handle())
        return std::nullopt;
    const QMargins margins = handle->frameMargins();
    if (margins.left() < 0 || margins.top() < 0 || margins.right() < 0 || margins.bottom() < 0 ||
        margins.top() + margins.bottom() <= 0)
        return std::nullopt;
    return margins;
}

} // namespace

bool frameKnown(const QWidget* window)
{
    return frameMargins(window).has_value();
}

QRect frameGeometry(const QWidget* window)
{
    if (const std::optional<QMargins> margins = frameMargins(window))
        return window->geometry().marginsAdded(*margins);
    // Not framed yet (or frameless): the widget's own, where it holds the window at all.
    const QRect widget = window->frameGeometry();
    return widget.contains(window->geometry()) ? widget : window->geometry();
}

void moveFrameTo(QWidget* window, QPoint topLeft)
{
    window->move(window->pos() + (topLeft - frameGeometry(window).topLeft()));
}

Fit fitted(const QWidget* window, QSize wanted)
{
    Fit fit{wanted, window->pos()};
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return fit;
    // At a fractional scale Qt rounds the screen, the frame and the window to whole logical pixels
    // each on its own; together they can put the frame's edge two device pixels past the screen's.
    const qreal ratio = screen->devicePixelRatio();
    const int rounding = ratio == std::floor(ratio) ? 0 : 2;
    const QRect free = screen->availableGeometry().adjusted(0, 0, -rounding, -rounding);
    const std::optional<QMargins> known = frameMargins(window);
    const QMargins frame = known.value_or(assumedFrame);
    const QSize chrome(frame.left() + frame.right(), frame.top() + frame.bottom());
    fit.size = wanted.boundedTo(free.size() - chrome);
    // A window never placed is left to the window manager, which puts a new window's frame on the
    // screen.
    if (!known && !window->testAttribute(Qt::WA_Moved))
        return fit;
    // The frame's corner where the window is now, and where it fits; the window moves by the
    // difference from wherever Qt's widget holds its frame to be.
    const QPoint from = window->geometry().topLeft() - QPoint(frame.left(), frame.top());
    const QSize outer = fit.size + chrome;
    const QPoint to(std::clamp(from.x(), free.left(), free.left() + free.width() - outer.width()),
                    std::clamp(from.y(), free.top(), free.top() + free.height() - outer.height()));
    fit.topLeft = window->pos() + (to - from);
    return fit;
}

bool fitOnScreen(QWidget* window)
{
    if (!window || !window->isWindow())
        return false;
    const Fit fit = fitted(window, window->size());
    const bool resized = fit.size != window->size();
    if (resized) {
        if (window->minimumSize() == window->maximumSize()) {
            window->setFixedSize(fit.size);
        } else {
            window->setMinimumSize(window->minimumSize().boundedTo(fit.size));
            window->resize(fit.size);
        }
    }
    const bool moved = fit.topLeft != window->pos();
    if (moved)
        window->move(fit.topLeft);
    return resized || moved;
}

namespace {

// Keeps the scroll area as wide as its page needs: the page never gets narrower than its layout
// allows (where the scroll bar shows, it covers the page's right margin).
class PageWidth final : public QObject
{
public:
    PageWidth(QScrollArea* scroll, QWidget* page) : QObject(scroll), m_scroll(scroll), m_page(page)
    {
        page->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_page && event->type() == QEvent::LayoutRequest)
            m_scroll->setMinimumWidth(m_page->minimumSizeHint().width());
        return false;
    }

private:
    QScrollArea* m_scroll;
    QWidget* m_page;
};

} // namespace

QScrollArea* verticalScroller(QWidget* page)
{
    auto* scroll = new QScrollArea;
    new PageWidth(scroll, page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(page);
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    return scroll;
}

} // namespace platform::panels::ScreenFit
