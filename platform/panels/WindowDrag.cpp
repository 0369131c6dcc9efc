#include "panels/WindowDrag.h"

#include "panels/Panel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace platform::panels {

namespace {
std::optional<WindowDrag::Mode> g_forcedMode;
std::optional<WindowDrag::Mode> g_lastMode;
} // namespace

void WindowDrag::setForcedMode(std::optional<Mode> mode)
{
    g_forcedMode = mode;
}

std::optional<WindowDrag::Mode> WindowDrag::lastMode()
{
    return g_lastMode;
}

bool WindowDrag::begin(QWidget* window, QPoint globalPress, std::function<void()> ended)
{
    if (!window)
        return false;
    new WindowDrag(window->window(), globalPress, std::move(ended));
    return true;
}

WindowDrag::WindowDrag(QWidget* window, QPoint globalPress, std::function<void()> ended)
    : QObject(window), m_window(window), m_press(globalPress), m_ended(std::move(ended))
{
    qApp->installEventFilter(this);
}

bool WindowDrag::eventFilter(QObject*, QEvent* event)
{
    if (event->type() != QEvent::MouseMove && event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->globalPosition().toPoint();
    if (!m_moving) {
        const bool released =
            event->type() == QEvent::MouseButtonRelease || !(mouse->buttons() & Qt::LeftButton);
        if (released || !m_window) {
            qApp->removeEventFilter(this);
            deleteLater();
            return false;
        }
        if ((at - m_press).manhattanLength() < QApplication::startDragDistance())
            return false;
        m_moving = true;
        if (auto* panel = qobject_cast<Panel*>(m_window.data()))
            panel->userChoseFrame();
        if (g_forcedMode != Mode::Manual && m_window->windowHandle() &&
            m_window->windowHandle()->startSystemMove()) {
            g_lastMode = Mode::System;
            qApp->removeEventFilter(this);
            deleteLater();
            return true;
        }
        g_lastMode = Mode::Manual;
        m_offset = m_press - m_window->pos();
    }
    if (m_window)
        m_window->move(at - m_offset);
    if (event->type() == QEvent::MouseButtonRelease || !m_window) {
        qApp->removeEventFilter(this);
        if (m_ended)
            m_ended();
        deleteLater();
    }
    // The drag owns the pointer until release: nothing under it reacts meanwhile.
    return true;
}

} // namespace platform::panels
