#pragma once

#include "graphics/TextLine.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <vector>

namespace platform {

enum class LineCap { Butt, Round, Square };

struct GradientStop
{
    double location = 0; // 0..1
    QColor color;
};

// A drawing surface in the CoreGraphics default user space: origin at the bottom-left, y up.
// The graphics state (fill and stroke colour, line width and cap, alpha, shadow, image interpolation,
// clipping and the transform) lives here and is saved and restored as a stack; the concrete
// canvases (PainterCanvas draws pixels, RecordingCanvas records operations) only implement the
// primitives. Drawing code is written once against this interface.
class Canvas
{
public:
    struct Shadow
    {
        QPointF offset; // in the default user space (not affected by the transform), y up
        double blur = 0;
        QColor color; // invalid: no shadow
        bool operator==(const Shadow&) const = default;
    };

    struct GState
    {
        QColor fillColor{Qt::black};
        QColor strokeColor{Qt::black};
        double lineWidth = 1;
        LineCap lineCap = LineCap::Butt;
        double alpha = 1;
        Shadow shadow;
        bool imageInterpolation = true;
        QTransform transform; // user space -> default user space
        bool clipped = false;
        QPainterPath clip; // in the default user space; meaningful when clipped
        bool operator==(const GState&) const = default;
    };

    explicit Canvas(QSizeF size);
    virtual ~Canvas() = default;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // The default user space's extent: (0, 0, width, height).
    QRectF bounds() const { return QRectF(QPointF(0, 0), m_size); }

    void saveGState();
    // Unbalanced restores are ignored.
    void restoreGState();
    int gStateDepth() const { return int(m_stack.size()); }
    const GState& gState() const { return m_state; }

    void setFillColor(const QColor& color);
    void setStrokeColor(const QColor& color);
    void setLineWidth(double width);
    void setLineCap(LineCap cap);
    void setAlpha(double alpha);
    void setShadow(QPointF offset, double blur, const QColor& color);
    void clearShadow();
    void setImageInterpolation(bool enabled);

    void translate(double dx, double dy);
    void scale(double sx, double sy);
    void rotate(double radians); // counter-clockwise, as in y-up space
    void concat(const QTransform& transform);

    // Intersects the clip with a rectangle or path given in user space.
    void clipToRect(const QRectF& rect);
    void clipToPath(const QPainterPath& path);

    virtual void fillPath(const QPainterPath& path) = 0;
    virtual void strokePath(const QPainterPath& path) = 0;
    virtual void fillPathWithLinearGradient(const QPainterPath& path, QPointF start, QPointF end,
                                            const std::vector<GradientStop>& stops) = 0;
    virtual void fillPathWithRadialGradient(const QPainterPath& path, QPointF center, double radius,
                                            const std::vector<GradientStop>& stops) = 0;
    // Draws the image upright into rect.
    virtual void drawImage(const QImage& image, const QRectF& rect) = 0;
    // Draws the line with its baseline origin at `origin`.
    virtual void drawTextLine(const TextLine& line, QPointF origin) = 0;

    void fillRect(const QRectF& rect);
    void strokeRect(const QRectF& rect);
    void fillRoundedRect(const QRectF& rect, double radius);
    void strokeRoundedRect(const QRectF& rect, double radius);
    void fillEllipse(const QRectF& rect);
    void strokeEllipse(const QRectF& rect);
    void strokeLine(QPointF from, QPointF to);

    static QPainterPath roundedRectPath(const QRectF& rect, double radius);

protected:
    // Called before a primitive when the transform, clip or alpha changed since the last call.
    bool takeStateChanged();

private:
    void markChanged() { m_changed = true; }

    QSizeF m_size;
    GState m_state;
    std::vector<GState> m_stack;
    bool m_changed = true;
};

} // namespace platform
