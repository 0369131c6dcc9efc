#pragma once

#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "imageops/ImageOps.h"
#include "services/SharedSurface.h"

#include <QImage>
#include <optional>

// A capture service's one shared surface: a fixed-size 32BGRA picture made once at start,
// zero-filled, and drawn into in place for the rest of the process. The camera extension maps
// the same memory and reads it every frame without a handshake. Every drawing runs
// synchronously on the render queue, so a captured frame and a test-pattern tick never overlap.
class CaptureFrameBuffer
{
public:
    struct Geometry
    {
        int targetWidth;
        int targetHeight;
        const char* renderQueueLabel;
        const char* logSubsystem;
    };

    explicit CaptureFrameBuffer(const Geometry& geometry);
    virtual ~CaptureFrameBuffer() = default;
    CaptureFrameBuffer(const CaptureFrameBuffer&) = delete;
    CaptureFrameBuffer& operator=(const CaptureFrameBuffer&) = delete;

    // Makes the surface if there is none; false when it cannot be made. Setting
    // KESTRELON_TEST_FAIL_SURFACE_ALLOCATION=1 makes it fail, so tests reach the exit path.
    bool allocate();
    // Null until allocate() has succeeded; never changes afterwards.
    const platform::SharedSurface* surface() const;
    // Identifies the surface across processes (the memfd's inode); 0 without a surface.
    quint64 surfaceID() const { return m_surfaceID; }

    QSize size() const { return {m_geometry.targetWidth, m_geometry.targetHeight}; }

    // Draws one captured frame scaled to fit, centred over opaque black; returns once it is in
    // the surface. Without a surface nothing happens.
    void writeFrame(const QImage& frame);

    // Where writeFrame puts a picture of that size (for tests and the bench).
    QRectF fittedRect(QSize frameSize) const;

protected:
    // Runs draw on the render queue with a writable view of the surface, when there is one.
    void render(const std::function<void(platform::ImageView)>& draw);

    const Geometry m_geometry;
    const platform::Logger m_log;

private:
    platform::SerialQueue m_renderQueue;
    platform::ImageOps m_ops; // render queue only
    std::optional<platform::SharedSurface> m_surface;
    quint64 m_surfaceID = 0;
};

// Insetcaster's surface: 640 × 360, with the animated test pattern shown while nothing is captured.
class PiPFrameBuffer final : public CaptureFrameBuffer
{
public:
    static constexpr int targetWidth = 640;
    static constexpr int targetHeight = 360;

    PiPFrameBuffer();
    // A radial gradient centred in the surface whose two colours cycle once per π of phase.
    void renderTestPattern(double phase);
    // The gradient's inner and outer colours at that phase.
    static std::pair<QRgb, QRgb> testPatternColors(double phase);
};

// Tablecaster's surface: 1920 × 1080, the desk-mode picture itself.
class DeskModeFrameBuffer final : public CaptureFrameBuffer
{
public:
    static constexpr int targetWidth = 1920;
    static constexpr int targetHeight = 1080;

    DeskModeFrameBuffer();
};
