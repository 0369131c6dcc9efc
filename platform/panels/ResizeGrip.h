#pragma once

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <optional>

class QTimer;

namespace platform::panels {

// A grip in the bottom-right corner of a frameless window that resizes it: the window manager's
// resize when it offers one (startSystemResize), else a resize of our own that follows the
// pointer until the button is released. It never takes focus, so a non-activating panel stays
// non-activating. The window's minimum and maximum sizes hold either way.
class ResizeGrip final : public QWidget
{
    Q_OBJECT
public:
    enum class Mode { System, Manual };

    // Becomes a child of `window` and keeps to its bottom-right corner.
    explicit ResizeGrip(QWidget* window);

    // Tests and window managers without a resize protocol: always resize by hand.
    static void setForcedMode(std::optional<Mode> mode);
    static std::optional<Mode> lastMode();

signals:
    // A resize the grip began is over: at the release of a manual one, once the window's size
    // has settled after a window manager's one (the window manager keeps the release).
    void resizeEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeInCorner();
    void endResize();

    QPointer<QWidget> m_window;
    QTimer* m_settle = nullptr;
    bool m_systemResize = false;
    bool m_manualResize = false;
    QPoint m_pressGlobal;
    QSize m_startSize;
};

} // namespace platform::panels
