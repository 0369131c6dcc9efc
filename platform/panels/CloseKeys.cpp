/*
 * Closes a window on Escape or Ctrl+W through an event filter on the window itself. install()
 * marks the window with a property and adds one filter, which runs the given callback or, without
 * one, the window's close().
 */
#include "panels/CloseKeys.h"

#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

namespace platform::panels::CloseKeys {

namespace {

const char* const installedProperty = "kestrelonCloseKeys";

class Filter final : public QObject
{
public:
    Filter(QWidget* window, std::function<void()> close)
        : QObject(window), m_window(window), m_close(std::move(close))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Reached the window itself: sent to it, or passed up by the control that had the focus.
        if (watched != m_window || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Keypad keys carry this flag, which would fail the exact comparisons below.
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        const bool escape = key->key() == Qt::Key_Escape && modifiers == Qt::NoModifier;
        const bool closeKey = key->key() == Qt::Key_W && modifiers == Qt::ControlModifier;
        // A dialog's Escape goes on to the dialog; its Ctrl+W is still handled here.
        if (!(escape || closeKey) || (escape && qobject_cast<QDialog*>(m_window)))
            return false;
        if (m_close)
            m_close();
        else
            m_window->close();
        return true;
    }

private:
    QWidget* m_window;
    std::function<void()> m_close;
};

} // namespace

void install(QWidget* window, std::function<void()> close)
{
    // A second call is ignored together with its callback: the first one stays.
    if (!window || window->property(installedProperty).toBool())
        return;
    window->setProperty(installedProperty, true);
    // The window is the filter's parent and deletes it.
    new Filter(window, std::move(close));
}

} // namespace platform::panels::CloseKeys
