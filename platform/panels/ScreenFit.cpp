#include "panels/ScreenFit.h"

#include "panels/PanelHints.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <optional>

namespace platform::panels::ScreenFit {

namespace {

// Room for a title bar while the window manager's frame is not known yet.
constexpr int assumedTitleBarHeight = 40;

// The frame's edges around the shown window, in its own pixels: Qt's, or the window manager's word
// (_NET_FRAME_EXTENTS) where that is larger. Qt reads the frame again only when the window moves,
// so a decoration the window manager adds later (openbox at twice the scale) can leave Qt with no
// frame, or a title bar short. None before either knows a frame.
std::optional<QMargins> frameMargins(const QWidget* window)
{
    if (!window->isVisible())
        return std::nullopt;
    std::optional<QMargins> margins;
    const QRect outer = window->frameGeometry(), inner = window->geometry();
    if (outer.contains(inner) && outer.height() > inner.height())
        margins = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                           outer.bottom() - inner.bottom());
    if (const auto extents = PanelHints::frameExtents(window->windowHandle())) {
        const qreal ratio = window->devicePixelRatioF();
        const auto logical = [ratio](int pixels) { return int(std::ceil(pixels / ratio)); };
        const QMargins said(logical(extents->left()), logical(extents->top()), logical(extents->right()),
                            logical(extents->bottom()));
        if (said.top() + said.bottom() > (margins ? margins->top() + margins->bottom() : 0))
            margins = said;
    }
    return margins;
}

} // namespace

bool frameKnown(const QWidget* window)
{
    return frameMargins(window).has_value();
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
    const std::optional<QMargins> margins = frameMargins(window);
    const QSize chrome = margins ? QSize(margins->left() + margins->right(), margins->top() + margins->bottom())
                                 : QSize(0, assumedTitleBarHeight);
    fit.size = wanted.boundedTo(free.size() - chrome);
    const QSize outer = fit.size + chrome;
    // Where the frame is, and the move that puts it on the free area, given as the place to move()
    // the window to whatever frame Qt has for it.
    const QPoint frame = margins ? window->geometry().topLeft() - QPoint(margins->left(), margins->top())
                                 : window->pos();
    const QPoint to(std::clamp(frame.x(), free.left(), free.left() + free.width() - outer.width()),
                    std::clamp(frame.y(), free.top(), free.top() + free.height() - outer.height()));
    fit.topLeft = window->pos() + (to - frame);
    return fit;
}

void fitOnScreen(QWidget* window)
{
    if (!window || !window->isWindow())
        return;
    const Fit fit = fitted(window, window->size());
    if (fit.size != window->size()) {
        if (window->minimumSize() == window->maximumSize()) {
            window->setFixedSize(fit.size);
        } else {
            window->setMinimumSize(window->minimumSize().boundedTo(fit.size));
            window->resize(fit.size);
        }
    }
    if (fit.topLeft != window->pos())
        window->move(fit.topLeft);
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
