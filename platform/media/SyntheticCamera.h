#pragma once

#include "CameraCaptureSession.h"

#include <QRect>
#include <QRgb>
#include <QSize>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// A camera without hardware: a moving picture at 30 frames per second. Its top-left 16 × 16
// pixels are always kSyntheticMarker so tests can tell it from other pictures.
class SyntheticCamera final : public CameraCaptureSession
{
public:
    static constexpr QRgb kSyntheticMarker = 0xffc03090;
    static inline const QString kDeviceName = QStringLiteral("Synthetic Camera");

    SyntheticCamera(QSize size, FrameHandler handler);
    ~SyntheticCamera() override;
    void startRunning() override;
    void stopRunning() override;

    static QImage picture(QSize size, quint64 frameIndex);

private:
    void run();
    // The picture of frameIndex, drawn again only where it changed into a frame of an earlier
    // tick that nobody holds any more; a new picture while every one is still held.
    QImage nextFrame(quint64 frameIndex);

    QSize m_size;
    FrameHandler m_handler;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_running = false;
    std::thread m_thread;
    // Camera thread only.
    struct Buffer
    {
        QImage image;
        QRect drawn; // where the ball changed the background
    };
    std::vector<Buffer> m_buffers;
};

} // namespace platform
