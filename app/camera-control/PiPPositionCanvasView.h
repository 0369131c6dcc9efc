#pragma once

#include "PiPPreference.h"

#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>

// A model of the outgoing 16:9 camera frame with the picture-in-picture inset on it. Dragging
// the inset stores its place on release: a corner when it ends near one, else the free position.
class PiPPositionCanvasView : public QWidget
{
    Q_OBJECT
public:
    static constexpr double snapThreshold = 0.05;

    explicit PiPPositionCanvasView(QWidget* parent = nullptr);

    std::function<void()> onDragEnd;

    // Places the inset as the settings say, the way the camera does: with no position ever
    // stored (both fractions 0) it sits in the named corner.
    void refreshFromPreference();
    // The corner an inset at these fractions (top-left point, y from the top) snaps to.
    static std::optional<PiPCorner> snapCorner(double xFrac, double yFracTop, int sizePercent);
    std::optional<PiPCorner> snapCorner(double xFrac, double yFracTop) const;
    // Where the inset is drawn now, in widget coordinates.
    QRectF insetRect() const { return m_insetRect; }
    // The position the settings stand for, as drawn.
    static PiPPreference::Fractions shownFractions();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRectF m_insetRect;
    bool m_isDragging = false;
    QPointF m_dragOffset;
};
