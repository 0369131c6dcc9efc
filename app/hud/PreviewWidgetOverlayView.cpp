/*
 * Draws widget outlines over the camera picture and turns mouse drags into new widget layouts.
 * Layouts are fractions of the picture, from 0 to 1, so they hold at whatever size the view has;
 * m_videoRect links them to view coordinates and has to be current before painting or hit testing.
 * A press picks a widget and saves its starting rectangle, moves derive a live rectangle from that
 * start with clamps and snaps, and the release writes the result to the list and hands it to
 * onCommit. Painting reads the same state, so a dragged widget follows the pointer before anything
 * is committed.
 */
#include "PreviewWidgetOverlayView.h"

#include "HUDWidgetKit.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace {

QColor blue(double alpha)
{
    return QColor::fromRgbF(0.30980392156862746f, 0.5568627450980392f, 0.9686274509803922f, float(alpha));
}

QColor amber(double alpha)
{
    return QColor::fromRgbF(0.9607843137254902f, 0.6509803921568628f, 0.13725490196078433f, float(alpha));
}

// First match wins: the near edge to 0, the far edge to 1, the centre to 0.5.
double snapOrigin(double origin, double extent, double snap)
{
    if (std::abs(origin) < snap)
        return 0;
    // With origin 0.69, extent 0.3 and snap 0.0125, the far edge at 0.99 is 0.01 short of 1, so
    // the origin becomes 0.7.
    if (std::abs(origin + extent - 1) < snap)
        return 1 - extent;
    // Origin 0.36 with extent 0.3 has its centre at 0.51; within a snap of 0.0125 the origin
    // becomes 0.35.
    if (std::abs(origin + extent / 2 - 0.5) < snap)
        return (1 - extent) / 2;
    return origin;
}

// Moves only the far edge, first to 1, then to the middle; the origin stays. With origin 0.2,
// extent 0.295 and snap 0.0125 the far edge is at 0.495, so the extent becomes 0.3.
double snapExtent(double origin, double extent, double snap)
{
    if (std::abs(origin + extent - 1) < snap)
        return 1 - origin;
    if (std::abs(origin + extent - 0.5) < snap)
        return 0.5 - origin;
    return extent;
}

} // namespace

PreviewWidgetOverlayView::PreviewWidgetOverlayView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

QRectF PreviewWidgetOverlayView::videoRectFor(const QSizeF& size)
{
    const double w = size.width(), h = size.height();
    // An empty view gives an empty rectangle and never reaches the division by h; dragTo tests for
    // that result.
    if (w <= 0 || h <= 0)
        return {};
    // Too wide a view gets bars at the sides: 1000x450 gives an 800x450 picture at x 100.
    // Otherwise they go above and below: 800x600 gives 800x450 at y 75.
    if (w / h > aspect)
        return QRectF((w - h * aspect) / 2, 0, h * aspect, h);
    return QRectF(0, (h - w / aspect) / 2, w, w / aspect);
}

void PreviewWidgetOverlayView::updateVideoRect()
{
    m_videoRect = videoRectFor(QSizeF(size()));
}

// For a picture of 800x450 at (0, 75), the fractions {0.25, 0.5, 0.5, 0.2} become a 400x90
// rectangle at (200, 300).
QRectF PreviewWidgetOverlayView::viewRect(const Normalised& n) const
{
    const QRectF v = m_videoRect;
    return QRectF(v.x() + n.x * v.width(), v.y() + n.y * v.height(), n.w * v.width(), n.h * v.height());
}

void PreviewWidgetOverlayView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateVideoRect();
}

void PreviewWidgetOverlayView::paintEvent(QPaintEvent*)
{
    if (widgets.empty() && !showGuides)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.save();
    if (showGuides)
        drawGuides(painter);
    for (const WidgetInfo& widget : widgets) {
        Normalised n{widget.position.x, widget.position.y, widget.size.width, widget.size.height};
        const bool dragged = m_dragMode != DragMode::idle && m_dragWidgetID == widget.id;
        // The list keeps the old place until the release, so the dragged widget is drawn from
        // m_live.
        if (dragged)
            n = m_live;
        drawWidgetRect(painter, viewRect(n), widget, dragged);
    }
    painter.restore();
}

void PreviewWidgetOverlayView::drawWidgetRect(QPainter& painter, const QRectF& rect, const WidgetInfo& widget,
                                              bool isDragged)
{
    painter.fillRect(rect, blue(0.18));
    painter.setPen(QPen(isDragged ? amber(0.95) : blue(0.75), isDragged ? 2 : 1));
    painter.setBrush(Qt::NoBrush);
    // A pen paints to both sides of its path; the half-unit inset keeps the 1-wide line inside the
    // rectangle.
    painter.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    QString label = widget.name.isEmpty() ? widget.kind : widget.name;
    if (widget.kind == QLatin1String("callout"))
        label += QStringLiteral(" (triggered)");
    painter.setFont(hudSystemFont(11, QFont::Medium));
    const QRectF textRect = painter.fontMetrics().boundingRect(label);
    const QPointF origin = rect.center() - QPointF(textRect.width() / 2, textRect.height() / 2);
    const QRectF box(origin, textRect.size());
    // The label goes down twice, dark and one unit lower, then white, so it stays readable on
    // bright video.
    painter.setPen(QColor(0, 0, 0, int(0.7 * 255)));
    painter.drawText(box.translated(0, 1), Qt::AlignCenter, label);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, label);
    // Must match the handle rectangle in pressAt, or the visible corner and the one that reacts
    // drift apart.
    painter.fillRect(QRectF(rect.right() - handleSize, rect.bottom() - handleSize, handleSize, handleSize),
                     blue(0.95));
}

void PreviewWidgetOverlayView::drawGuides(QPainter& painter)
{
    const QRectF v = m_videoRect;
    painter.save();
    QPen dashed(amber(0.3), 1);
    dashed.setDashPattern({4, 4});
    painter.setPen(dashed);
    // Cutting 0.125 from each side leaves 0.75 of the width, and 0.75 x 16/9 is 4:3. Below,
    // 0.21875 from each side leaves 0.5625, which makes a square.
    for (double x : {v.left() + 0.125 * v.width(), v.right() - 0.125 * v.width()})
        painter.drawLine(QPointF(x, v.top()), QPointF(x, v.bottom()));
    dashed.setColor(amber(0.65));
    painter.setPen(dashed);
    for (double x : {v.left() + 0.21875 * v.width(), v.right() - 0.21875 * v.width()})
        painter.drawLine(QPointF(x, v.top()), QPointF(x, v.bottom()));
    painter.restore();
    QFont mono = hudSystemFont(9, QFont::Medium);
    mono.setFamily(QStringLiteral("Liberation Mono"));
    painter.setFont(mono);
    // drawText at a point takes the baseline, so the ascent is added to put the text's top 4 units
    // below the picture's edge.
    const double ascent = painter.fontMetrics().ascent();
    painter.setPen(amber(0.55));
    painter.drawText(QPointF(v.left() + 0.125 * v.width() + 4, v.top() + 4 + ascent), QStringLiteral("4:3"));
    painter.setPen(amber(0.85));
    painter.drawText(QPointF(v.left() + 0.21875 * v.width() + 4, v.top() + 4 + ascent),
                     QStringLiteral("1:1 · 9+ TILE"));
}

void PreviewWidgetOverlayView::startDrag(const WidgetInfo& widget, DragMode mode, QPointF mouse)
{
    m_dragMode = mode;
    m_dragWidgetID = widget.id;
    m_start = {widget.position.x, widget.position.y, widget.size.width, widget.size.height};
    // m_start stays fixed for the whole gesture, while dragTo changes m_live only.
    m_live = m_start;
    m_dragStartMouse = mouse;
    update();
}

void PreviewWidgetOverlayView::pressAt(QPointF point)
{
    // Topmost (drawn last) first.
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
        const QRectF rect = viewRect({it->position.x, it->position.y, it->size.width, it->size.height});
        const QRectF handle(rect.right() - handleSize, rect.bottom() - handleSize, handleSize, handleSize);
        // The handle lies inside the widget's rectangle, so it has to be tested first or a resize
        // could never start.
        if (handle.contains(point)) {
            startDrag(*it, DragMode::resize, point);
            return;
        }
        if (rect.contains(point)) {
            startDrag(*it, DragMode::move, point);
            return;
        }
    }
}

void PreviewWidgetOverlayView::dragTo(QPointF point)
{
    if (m_dragMode == DragMode::idle || m_videoRect.isEmpty())
        return;
    // Measured from the press point, not the last move, so rounding doesn't add up and a snapped
    // widget comes free once the pointer goes further.
    const double dx = (point.x() - m_dragStartMouse.x()) / m_videoRect.width();
    const double dy = (point.y() - m_dragStartMouse.y()) / m_videoRect.height();
    // The snap distance in fractions differs by axis: in an 800x450 picture 8 points are 0.01
    // across and about 0.018 down.
    const double sx = snapPoints / m_videoRect.width();
    const double sy = snapPoints / m_videoRect.height();
    if (m_dragMode == DragMode::move) {
        const double W = m_live.w, H = m_live.h;
        // The lower bound is applied last: for a widget wider than the picture 1 - W is negative,
        // and x ends at 0.
        const double x = std::max(std::min(m_start.x + dx, 1 - W), 0.0);
        const double y = std::max(std::min(m_start.y + dy, 1 - H), 0.0);
        m_live.x = snapOrigin(x, W, sx);
        m_live.y = snapOrigin(y, H, sy);
    } else {
        const double X = m_live.x, Y = m_live.y;
        // The origin is fixed here. At X 0.8 a width of 0.3 is cut to 0.2; a width dragged down to
        // 0.02 is raised to 0.05 before snapping.
        const double w = std::max(std::min(m_start.w + dx, 1 - X), 0.05);
        const double h = std::max(std::min(m_start.h + dy, 1 - Y), 0.05);
        m_live.w = snapExtent(X, w, sx);
        m_live.h = snapExtent(Y, h, sy);
    }
    update();
}

void PreviewWidgetOverlayView::releaseAt()
{
    if (m_dragMode == DragMode::idle || !m_dragWidgetID)
        return;
    // Copied before the reset, because onCommit runs after the gesture is over and then sees an
    // idle view and an updated list.
    const QString id = *m_dragWidgetID;
    const Normalised n = m_live;
    // Looked up by ID, not by a kept pointer or index, since the list may be replaced during a
    // drag.
    for (WidgetInfo& widget : widgets)
        if (widget.id == id) {
            widget.position = {n.x, n.y};
            widget.size = {n.w, n.h};
            break;
        }
    m_dragMode = DragMode::idle;
    m_dragWidgetID.reset();
    if (onCommit)
        onCommit(id, n.x, n.y, n.w, n.h);
    update();
}

void PreviewWidgetOverlayView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressAt(event->position());
}

void PreviewWidgetOverlayView::mouseMoveEvent(QMouseEvent* event)
{
    // A move event has no button of its own, so the held buttons are tested.
    if (event->buttons() & Qt::LeftButton)
        dragTo(event->position());
}

void PreviewWidgetOverlayView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        releaseAt();
}
