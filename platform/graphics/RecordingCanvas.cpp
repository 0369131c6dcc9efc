/*
 * Records drawing calls as Op values instead of painting them. Each drawing method skips empty
 * input, lets makeOp capture the graphics state of that moment, adds what is particular to its
 * kind and appends the result to m_ops. The order of m_ops is thus the drawing order, and
 * ops(kind) and texts() filter it without changing it.
 */
#include "graphics/RecordingCanvas.h"

#include <QStringList>

namespace platform {

RecordingCanvas::Op RecordingCanvas::makeOp(OpKind kind, const QRectF& userRect) const
{
    // The values are matched to Op's fields by position, so a field added to or moved within Op
    // must be followed here. A rotated transform gives the bounding box of the turned rectangle.
    Op op{kind,     gState().transform.mapRect(userRect),
          QColor(), {},
          0,        false,
          {},       {},
          {},       true,
          0,        {},
          false,    {},
          0};
    op.shadow = gState().shadow;
    op.clipped = gState().clipped;
    // Without a clip, clipBounds stays an empty rectangle, so clipped has to be read first.
    if (op.clipped)
        op.clipBounds = gState().clip.boundingRect();
    op.depth = gStateDepth();
    op.lineWidth = gState().lineWidth;
    op.lineCap = gState().lineCap;
    op.imageInterpolation = gState().imageInterpolation;
    return op;
}

std::vector<RecordingCanvas::Op> RecordingCanvas::ops(OpKind kind) const
{
    std::vector<Op> result;
    for (const Op& op : m_ops)
        if (op.kind == kind)
            result.push_back(op);
    return result;
}

QStringList RecordingCanvas::texts() const
{
    QStringList result;
    for (const Op& op : m_ops)
        if (op.kind == OpKind::Text)
            result.push_back(op.text);
    return result;
}

void RecordingCanvas::fillPath(const QPainterPath& path)
{
    if (path.isEmpty())
        return;
    Op op = makeOp(OpKind::FillPath, path.boundingRect());
    op.color = gState().fillColor;
    m_ops.push_back(std::move(op));
}

void RecordingCanvas::strokePath(const QPainterPath& path)
{
    if (path.isEmpty())
        return;
    // The rectangle bounds the path alone; the line width is recorded separately and does not
    // widen it.
    Op op = makeOp(OpKind::StrokePath, path.boundingRect());
    op.color = gState().strokeColor;
    m_ops.push_back(std::move(op));
}

void RecordingCanvas::fillPathWithLinearGradient(const QPainterPath& path, QPointF, QPointF,
                                                 const std::vector<GradientStop>&)
{
    // The gradient's points and stops are not kept, and color stays invalid.
    if (!path.isEmpty())
        m_ops.push_back(makeOp(OpKind::LinearGradient, path.boundingRect()));
}

void RecordingCanvas::fillPathWithRadialGradient(const QPainterPath& path, QPointF, double,
                                                 const std::vector<GradientStop>&)
{
    if (!path.isEmpty())
        m_ops.push_back(makeOp(OpKind::RadialGradient, path.boundingRect()));
}

void RecordingCanvas::drawImage(const QImage& image, const QRectF& rect)
{
    if (image.isNull())
        return;
    Op op = makeOp(OpKind::Image, rect.normalized());
    op.imageSize = image.size();
    m_ops.push_back(std::move(op));
}

void RecordingCanvas::drawTextLine(const TextLine& line, QPointF origin)
{
    if (line.isEmpty())
        return;
    // The box is built as in PainterCanvas::drawTextLine: from one descent below the baseline to
    // one ascent above it, before the transform.
    Op op = makeOp(OpKind::Text, QRectF(origin.x(), origin.y() - line.descent(), line.width(),
                                        line.ascent() + line.descent()));
    op.color = line.color();
    op.fontName = line.font().name();
    op.fontSize = line.font().size();
    op.fontBold = line.font().isBold();
    op.text = line.text();
    op.baseline = gState().transform.map(origin);
    m_ops.push_back(std::move(op));
}

} // namespace platform
