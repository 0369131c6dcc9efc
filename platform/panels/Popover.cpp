#include "panels/Popover.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace platform::panels {

PopoverDismissal::PopoverDismissal(QWidget* popover, std::function<void()> dismiss)
    : QObject(popover), m_popover(popover), m_dismiss(std::move(dismiss))
{
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive && m_popover && m_popover->isVisible())
            fire();
    });
}

PopoverDismissal::~PopoverDismissal()
{
    qApp->removeEventFilter(this);
}

void PopoverDismissal::fire()
{
    if (m_fired)
        return;
    m_fired = true;
    if (m_dismiss)
        m_dismiss();
}

void PopoverDismissal::addToChain(QWidget* window)
{
    std::erase_if(m_chain, [](const QPointer<QWidget>& w) { return w.isNull(); });
    if (window)
        m_chain.emplace_back(window);
}

bool PopoverDismissal::inside(QPoint global) const
{
    if (m_popover->frameGeometry().contains(global))
        return true;
    return std::any_of(m_chain.begin(), m_chain.end(), [global](const QPointer<QWidget>& w) {
        return w && w->isVisible() && w->frameGeometry().contains(global);
    });
}

bool PopoverDismissal::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_popover)
        return false;
    if (watched == m_popover && event->type() == QEvent::Show)
        m_fired = false;
    if (!m_popover->isVisible())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        // Only the press as the window sees it: the same press reaches widgets again.
        if (!qobject_cast<QWindow*>(watched))
            return false;
        const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        if (!inside(global))
            fire();
        return false;
    }
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && qobject_cast<QWindow*>(watched)) {
            fire();
            return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace platform::panels
