/*
 * Keeps one picture in shared memory and draws captured frames or a generated gradient into it.
 * allocate() has to succeed first, because render() drops every drawing while there is no surface.
 * writeFrame() and renderTestPattern() both go through render(), which blocks the caller until the
 * drawing has finished on the buffer's own queue; allocate() creates the surface on that same
 * queue. The subclasses fix the dimensions and labels, and one of them adds the gradient.
 */
#include "CaptureFrameBuffer.h"

#include <cmath>

using namespace platform;

namespace {

constexpr QRgb kOpaqueBlack = 0xff000000;

// The right and bottom edges are exclusive. Edges outside the view are clamped and an empty or
// inverted rectangle draws nothing, so callers can pass bars of zero width.
void fillRect(ImageView dst, int x0, int y0, int x1, int y1)
{
    x0 = std::clamp(x0, 0, dst.width);
    x1 = std::clamp(x1, 0, dst.width);
    y0 = std::clamp(y0, 0, dst.height);
    y1 = std::clamp(y1, 0, dst.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    // Four bytes per pixel reach column x0; the stride stays that of the whole picture so each row
    // lands below the last.
    ImageOps::fill(ImageView(dst.row(y0) + qsizetype(x0) * 4, x1 - x0, y1 - y0, dst.stride), kOpaqueBlack);
}

int byteOf(double component)
{
    return std::clamp(int(std::lround(component * 255.0)), 0, 255);
}

} // namespace

CaptureFrameBuffer::CaptureFrameBuffer(const Geometry& geometry)
    : m_geometry(geometry), m_log(QLatin1String(geometry.logSubsystem), QStringLiteral("buffer")),
      m_renderQueue(QLatin1String(geometry.renderQueueLabel))
{
}

bool CaptureFrameBuffer::allocate()
{
    return m_renderQueue.syncResult([this] {
        // A repeated call keeps the existing surface, so pointers from surface() and the published
        // ID stay valid.
        if (m_surface)
            return true;
        QString error;
        std::optional<SharedSurface> surface;
        if (qEnvironmentVariableIntValue("KESTRELON_TEST_FAIL_SURFACE_ALLOCATION") != 1)
            surface = SharedSurface::create(m_geometry.targetWidth, m_geometry.targetHeight, &error);
        if (!surface) {
            m_log.error(QStringLiteral("cannot create the shared surface"));
            return false;
        }
        // A new sealed memfd reads as zero bytes: black with alpha 0 until the first frame.
        m_surface = std::move(surface);
        m_surfaceID = m_surface->identity();
        m_log.notice(QStringLiteral("shared surface allocated id=%1 %2×%3")
                         .arg(m_surfaceID)
                         .arg(m_geometry.targetWidth)
                         .arg(m_geometry.targetHeight));
        return true;
    });
}

const SharedSurface* CaptureFrameBuffer::surface() const
{
    return m_surface ? &*m_surface : nullptr;
}

QRectF CaptureFrameBuffer::fittedRect(QSize frameSize) const
{
    const double W = m_geometry.targetWidth;
    const double H = m_geometry.targetHeight;
    const double w = frameSize.width();
    const double h = frameSize.height();
    if (w <= 0 || h <= 0)
        return {};
    // The smaller ratio makes both sides fit: 800×600 in 640×360 gives min(0.8, 0.6) = 0.6, a
    // 480×360 picture at x = 80.
    const double s = std::min(W / w, H / h);
    return QRectF((W - s * w) * 0.5, (H - s * h) * 0.5, s * w, s * h);
}

void CaptureFrameBuffer::render(const std::function<void(ImageView)>& draw)
{
    m_renderQueue.sync([&] {
        if (!m_surface)
            return;
        draw(ImageView(m_surface->bits(), m_surface->width(), m_surface->height(), m_surface->stride()));
    });
}

void CaptureFrameBuffer::writeFrame(const QImage& frame)
{
    if (frame.isNull())
        return;
    const QImage source = frame.format() == QImage::Format_ARGB32_Premultiplied
                              ? frame
                              : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRectF target = fittedRect(source.size());
    render([&](ImageView dst) {
        // The bars first, then the picture: the reader never samples a frame cleared to black.
        const int x0 = int(std::ceil(target.left() - 0.5));
        const int x1 = int(std::ceil(target.right() - 0.5));
        const int y0 = int(std::ceil(target.top() - 0.5));
        const int y1 = int(std::ceil(target.bottom() - 0.5));
        fillRect(dst, 0, 0, dst.width, y0);
        fillRect(dst, 0, y1, dst.width, dst.height);
        fillRect(dst, 0, y0, x0, y1);
        fillRect(dst, x1, y0, dst.width, y1);
        // At equal size the pixels are copied without resampling.
        if (source.size() == QSize(dst.width, dst.height))
            ImageOps::copy(ConstImageView::of(source), dst);
        else
            m_ops.drawScaled(ConstImageView::of(source), QRectF(QPointF(0, 0), QSizeF(source.size())), dst,
                             target);
    });
}

PiPFrameBuffer::PiPFrameBuffer()
    : CaptureFrameBuffer({targetWidth, targetHeight, "com.kestrelon.app.insetcaster.render",
                          "com.kestrelon.app.insetcaster"})
{
}

std::pair<QRgb, QRgb> PiPFrameBuffer::testPatternColors(double phase)
{
    // The outer colour runs half a cycle ahead of the inner one. At phase 0, a = 0 and b = 0.5:
    // red 0 and blue 255 inside, red and blue both 128 outside.
    const double a = std::fmod(phase / M_PI, 1.0);
    const double b = std::fmod(a + 0.5, 1.0);
    return {qRgb(byteOf(a), byteOf(0.3), byteOf(1.0 - a)), qRgb(byteOf(1.0 - b), byteOf(0.6), byteOf(b))};
}

void PiPFrameBuffer::renderTestPattern(double phase)
{
    const auto [inner, outer] = testPatternColors(phase);
    render([&](ImageView dst) {
        ImageOps::fillRadialGradient(dst, QPointF(targetWidth / 2.0, targetHeight / 2.0), 0, 384, inner,
                                     outer);
    });
}

DeskModeFrameBuffer::DeskModeFrameBuffer()
    : CaptureFrameBuffer({targetWidth, targetHeight, "com.kestrelon.app.tablecaster.render",
                          "com.kestrelon.app.tablecaster"})
{
}
