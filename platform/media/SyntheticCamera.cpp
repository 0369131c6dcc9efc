#include "SyntheticCamera.h"

#include <QPainter>
#include <chrono>
#include <mutex>

namespace platform {

SyntheticCamera::SyntheticCamera(QSize size, FrameHandler handler)
    : m_size(size), m_handler(std::move(handler))
{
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

QImage SyntheticCamera::picture(QSize size, quint64 frameIndex)
{
    // The gradient is the same in every frame: painted once per size, so that the source costs
    // about what a capture does and benchmarks see the frame path rather than the painter.
    static std::mutex mutex;
    static QImage background;
    QImage image;
    {
        std::lock_guard lock(mutex);
        if (background.size() != size) {
            background = QImage(size, QImage::Format_ARGB32_Premultiplied);
            QPainter p(&background);
            QLinearGradient gradient(0, 0, 0, size.height());
            gradient.setColorAt(0, QColor(0x20, 0x40, 0x60));
            gradient.setColorAt(1, QColor(0x60, 0xa0, 0x40));
            p.fillRect(background.rect(), gradient);
        }
        image = background.copy();
    }
    QPainter p(&image);
    // A ball crossing the picture once every four seconds.
    const int d = size.height() / 4;
    const double t = double(frameIndex % 120) / 120.0;
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0xf0, 0xf0, 0xe0));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(t * (size.width() - d), (size.height() - d) / 2.0, d, d));
    p.fillRect(QRect(0, 0, 16, 16), QColor::fromRgba(kSyntheticMarker));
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
        m_handler(picture(m_size, index++));
        lock.lock();
        next += period;
        if (next < clock::now())
            next = clock::now();
        m_wake.wait_until(lock, next, [this] { return !m_running; });
    }
}

} // namespace platform
