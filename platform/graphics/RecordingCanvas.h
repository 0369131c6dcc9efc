#pragma once

#include "graphics/Canvas.h"

#include <QString>
#include <vector>

namespace platform {

// A canvas that draws nothing and records every primitive with the state it was drawn in, so
// tests can assert layout decisions (where, in which colour and font, what text) without pixels.
class RecordingCanvas final : public Canvas
{
public:
    enum class OpKind { FillPath, StrokePath, LinearGradient, RadialGradient, Image, Text };

    struct Op
    {
        OpKind kind;
        QRectF rect;      // bounds in the default user space (y up); for text, its typographic box
        QColor color;     // fill, stroke or text colour; invalid for gradients and images
        QString fontName; // text only
        double fontSize = 0;
        bool fontBold = false;
        QString text;     // text only
        QPointF baseline; // text only: the baseline origin in the default user space
        QSize imageSize;  // image only
        bool imageInterpolation = true;
        double lineWidth = 0;
        Shadow shadow;
        bool clipped = false;
        QRectF clipBounds; // bounds of the clip when clipped
        int depth = 0;     // graphics-state depth when drawn
        LineCap lineCap = LineCap::Butt;
    };

    explicit RecordingCanvas(QSizeF size = QSizeF(1280, 720)) : Canvas(size) {}

    const std::vector<Op>& ops() const { return m_ops; }
    std::vector<Op> ops(OpKind kind) const;
    // The texts drawn, in order.
    QStringList texts() const;
    void clear() { m_ops.clear(); }

    void fillPath(const QPainterPath& path) override;
    void strokePath(const QPainterPath& path) override;
    void fillPathWithLinearGradient(const QPainterPath& path, QPointF start, QPointF end,
                                    const std::vector<GradientStop>& stops) override;
    void fillPathWithRadialGradient(const QPainterPath& path, QPointF center, double radius,
                                    const std::vector<GradientStop>& stops) override;
    void drawImage(const QImage& image, const QRectF& rect) override;
    void drawTextLine(const TextLine& line, QPointF origin) override;

private:
    Op makeOp(OpKind kind, const QRectF& userRect) const;
    std::vector<Op> m_ops;
};

} // namespace platform
