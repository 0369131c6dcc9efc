/*
 * Draws the inset as a rectangle on the widget and turns mouse drags into stored settings. The
 * settings are the source of truth: refreshFromPreference() derives the drawn rectangle from them,
 * and a drag moves only that rectangle until the button is released. The release then either snaps
 * to a corner or stores free fractions, and calls onDragEnd last. Positions are fractions of the
 * widget's size, so they mean the same on a canvas of another size.
 */
#include "PiPPositionCanvasView.h"

#include "CaptureWindowStyle.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

PiPPositionCanvasView::PiPPositionCanvasView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// Stored fractions win over a named corner, which is why PiPPreference rewrites them whenever such
// a corner or its size changes.
PiPPreference::Fractions PiPPositionCanvasView::shownFractions()
{
    const PiPCorner corner = PiPPreference::corner();
    const double x = PiPPreference::xFraction();
    const double y = PiPPreference::yFraction();
    // The camera places an inset by its fractions only when one is above 0, else in its corner.
    if (corner != PiPCorner::custom && !(x > 0 || y > 0))
        return PiPPreference::cornerFractions(corner, PiPPreference::sizePercent());
    return {x, y};
}

void PiPPositionCanvasView::refreshFromPreference()
{
    // One fraction serves both axes, because inset and frame share the 16:9 shape: 20% of a
    // 528×297 canvas gives 105.6×59.4.
    const double w = PiPPreference::sizePercent() / 100.0;
    const PiPPreference::Fractions f = shownFractions();
    const double W = width();
    const double H = height();
    m_insetRect = QRectF(f.x * W, f.y * H, w * W, w * H);
    update();
}

std::optional<PiPCorner> PiPPositionCanvasView::snapCorner(double xFrac, double yFracTop, int sizePercent)
{
    const double m = PiPPreference::cornerMargin;
    // Where the inset's left or top edge lies when it sits in the far corner: at 20% this is 1 -
    // 0.2 - 0.0083 = 0.7917, so a left edge at 0.75 counts as near the right.
    const double far = 1.0 - sizePercent / 100.0 - m;
    const bool nearLeft = std::abs(xFrac - m) < snapThreshold;
    const bool nearRight = std::abs(xFrac - far) < snapThreshold;
    const bool nearTop = std::abs(yFracTop - m) < snapThreshold;
    const bool nearBottom = std::abs(yFracTop - far) < snapThreshold;
    // Both axes must be near, so touching one edge alone leaves the position free. For a very
    // large inset near and far overlap, and then top and left win.
    if (nearTop && (nearLeft || nearRight))
        return nearLeft ? PiPCorner::topLeft : PiPCorner::topRight;
    if (nearBottom && (nearLeft || nearRight))
        return nearLeft ? PiPCorner::bottomLeft : PiPCorner::bottomRight;
    return std::nullopt;
}

std::optional<PiPCorner> PiPPositionCanvasView::snapCorner(double xFrac, double yFracTop) const
{
    return snapCorner(xFrac, yFracTop, PiPPreference::sizePercent());
}

void PiPPositionCanvasView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), palette().color(QPalette::Window));
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgbF(0.25, 0.25, 0.25), 1));
    p.setBrush(QColor::fromRgbF(0.12, 0.12, 0.12));
    p.drawRoundedRect(frame, 4, 4);

    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.85), 1.5));
    p.setBrush(QColor::fromRgbF(0.21, 0.55, 1.0));
    p.drawRoundedRect(m_insetRect, 4, 4);
    // Below this width the label is left out: on a 528-wide canvas a 20% inset (105.6) has it, an
    // 11% one (58.1) does not.
    if (m_insetRect.width() > 60) {
        p.setFont(CaptureWindowStyle::systemFont(10, QFont::DemiBold));
        p.setPen(Qt::white);
        p.drawText(m_insetRect, Qt::AlignCenter, QStringLiteral("PiP"));
    }
}

void PiPPositionCanvasView::resizeEvent(QResizeEvent*)
{
    refreshFromPreference();
}

void PiPPositionCanvasView::mousePressEvent(QMouseEvent* event)
{
    const QPointF point = event->position();
    if (!m_insetRect.contains(point))
        return;
    m_isDragging = true;
    // Remembering where inside the inset it was grabbed keeps it from jumping its corner to the
    // pointer on the first move.
    m_dragOffset = point - m_insetRect.topLeft();
}

void PiPPositionCanvasView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_isDragging)
        return;
    const QPointF origin = event->position() - m_dragOffset;
    // Keeps the whole inset inside the canvas: 105.6 wide on 528, the left edge stops at 422.4.
    // The outer max makes 0 win if the inset is wider than the canvas.
    const double x = std::max(0.0, std::min(origin.x(), width() - m_insetRect.width()));
    const double y = std::max(0.0, std::min(origin.y(), height() - m_insetRect.height()));
    m_insetRect.moveTopLeft(QPointF(x, y));
    update();
}

void PiPPositionCanvasView::mouseReleaseEvent(QMouseEvent*)
{
    if (!m_isDragging)
        return;
    m_isDragging = false;
    const double xFrac = m_insetRect.left() / width();
    const double yFracTop = m_insetRect.top() / height();
    if (const std::optional<PiPCorner> corner = snapCorner(xFrac, yFracTop)) {
        // setCorner() also stores the corner's exact fractions, and the refresh then moves the
        // inset from where it was dropped to that place.
        PiPPreference::setCorner(*corner);
        refreshFromPreference();
    } else {
        PiPPreference::setXFraction(xFrac);
        PiPPreference::setYFraction(yFracTop);
        // Set last, so the post that announces custom finds both new fractions stored; for custom,
        // setCorner() leaves them as they are.
        PiPPreference::setCorner(PiPCorner::custom);
    }
    if (onDragEnd)
        onDragEnd();
}
