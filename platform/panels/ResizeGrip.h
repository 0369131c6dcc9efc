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
// pointer until the button is released. A press on it never activates the window, even one that
// may take typing: while the pointer is over the grip the window refuses focus, so neither Qt nor
// the window manager hands it the keyboard on the press; the refusal holds while a button is down.
// A window manager that still focuses it on the press (mutter, behind on a busy machine) has the
// window the user was in made active again once the resize is over. The window's minimum and
// maximum sizes hold either way.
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
    // A resize the grip began is over: at the release of a manual one; for a window manager's
    // one (the window manager keeps the release) once the button is up and the size settled.
    void resizeEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeInCorner();
    void endResize();
    void refuseFocus(bool refuse);
    bool pointerOverGrip() const;
    bool pressMayBeOnItsWay() const;
    void handFocusBack();

    QPointer<QWidget> m_window;
    QTimer* m_settle = nullptr;
    QTimer* m_pointerWatch = nullptr;
    bool m_systemResize = false;
    bool m_manualResize = false;
    // The window's focus refusal is ours to take back.
    bool m_refusingFocus = false;
    // The window the user was in when the refusal began, and whether the press came during it.
    quint32 m_activeBeforeRefusal = 0;
    bool m_pressedWhileRefusing = false;
    QPoint m_pressGlobal;
    QSize m_startSize;
};

} // namespace platform::panels
