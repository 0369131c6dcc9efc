#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QWidget;

namespace platform::panels {

// Closes a popover when the user clicks outside it, presses Escape or leaves the application.
// Watches through an application-wide event filter, so the popover grabs neither the pointer nor
// the keyboard and the click that dismisses it still reaches its target. Lives as long as the
// popover; `dismiss` runs at most once per showing.
class PopoverDismissal final : public QObject
{
    Q_OBJECT
public:
    PopoverDismissal(QWidget* popover, std::function<void()> dismiss);
    ~PopoverDismissal() override;

    // Adds a window that belongs to the popover, such as an open submenu of a menu chain: a click
    // in it is a click inside. A window that is closed or deleted drops out by itself.
    void addToChain(QWidget* window);

    // Watching starts when the popover is shown and stops when it is hidden.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fire();
    bool inside(QPoint global) const;

    QPointer<QWidget> m_popover;
    std::vector<QPointer<QWidget>> m_chain;
    std::function<void()> m_dismiss;
    bool m_fired = false;
};

} // namespace platform::panels
