/*
 * Supplies the fixed tone colours, a painted dot and a row that tells a click from a window drag.
 * A left press stores its point, a move past the threshold clears it and hands the drag to
 * WindowDrag, and a release calls onClick only if the point is still there. That optional point is
 * the row's whole press state.
 */
#include "SentimentColors.h"

#include "BrandPalette.h"
#include "panels/WindowDrag.h"

#include <QMouseEvent>
#include <QPainter>

namespace SentimentColors {

const QColor& engaged()
{
    static const QColor color(79, 142, 247);
    return color;
}

const QColor& tense()
{
    static const QColor color(245, 166, 35);
    return color;
}

const QColor& neutral()
{
    static const QColor color(111, 124, 142);
    return color;
}

const QColor& idle()
{
    static const QColor color = [] {
        QColor c = BrandPalette::brandWhite();
        c.setAlphaF(0.25f);
        return c;
    }();
    return color;
}

} // namespace SentimentColors

StatusDotView::StatusDotView(QWidget* parent) : QWidget(parent)
{
    color = BrandPalette::brandWhite();
    color.setAlphaF(0.3f);
}

void StatusDotView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The fill is read at paint time, so code that assigns color must call update() to show it.
    painter.setBrush(color);
    painter.drawEllipse(QRectF(rect()));
}

ActionRowView::ActionRowView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_Hover);
}

void ActionRowView::setCursorOnHover(const std::optional<QCursor>& cursor)
{
    m_cursorOnHover = cursor;
    if (cursor)
        setCursor(*cursor);
    else
        unsetCursor();
}

void ActionRowView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_downPoint = event->scenePosition();
}

void ActionRowView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_downPoint)
        return;
    const QPointF delta = event->scenePosition() - *m_downPoint;
    // Compares squared lengths: a move of (3, 2) gives 13 and stays a click, (3, 3) gives 18 and
    // starts the drag.
    if (delta.x() * delta.x() + delta.y() * delta.y() > 16) {
        // Cleared before the drag begins, so that a release after it is not taken for a click.
        m_downPoint.reset();
        platform::panels::WindowDrag::begin(window(), event->globalPosition().toPoint());
    }
}

void ActionRowView::mouseReleaseEvent(QMouseEvent*)
{
    const bool click = m_downPoint.has_value();
    m_downPoint.reset();
    if (click && onClick)
        onClick();
}

void ActionRowView::enterEvent(QEnterEvent*)
{
    if (onHoverChanged)
        onHoverChanged(true);
}

void ActionRowView::leaveEvent(QEvent*)
{
    if (onHoverChanged)
        onHoverChanged(false);
}
