#include "panels/WindowDrag.h"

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
    window = window->window();
    if (g_forcedMode != Mode::Manual && window->windowHandle() && window->windowHandle()->startSystemMove()) {
        g_lastMode = Mode::System;
        return true;
    }
    g_lastMode = Mode::Manual;
    new WindowDrag(window, globalPress, std::move(ended));
    return true;
}

WindowDrag::WindowDrag(QWidget* window, QPoint globalPress, std::function<void()> ended)
    : QObject(window), m_window(window), m_offset(globalPress - window->pos()), m_ended(std::move(ended))
{
    qApp->installEventFilter(this);
}

bool WindowDrag::eventFilter(QObject*, QEvent* event)
{
    if (event->type() != QEvent::MouseMove && event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (m_window)
        m_window->move(mouse->globalPosition().toPoint() - m_offset);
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
