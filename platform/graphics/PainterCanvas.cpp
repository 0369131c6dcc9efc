#include "graphics/PainterCanvas.h"

#include "graphics/Bitmap.h"

#include <QLinearGradient>
#include <QRadialGradient>
#include <cmath>

namespace platform {

namespace {

QGradientStops qtStops(const std::vector<GradientStop>& stops)
{
    QGradientStops result;
    result.reserve(qsizetype(stops.size()));
    for (const GradientStop& stop : stops)
        if (std::isfinite(stop.location))
            result.push_back({std::clamp(stop.location, 0.0, 1.0), stop.color});
    return result;
}

// Three box-blur passes over a premultiplied image approximate a Gaussian of sigma ~ radius.
void boxBlur(QImage& image, int radius)
{
    if (radius < 1)
        return;
    const int w = image.width(), h = image.height();
    std::vector<quint32> line(size_t(std::max(w, h)));
    auto pass = [&](quint32* base, int count, qsizetype step) {
        const int window = 2 * radius + 1;
        quint32 sum[4] = {0, 0, 0, 0};
        auto px = [&](int i) -> quint32 { return line[size_t(std::clamp(i, 0, count - 1))]; };
        for (int i = 0; i < count; ++i)
            line[size_t(i)] = base[i * step];
        for (int i = -radius; i <= radius; ++i)
            for (int c = 0; c < 4; ++c)
                sum[c] += (px(i) >> (8 * c)) & 0xff;
        for (int i = 0; i < count; ++i) {
            quint32 v = 0;
            for (int c = 0; c < 4; ++c)
                v |= (sum[c] / quint32(window)) << (8 * c);
            base[i * step] = v;
            const quint32 in = px(i + radius + 1), out = px(i - radius);
            for (int c = 0; c < 4; ++c)
                sum[c] += ((in >> (8 * c)) & 0xff) - ((out >> (8 * c)) & 0xff);
        }
    };
    auto* bits = reinterpret_cast<quint32*>(image.bits());
    const qsizetype stride = image.bytesPerLine() / 4;
    for (int round = 0; round < 3; ++round) {
        for (int y = 0; y < h; ++y)
            pass(bits + y * stride, w, 1);
        for (int x = 0; x < w; ++x)
            pass(bits + x, h, stride);
    }
}

} // namespace

PainterCanvas::PainterCanvas(QImage& image)
    : Canvas(QSizeF(image.width(), image.height())), m_image(image), m_flip(1, 0, 0, -1, 0, image.height())
{
    setBitmapResolution(m_image);
    m_painter.begin(&m_image);
    m_painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                             QPainter::SmoothPixmapTransform);
}

PainterCanvas::~PainterCanvas()
{
    m_painter.end();
}

QTransform PainterCanvas::deviceTransform() const
{
    return gState().transform * m_flip;
}

void PainterCanvas::applyState()
{
    if (!takeStateChanged())
        return;
    const GState& state = gState();
    m_painter.setOpacity(state.alpha);
    if (state.clipped) {
        m_painter.setTransform(m_flip);
        m_painter.setClipPath(state.clip);
    } else {
        m_painter.setClipping(false);
    }
}

template <typename Paint> void PainterCanvas::paintWithShadow(const QRectF& userBounds, Paint&& paint)
{
    applyState();
    const Shadow& shadow = gState().shadow;
    if (shadow.color.isValid() && shadow.color.alpha() > 0) {
        const int radius = int(std::ceil(shadow.blur / 2));
        const QRectF device =
            deviceTransform().mapRect(userBounds).adjusted(-radius * 3, -radius * 3, radius * 3, radius * 3);
        const QRect area = device.toAlignedRect().intersected(QRect(-4096, -4096, 16384, 16384));
        if (area.width() > 0 && area.height() > 0 && qint64(area.width()) * area.height() <= 16'000'000) {
            QImage layer = makeBitmap(area.size());
            {
                QPainter p(&layer);
                p.setRenderHints(m_painter.renderHints());
                p.setTransform(deviceTransform() * QTransform::fromTranslate(-area.x(), -area.y()));
                paint(p, true);
                p.setCompositionMode(QPainter::CompositionMode_SourceIn);
                p.resetTransform();
                p.fillRect(layer.rect(), shadow.color);
            }
            boxBlur(layer, radius);
            m_painter.setTransform(QTransform());
            m_painter.drawImage(QPointF(area.x() + shadow.offset.x(), area.y() - shadow.offset.y()), layer);
        }
    }
    m_painter.setTransform(deviceTransform());
    paint(m_painter, false);
}

void PainterCanvas::fillPath(const QPainterPath& path)
{
    if (path.isEmpty())
        return;
    const QColor color = gState().fillColor;
    paintWithShadow(path.boundingRect(), [&](QPainter& p, bool) { p.fillPath(path, color); });
}

void PainterCanvas::strokePath(const QPainterPath& path)
{
    if (path.isEmpty() || gState().lineWidth <= 0)
        return;
    QPen pen(gState().strokeColor, gState().lineWidth);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    const double half = gState().lineWidth / 2;
    paintWithShadow(path.boundingRect().adjusted(-half, -half, half, half),
                    [&](QPainter& p, bool) { p.strokePath(path, pen); });
}

void PainterCanvas::fillPathWithLinearGradient(const QPainterPath& path, QPointF start, QPointF end,
                                               const std::vector<GradientStop>& stops)
{
    if (path.isEmpty())
        return;
    QLinearGradient gradient(start, end);
    gradient.setStops(qtStops(stops));
    paintWithShadow(path.boundingRect(), [&](QPainter& p, bool) { p.fillPath(path, gradient); });
}

void PainterCanvas::fillPathWithRadialGradient(const QPainterPath& path, QPointF center, double radius,
                                               const std::vector<GradientStop>& stops)
{
    if (path.isEmpty() || !std::isfinite(radius))
        return;
    QRadialGradient gradient(center, radius);
    gradient.setStops(qtStops(stops));
    paintWithShadow(path.boundingRect(), [&](QPainter& p, bool) { p.fillPath(path, gradient); });
}

void PainterCanvas::drawImage(const QImage& image, const QRectF& rect)
{
    const QRectF r = rect.normalized();
    if (image.isNull() || !r.isValid() || !std::isfinite(r.width()) || !std::isfinite(r.height()))
        return;
    const bool smooth = gState().imageInterpolation;
    // Images are stored top row first: draw them in a y-down local space so they come out upright.
    const QTransform upright(1, 0, 0, -1, r.x(), r.bottom());
    paintWithShadow(r, [&](QPainter& p, bool) {
        p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
        p.setTransform(upright * p.transform());
        p.drawImage(QRectF(0, 0, r.width(), r.height()), image);
    });
    m_painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

void PainterCanvas::drawTextLine(const TextLine& line, QPointF origin)
{
    if (line.isEmpty() || !std::isfinite(origin.x()) || !std::isfinite(origin.y()))
        return;
    const QRectF bounds(origin.x(), origin.y() - line.descent(), line.width(),
                        line.ascent() + line.descent());
    const QTransform upright(1, 0, 0, -1, origin.x(), origin.y());
    paintWithShadow(bounds, [&](QPainter& p, bool) {
        p.setTransform(upright * p.transform());
        p.setFont(line.font().qfont());
        p.setPen(line.color());
        p.drawText(QPointF(0, 0), line.text());
    });
}

} // namespace platform
