/*
 * Keeps the graphics state and its save stack, and turns the convenience shapes into paths for the
 * fillPath and strokePath of the concrete canvas. Changes to the transform, clip or alpha raise a
 * flag that takeStateChanged reads and clears; colours, line settings and shadow don't raise it.
 * Non-finite numbers are caught in the setters, transforms and shape helpers here, while concat
 * and clipToPath take their arguments as given.
 */
#include "graphics/Canvas.h"

#include <cmath>

namespace platform {

namespace {
bool finite(double v)
{
    return std::isfinite(v);
}
bool finiteRect(const QRectF& r)
{
    return finite(r.x()) && finite(r.y()) && finite(r.width()) && finite(r.height());
}
} // namespace

Canvas::Canvas(QSizeF size) : m_size(size)
{
    m_stack.reserve(16);
}

void Canvas::saveGState()
{
    m_stack.push_back(m_state);
}

void Canvas::restoreGState()
{
    if (m_stack.empty())
        return;
    m_state = std::move(m_stack.back());
    m_stack.pop_back();
    // The restored state may differ in transform, clip or alpha, so the flag is raised without
    // comparing.
    markChanged();
}

void Canvas::setFillColor(const QColor& color)
{
    m_state.fillColor = color;
}
void Canvas::setStrokeColor(const QColor& color)
{
    m_state.strokeColor = color;
}
void Canvas::setLineWidth(double width)
{
    // A negative width becomes 0, while NaN or infinity falls back to the default of 1.
    m_state.lineWidth = finite(width) ? std::max(width, 0.0) : 1;
}

void Canvas::setLineCap(LineCap cap)
{
    m_state.lineCap = cap;
}

void Canvas::setAlpha(double alpha)
{
    m_state.alpha = finite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 1;
    markChanged();
}

void Canvas::setShadow(QPointF offset, double blur, const QColor& color)
{
    // Bad input leaves the previous shadow in place, unlike width and alpha, which fall back to a
    // default.
    if (!finite(offset.x()) || !finite(offset.y()) || !finite(blur))
        return;
    m_state.shadow = Shadow{offset, std::clamp(blur, 0.0, 100.0), color};
}

void Canvas::clearShadow()
{
    m_state.shadow = Shadow{};
}
void Canvas::setImageInterpolation(bool enabled)
{
    m_state.imageInterpolation = enabled;
}

void Canvas::concat(const QTransform& transform)
{
    // The new transform goes on the left so that it applies to points first: after translate(10,
    // 0) and scale(2, 2), the point (1, 0) lands on (12, 0).
    m_state.transform = transform * m_state.transform;
    markChanged();
}

void Canvas::translate(double dx, double dy)
{
    if (finite(dx) && finite(dy))
        concat(QTransform::fromTranslate(dx, dy));
}

void Canvas::scale(double sx, double sy)
{
    if (finite(sx) && finite(sy))
        concat(QTransform::fromScale(sx, sy));
}

void Canvas::rotate(double radians)
{
    if (finite(radians))
        concat(QTransform().rotateRadians(radians));
}

void Canvas::clipToRect(const QRectF& rect)
{
    QPainterPath path;
    if (finiteRect(rect))
        path.addRect(rect.normalized());
    // A non-finite rectangle arrives as an empty path, which leaves an empty clip rather than no
    // clip.
    clipToPath(path);
}

void Canvas::clipToPath(const QPainterPath& path)
{
    // Mapped at once to the default user space, so later transform changes don't move the clip.
    // The first clip is taken whole, because intersecting with the initial empty path would give
    // nothing.
    const QPainterPath mapped = m_state.transform.map(path);
    m_state.clip = m_state.clipped ? m_state.clip.intersected(mapped) : mapped;
    m_state.clipped = true;
    markChanged();
}

bool Canvas::takeStateChanged()
{
    const bool changed = m_changed;
    m_changed = false;
    return changed;
}

QPainterPath Canvas::roundedRectPath(const QRectF& rect, double radius)
{
    QPainterPath path;
    if (!finiteRect(rect))
        return path;
    const QRectF r = rect.normalized();
    // Half the shorter side is the largest radius that fits: a 10 by 4 rectangle with radius 5
    // gets 2.
    const double maxRadius = std::min(r.width(), r.height()) / 2;
    const double rr = finite(radius) ? std::clamp(radius, 0.0, maxRadius) : 0;
    if (rr <= 0)
        path.addRect(r);
    else
        path.addRoundedRect(r, rr, rr);
    return path;
}

void Canvas::fillRect(const QRectF& rect)
{
    fillPath(roundedRectPath(rect, 0));
}
void Canvas::strokeRect(const QRectF& rect)
{
    strokePath(roundedRectPath(rect, 0));
}
void Canvas::fillRoundedRect(const QRectF& rect, double radius)
{
    fillPath(roundedRectPath(rect, radius));
}
void Canvas::strokeRoundedRect(const QRectF& rect, double radius)
{
    strokePath(roundedRectPath(rect, radius));
}

void Canvas::fillEllipse(const QRectF& rect)
{
    QPainterPath path;
    if (finiteRect(rect))
        path.addEllipse(rect.normalized());
    fillPath(path);
}

void Canvas::strokeEllipse(const QRectF& rect)
{
    QPainterPath path;
    if (finiteRect(rect))
        path.addEllipse(rect.normalized());
    strokePath(path);
}

void Canvas::strokeLine(QPointF from, QPointF to)
{
    QPainterPath path;
    if (finite(from.x()) && finite(from.y()) && finite(to.x()) && finite(to.y())) {
        path.moveTo(from);
        path.lineTo(to);
    }
    // With a non-finite end point the path is empty, but strokePath is still called.
    strokePath(path);
}

} // namespace platform
