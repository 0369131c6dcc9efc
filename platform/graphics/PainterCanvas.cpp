/*
 * Draws canvas primitives with QPainter, each with an optional blurred shadow beneath it. Every
 * drawing method ends in paintWithShadow, which brings the painter's opacity and clip up to date,
 * runs the given paint callback into a separate layer, blurs that layer's alpha into the shadow
 * colour, puts it on the image and then runs the callback again on the image itself. Coordinates
 * are y-up for callers and y-down in the image, and m_flip converts between them. Shadow layers of
 * plain fills are kept in a cache that all canvases of the process share.
 */
#include "graphics/PainterCanvas.h"

#include "graphics/Bitmap.h"
#include "imageops/ImageOps.h"

#include <QHash>
#include <QLinearGradient>
#include <QRadialGradient>
#include <cmath>
#include <mutex>

namespace platform {

namespace {

// Stops with a non-finite location are dropped, because clamping would let not-a-number through.
// The others are pulled into 0..1, so a location of 1.5 becomes 1.
QGradientStops qtStops(const std::vector<GradientStop>& stops)
{
    QGradientStops result;
    result.reserve(qsizetype(stops.size()));
    for (const GradientStop& stop : stops)
        if (std::isfinite(stop.location))
            result.push_back({std::clamp(stop.location, 0.0, 1.0), stop.color});
    return result;
}

// Three box-blur passes over a coverage plane approximate a Gaussian of sigma ~ radius. A shadow
// is one colour, so only its coverage needs blurring; pixels outside the plane count as clear.
void blurPlane(std::vector<quint8>& plane, int w, int h, int radius)
{
    // With radius 0 the plane stays as it is, which gives a shadow with hard edges.
    if (radius < 1 || w <= 0 || h <= 0)
        return;
    const quint32 window = quint32(2 * radius + 1);
    // For radius 2 the window is 5 and scale is 13107. Five full pixels sum to 1275 and average to
    // 254, since both steps round down. sum * scale cannot exceed 255 * 65536, so it fits in 32
    // bits.
    const quint32 scale = (1u << 16) / window; // division by window as a multiply and shift
    const auto average = [scale](quint32 sum) { return quint8(std::min<quint32>((sum * scale) >> 16, 255)); };
    // The extra element is for the last step of a row, which reads p[w + radius]. Rows are copied
    // into the middle part alone, so the margins keep their zeros from here on.
    std::vector<quint8> padded(size_t(w) + size_t(2 * radius) + 1, 0);
    std::vector<quint8> out(plane.size());
    std::vector<quint32> sums(static_cast<size_t>(w));
    for (int round = 0; round < 3; ++round) {
        // Rows: a sliding window over a copy with `radius` clear pixels on either side.
        for (int y = 0; y < h; ++y) {
            quint8* row = plane.data() + size_t(y) * size_t(w);
            std::copy(row, row + w, padded.begin() + radius);
            const quint8* p = padded.data() + radius;
            quint32 sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += p[i];
            for (int x = 0; x < w; ++x) {
                row[x] = average(sum);
                // The window moves one pixel right: it gains the pixel radius + 1 ahead and loses
                // the one radius behind. Both come from the copy, because row[x] has just been
                // overwritten.
                sum += p[x + radius + 1];
                sum -= p[x - radius];
            }
        }
        // Columns: one running sum per column, walking the rows in memory order.
        std::fill(sums.begin(), sums.end(), 0u);
        const auto rowAt = [&](int y) { return plane.data() + size_t(y) * size_t(w); };
        // The window of row 0 holds rows 0 to radius. Rows above the plane are clear and add
        // nothing, and a plane shorter than the radius stops at its last row.
        for (int y = 0; y <= std::min(radius, h - 1); ++y) {
            const quint8* row = rowAt(y);
            for (int x = 0; x < w; ++x)
                sums[size_t(x)] += row[x];
        }
        for (int y = 0; y < h; ++y) {
            quint8* dst = out.data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x)
                dst[x] = average(sums[size_t(x)]);
            // These two range tests do for columns what the clear margins do for rows. With radius
            // 2 and h = 10, row 7 is the first that gains no new row, and row 2 is the first after
            // which one leaves.
            if (y + radius + 1 < h) {
                const quint8* in = rowAt(y + radius + 1);
                for (int x = 0; x < w; ++x)
                    sums[size_t(x)] += in[x];
            }
            if (y - radius >= 0) {
                const quint8* gone = rowAt(y - radius);
                for (int x = 0; x < w; ++x)
                    sums[size_t(x)] -= gone[x];
            }
        }
        // The blurred plane becomes the input of the next round. The old one serves as output and
        // is fully overwritten there, so it needs no clearing.
        plane.swap(out);
    }
}

// Each channel of a premultiplied pixel times a / 255, rounded.
QRgb scaledPixel(QRgb pixel, uint a)
{
    // Divides by 255 with shifts: for c = 255 and a = 128, t is 32768, and (32768 + 128) >> 8
    // gives 128.
    const auto mul = [a](uint c) {
        const uint t = c * a + 128;
        return (t + (t >> 8)) >> 8;
    };
    return qRgba(int(mul(uint(qRed(pixel)))), int(mul(uint(qGreen(pixel)))), int(mul(uint(qBlue(pixel)))),
                 int(mul(uint(qAlpha(pixel)))));
}

// The layer's coverage, blurred, in the shadow colour (premultiplied).
void blurIntoShadow(QImage& layer, int radius, const QColor& color)
{
    const int w = layer.width(), h = layer.height();
    std::vector<quint8> plane(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(layer.constScanLine(y));
        quint8* dst = plane.data() + size_t(y) * size_t(w);
        // Just the alpha is taken, so the colours painted into the layer do not matter, but a
        // half-transparent fill casts a weaker shadow.
        for (int x = 0; x < w; ++x)
            dst[x] = quint8(qAlpha(row[x]));
    }
    blurPlane(plane, w, h, radius);
    // The colour is premultiplied once. Scaling all four channels by the same coverage then keeps
    // every pixel validly premultiplied.
    const QRgb premultiplied = qPremultiply(color.rgba());
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(layer.scanLine(y));
        const quint8* src = plane.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x)
            row[x] = src[x] == 0 ? 0 : scaledPixel(premultiplied, src[x]);
    }
}

// Finished shadow layers of filled paths, so cards redrawn at the same place every frame (the
// camera's widgets) blur once. Keyed by everything the layer depends on; the whole cache is
// dropped when it outgrows its budget.
class ShadowCache
{
public:
    static ShadowCache& instance()
    {
        // One cache serves every canvas, possibly on several threads, so access to m_layers and
        // m_bytes goes through m_mutex.
        static ShadowCache cache;
        return cache;
    }

    QImage find(const QByteArray& key)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_layers.constFind(key);
        // A miss is reported as a null image. A hit shares its pixels with the cached entry until
        // one side writes to them.
        return it == m_layers.cend() ? QImage() : *it;
    }

    void insert(const QByteArray& key, const QImage& layer)
    {
        const qint64 bytes = layer.sizeInBytes() + key.size();
        // A layer over a quarter of the budget, 6 MiB or about 1.5 million pixels, is not stored,
        // so a single large shadow cannot push out all the small ones.
        if (bytes > kBudget / 4)
            return;
        std::lock_guard lock(m_mutex);
        if (m_bytes + bytes > kBudget) {
            m_layers.clear();
            m_bytes = 0;
        }
        m_layers.insert(key, layer);
        m_bytes += bytes;
    }

private:
    static constexpr qint64 kBudget = 24 * 1024 * 1024;
    std::mutex m_mutex;
    QHash<QByteArray, QImage> m_layers;
    qint64 m_bytes = 0;
};

// The key of a filled path's shadow layer: the layer's size and blur, the shadow colour, the
// fill's alpha and rule, and the path as placed in the layer.
QByteArray shadowKey(const QPainterPath& path, const QTransform& toLayer, QSize size, int radius,
                     const QColor& shadowColor, const QColor& fillColor)
{
    QByteArray key;
    // Each path element takes 17 bytes, one for its type and two doubles, and the 64 cover the
    // fixed fields in front. The values are appended as raw memory, so keys match on exact bits
    // and mean nothing outside this process.
    key.reserve(64 + int(path.elementCount()) * int(sizeof(double) * 2 + 1));
    const auto add = [&key](const auto& value) {
        key.append(reinterpret_cast<const char*>(&value), qsizetype(sizeof(value)));
    };
    add(size.width());
    add(size.height());
    add(radius);
    add(shadowColor.rgba64());
    // The fill's alpha sets the strength of the coverage and belongs in the key. Its red, green
    // and blue never reach the shadow and are left out.
    add(fillColor.alpha());
    add(int(path.fillRule()));
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        // Points are stored relative to the layer, so a path moved by whole pixels can still find
        // its old layer.
        const QPointF point = toLayer.map(QPointF(e.x, e.y));
        add(char(e.type));
        add(point.x());
        add(point.y());
    }
    return key;
}

} // namespace

// m_flip turns y-up into y-down: in an image 720 high, y = 0 maps to 720 and y = 720 to 0.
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
    // Qt applies the left factor first: the user's transform, then the flip.
    return gState().transform * m_flip;
}

void PainterCanvas::applyState()
{
    // Opacity and clip stay in the painter between draws, so they are set again just when the
    // state has changed. The transform is not covered here; paintWithShadow sets it for each draw.
    if (!takeStateChanged())
        return;
    const GState& state = gState();
    m_painter.setOpacity(state.alpha);
    if (state.clipped) {
        // setClipPath reads the path through the transform in force at that moment. Setting the
        // flip alone means that state.clip is taken in the canvas's default space, without
        // state.transform, and later transform changes do not move it.
        m_painter.setTransform(m_flip);
        m_painter.setClipPath(state.clip);
    } else {
        m_painter.setClipping(false);
    }
}

// The painter's image blits hand their rows to a thread pool, a wake-up of every pooled thread for
// each shadow; a whole-pixel source-over into the same format is done here instead, rounded as
// the painter rounds.
bool PainterCanvas::blendShadowLayer(const QImage& layer, QPointF at)
{
    // The plain blend needs a whole-pixel position, full opacity, no clip and matching formats.
    // The 1e6 bound keeps the casts to int in range. A shared m_image is refused because scanLine
    // would detach it into a copy, away from the pixels the painter draws on.
    if (at.x() != std::floor(at.x()) || at.y() != std::floor(at.y()) || std::abs(at.x()) > 1e6 ||
        std::abs(at.y()) > 1e6 || m_painter.opacity() != 1.0 || m_painter.hasClipping() ||
        m_painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
        layer.format() != QImage::Format_ARGB32_Premultiplied ||
        m_image.format() != QImage::Format_ARGB32_Premultiplied || !m_image.isDetached())
        return false;
    const QRect target = QRect(QPoint(int(at.x()), int(at.y())), layer.size()).intersected(m_image.rect());
    // A layer wholly outside the image counts as done, so the painter is not asked to draw it.
    if (target.isEmpty())
        return true;
    for (int y = target.top(); y <= target.bottom(); ++y) {
        // Skips the part of the layer cut off at the top and left: with at.x() = -5, the source
        // starts 5 pixels, or 20 bytes, into its row.
        const uchar* src = layer.constScanLine(y - int(at.y())) + size_t(target.left() - int(at.x())) * 4;
        platform::ImageOps::sourceOver(src, m_image.scanLine(y) + size_t(target.left()) * 4, target.width());
    }
    return true;
}

template <typename Paint> void PainterCanvas::paintWithShadow(const QRectF& userBounds, Paint&& paint)
{
    // An empty key turns caching off. Strokes, gradients, images and text come this way, since
    // shadowKey describes plain fills alone.
    paintWithShadow(userBounds, std::forward<Paint>(paint),
                    [](const QTransform&, QSize, int) { return QByteArray(); });
}

template <typename Paint, typename Key>
void PainterCanvas::paintWithShadow(const QRectF& userBounds, Paint&& paint, Key&& cacheKey)
{
    // This must come first, because blendShadowLayer looks at the painter's opacity and clip to
    // decide whether it may act.
    applyState();
    const Shadow& shadow = gState().shadow;
    if (shadow.color.isValid() && shadow.color.alpha() > 0) {
        // A blur of 5 gives radius 3. Each of the three box passes can carry coverage one radius
        // further, hence the margin of three radii, here 9 pixels.
        const int radius = int(std::ceil(shadow.blur / 2));
        const QRectF device =
            deviceTransform().mapRect(userBounds).adjusted(-radius * 3, -radius * 3, radius * 3, radius * 3);
        const QRect area = device.toAlignedRect().intersected(QRect(-4096, -4096, 16384, 16384));
        // When the shadow's area is empty or above 16 million pixels the shadow is left out, but
        // the shape itself is still painted below.
        if (area.width() > 0 && area.height() > 0 && qint64(area.width()) * area.height() <= 16'000'000) {
            const QTransform toLayer = deviceTransform() * QTransform::fromTranslate(-area.x(), -area.y());
            const QByteArray key = cacheKey(toLayer, area.size(), radius);
            QImage layer = key.isEmpty() ? QImage() : ShadowCache::instance().find(key);
            if (layer.isNull()) {
                // A blurred shadow is smooth: it is blurred at half resolution and scaled up.
                const int factor = radius >= 2 ? 2 : 1;
                layer = makeBitmap(
                    QSize((area.width() + factor - 1) / factor, (area.height() + factor - 1) / factor));
                {
                    // The inner block ends this painter before the layer's pixels are read. It
                    // starts at full opacity, so the state's alpha acts once, when the layer
                    // reaches the image, and need not be in the key.
                    QPainter p(&layer);
                    p.setRenderHints(m_painter.renderHints());
                    p.setTransform(toLayer * QTransform::fromScale(1.0 / factor, 1.0 / factor));
                    paint(p, true);
                }
                // The radius shrinks with the layer and is rounded up: 5 becomes 3 at half
                // resolution.
                blurIntoShadow(layer, (radius + factor - 1) / factor, shadow.color);
                if (factor != 1)
                    layer = layer.scaled(area.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                if (!key.isEmpty())
                    ShadowCache::instance().insert(key, layer);
            }
            // The layer is already in device pixels, so it is placed without any transform.
            m_painter.setTransform(QTransform());
            // The offset is y-up and device rows run down, hence the minus: an offset of -3 puts
            // the shadow 3 pixels lower. A fractional offset makes blendShadowLayer decline. The
            // offset moves the finished layer and is therefore not part of the key.
            const QPointF at(area.x() + shadow.offset.x(), area.y() - shadow.offset.y());
            if (!blendShadowLayer(layer, at))
                m_painter.drawImage(at, layer);
        }
    }
    // The shadow step has reset the transform, and callbacks may change it, so it is set afresh
    // before the real paint.
    m_painter.setTransform(deviceTransform());
    paint(m_painter, false);
}

void PainterCanvas::fillPath(const QPainterPath& path)
{
    if (path.isEmpty())
        return;
    const QColor color = gState().fillColor;
    paintWithShadow(
        path.boundingRect(), [&](QPainter& p, bool) { p.fillPath(path, color); },
        [&](const QTransform& toLayer, QSize size, int radius) {
            return shadowKey(path, toLayer, size, radius, gState().shadow.color, color);
        });
}

void PainterCanvas::strokePath(const QPainterPath& path)
{
    // A zero-width QPen would still draw a one-pixel line, so such strokes end here.
    if (path.isEmpty() || gState().lineWidth <= 0)
        return;
    QPen pen(gState().strokeColor, gState().lineWidth);
    switch (gState().lineCap) {
    case LineCap::Butt:
        pen.setCapStyle(Qt::FlatCap);
        break;
    case LineCap::Round:
        pen.setCapStyle(Qt::RoundCap);
        break;
    case LineCap::Square:
        pen.setCapStyle(Qt::SquareCap);
        break;
    }
    pen.setJoinStyle(Qt::MiterJoin);
    // Half of the line lies on each side of the path: a width of 4 widens the bounds by 2 all
    // round.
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
    // For a rect at (10, 20) of size 100 x 50, the local origin maps to (10, 70), the top edge in
    // y-up space. Multiplying by p's own transform makes the same callback right for both the
    // layer and the image.
    paintWithShadow(r, [&](QPainter& p, bool) {
        p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
        p.setTransform(upright * p.transform());
        p.drawImage(QRectF(0, 0, r.width(), r.height()), image);
    });
    // The hint was changed on m_painter too, and applyState does not set it, so it is put back for
    // later draws.
    m_painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

void PainterCanvas::drawTextLine(const TextLine& line, QPointF origin)
{
    if (line.isEmpty() || !std::isfinite(origin.x()) || !std::isfinite(origin.y()))
        return;
    // The origin lies on the baseline, so in y-up space the box starts one descent below it.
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
