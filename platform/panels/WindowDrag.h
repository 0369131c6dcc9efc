#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <functional>
#include <optional>

class QWidget;

namespace platform::panels {

// Moves a top-level window by a drag that began on its content: the window manager's move when
// it offers one (startSystemMove), else a move of our own that follows the pointer through an
// application-wide event filter until the button is released. The move starts once the pointer
// has moved the drag distance with the button held: a click is only a click (a move the window
// manager started on a press would go on after a quick release, with the next pointer motion).
class WindowDrag final : public QObject
{
    Q_OBJECT
public:
    enum class Mode { System, Manual };

    // Call from the mouse-press handler with the press's global position. False when the widget
    // has no window. `ended` runs when a manual drag ends (a system move reports through the
    // window's move events). A panel dragged this way has its frame chosen by the user.
    static bool begin(QWidget* window, QPoint globalPress, std::function<void()> ended = {});
    // Tests and window managers without a move protocol: always move by hand.
    static void setForcedMode(std::optional<Mode> mode);
    static std::optional<Mode> lastMode();

private:
    WindowDrag(QWidget* window, QPoint globalPress, std::function<void()> ended);
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QWidget> m_window;
    QPoint m_press;
    QPoint m_offset;
    bool m_moving = false;
    std::function<void()> m_ended;
};

} // namespace platform::panels
