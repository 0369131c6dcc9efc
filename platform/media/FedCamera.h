#pragma once

#include "VideoCamera.h"

#include <QVideoFrame>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// A camera without hardware whose frames the caller hands in, shaped like a real camera's
// (offered formats, pixel formats and sizes): for tests and benchmarks. Its state is shared, so
// the caller keeps a handle after a session took the camera.
class FedCamera final : public VideoCamera
{
public:
    struct State
    {
        std::vector<CameraFormat> formats;
        std::mutex mutex;
        QVideoSink* sink = nullptr;
        std::optional<std::size_t> chosen; // the last setFormat
        bool running = false;
        int opened = 0; // cameras made over this state
    };

    explicit FedCamera(std::shared_ptr<State> state);
    ~FedCamera() override;
    QString errorText() const override { return {}; }
    std::vector<CameraFormat> formats() const override { return m_state->formats; }
    void setFormat(std::size_t index) override;
    void setVideoSink(QVideoSink* sink) override;
    void start() override;
    void stop() override;

    // Delivers frame on the calling thread, as a capture thread does; false while not running.
    static bool feed(State& state, const QVideoFrame& frame);
    // A frame of format filled from picture (32-bit RGB or 4:2:2 YUYV/UYVY from its colours;
    // MJPEG as the picture's JPEG bytes).
    static QVideoFrame frame(const QImage& picture, QVideoFrameFormat::PixelFormat format);

private:
    std::shared_ptr<State> m_state;
};

} // namespace platform
