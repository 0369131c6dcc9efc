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
// pixels are always kSyntheticMarker so tests can tell it from other pictures. Or, for checking
// colours end to end, still colour bars (colourBars()).
class SyntheticCamera final : public CameraCaptureSession
{
public:
    static constexpr QRgb kSyntheticMarker = 0xffc03090;
    static inline const QString kDeviceName = QStringLiteral("Synthetic Camera");
    static inline const QString kBarsDeviceName = QStringLiteral("Colour Bars");
    enum class Picture { moving, colourBars };

    SyntheticCamera(QSize size, FrameHandler handler, Picture picture = Picture::moving);
    ~SyntheticCamera() override;
    void startRunning() override;
    void stopRunning() override;

    static QImage picture(QSize size, quint64 frameIndex);
    // Eight bars of equal width at full strength, left to right: white, yellow, cyan, green,
    // magenta, red, blue, black (bar i covers the columns from i * width / 8).
    static QImage colourBars(QSize size);
    static constexpr QRgb kColourBars[8] = {0xffffffff, 0xffffff00, 0xff00ffff, 0xff00ff00,
                                            0xffff00ff, 0xffff0000, 0xff0000ff, 0xff000000};

private:
    void run();
    // The picture of frameIndex, drawn again only where it changed into a frame of an earlier
    // tick that nobody holds any more; a new picture while every one is still held.
    QImage nextFrame(quint64 frameIndex);

    QSize m_size;
    FrameHandler m_handler;
    Picture m_picture;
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
