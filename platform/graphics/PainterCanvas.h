#pragma once

#include "graphics/Canvas.h"

#include <QPainter>

namespace platform {

// Draws pixels with QPainter into a bitmap (see Bitmap.h), which may wrap a camera frame.
// The image must stay alive and unmoved while the canvas exists.
class PainterCanvas final : public Canvas
{
public:
    explicit PainterCanvas(QImage& image);
    ~PainterCanvas() override;

    void fillPath(const QPainterPath& path) override;
    void strokePath(const QPainterPath& path) override;
    void fillPathWithLinearGradient(const QPainterPath& path, QPointF start, QPointF end,
                                    const std::vector<GradientStop>& stops) override;
    void fillPathWithRadialGradient(const QPainterPath& path, QPointF center, double radius,
                                    const std::vector<GradientStop>& stops) override;
    void drawImage(const QImage& image, const QRectF& rect) override;
    void drawTextLine(const TextLine& line, QPointF origin) override;

private:
    void applyState();
    QTransform deviceTransform() const;
    // Runs paint once into a blurred shadow layer (when a shadow is set) and once for real.
    template <typename Paint> void paintWithShadow(const QRectF& userBounds, Paint&& paint);
    // As above; cacheKey(toLayer, layerSize, radius) names the shadow layer for reuse (empty: not cached).
    template <typename Paint, typename Key>
    void paintWithShadow(const QRectF& userBounds, Paint&& paint, Key&& cacheKey);
    // Blends a shadow layer at `at` without the painter; false when the painter must do it.
    bool blendShadowLayer(const QImage& layer, QPointF at);

    QImage& m_image;
    QPainter m_painter;
    QTransform m_flip;
};

} // namespace platform
