#include "SyntheticCamera.h"

#include <QPainter>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace platform {

SyntheticCamera::SyntheticCamera(QSize size, FrameHandler handler, Picture picture)
    : m_size(size), m_handler(std::move(handler)), m_picture(picture)
{
}

QImage SyntheticCamera::colourBars(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = kColourBars[std::size_t(x) * 8 / std::size_t(image.width())];
    }
    return image;
}

SyntheticCamera::~SyntheticCamera()
{
    stopRunning();
}

void SyntheticCamera::startRunning()
{
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

void SyntheticCamera::stopRunning()
{
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

namespace {

constexpr int kMarkerSize = 16;

// The gradient is the same in every frame: painted once per size, so that benchmarks see the
// frame path rather than the painter.
QImage backgroundOf(QSize size)
{
    static std::mutex mutex;
    static QImage background;
    std::lock_guard lock(mutex);
    if (background.size() != size) {
        background = QImage(size, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&background);
        QLinearGradient gradient(0, 0, 0, size.height());
        gradient.setColorAt(0, QColor(0x20, 0x40, 0x60));
        gradient.setColorAt(1, QColor(0x60, 0xa0, 0x40));
        p.fillRect(background.rect(), gradient);
    }
    return background;
}

// A ball crossing the picture once every four seconds.
QRectF ballOf(QSize size, quint64 frameIndex)
{
    const int d = size.height() / 4;
    const double t = double(frameIndex % 120) / 120.0;
    return QRectF(t * (size.width() - d), (size.height() - d) / 2.0, d, d);
}

// The ball and the marker over the background; returns the pixels the ball may have changed (the
// marker is opaque and drawn the same every time).
QRect drawMoving(QImage& image, quint64 frameIndex)
{
    const QRectF ball = ballOf(image.size(), frameIndex);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0xf0, 0xf0, 0xe0));
    p.setPen(Qt::NoPen);
    p.drawEllipse(ball);
    p.fillRect(QRect(0, 0, kMarkerSize, kMarkerSize), QColor::fromRgba(SyntheticCamera::kSyntheticMarker));
    // The antialiased rim may touch the pixels around the ball's rectangle.
    return ball.toAlignedRect().adjusted(-1, -1, 1, 1) & image.rect();
}

} // namespace

QImage SyntheticCamera::picture(QSize size, quint64 frameIndex)
{
    QImage image = backgroundOf(size).copy();
    if (!image.isNull())
        drawMoving(image, frameIndex);
    return image;
}

QImage SyntheticCamera::nextFrame(quint64 frameIndex)
{
    if (m_picture == Picture::colourBars) {
        // The same still picture every frame; consumers only read it.
        if (m_buffers.empty())
            m_buffers.push_back({colourBars(m_size), QRect()});
        return m_buffers.front().image;
    }
    // Consumers hold a frame for a tick or two: a few buffers go round.
    constexpr size_t kBuffers = 4;
    for (Buffer& buffer : m_buffers) {
        if (buffer.image.size() != m_size || !buffer.image.isDetached())
            continue;
        // The last holder let go on another thread: its reads come before these writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        const QImage background = backgroundOf(m_size);
        const QRect& old = buffer.drawn;
        const size_t rowBytes = size_t(old.width()) * 4;
        for (int y = old.top(); y <= old.bottom(); ++y)
            std::memcpy(buffer.image.scanLine(y) + size_t(old.left()) * 4,
                        background.constScanLine(y) + size_t(old.left()) * 4, rowBytes);
        buffer.drawn = drawMoving(buffer.image, frameIndex);
        return buffer.image;
    }
    QImage image = backgroundOf(m_size).copy();
    if (image.isNull())
        return image;
    const QRect drawn = drawMoving(image, frameIndex);
    if (m_buffers.size() < kBuffers)
        m_buffers.push_back({image, drawn});
    return image;
}

void SyntheticCamera::run()
{
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
    auto next = clock::now();
    quint64 index = 0;
    std::unique_lock lock(m_mutex);
    while (m_running) {
        lock.unlock();
        m_handler(nextFrame(index++));
        lock.lock();
        next += period;
        if (next < clock::now())
            next = clock::now();
        m_wake.wait_until(lock, next, [this] { return !m_running; });
    }
}

} // namespace platform
