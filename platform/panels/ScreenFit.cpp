#include "panels/ScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace platform::panels::ScreenFit {

namespace {

// Room for a title bar while the window manager's frame is not known yet.
constexpr int assumedTitleBarHeight = 40;

QSize frameChrome(const QWidget* window)
{
    return frameKnown(window) ? window->frameGeometry().size() - window->geometry().size()
                              : QSize(0, assumedTitleBarHeight);
}

} // namespace

bool frameKnown(const QWidget* window)
{
    const QRect outer = window->frameGeometry(), inner = window->geometry();
    return window->isVisible() && outer.contains(inner) && outer.height() > inner.height();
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
    const QSize chrome = frameChrome(window);
    fit.size = wanted.boundedTo(free.size() - chrome);
    const QSize outer = fit.size + chrome;
    fit.topLeft.setX(std::clamp(fit.topLeft.x(), free.left(), free.left() + free.width() - outer.width()));
    fit.topLeft.setY(std::clamp(fit.topLeft.y(), free.top(), free.top() + free.height() - outer.height()));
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
