#pragma once

#include "BackgroundCompositor.h"
#include "FrameTimer.h"
#include "SurfaceXPCClient.h"
#include "WidgetComposer.h"
#include "WidgetModels.h"
#include "camera-device/CameraExtensionDevice.h"
#include "camera-device/CameraExtensionStream.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "media/CameraCaptureSession.h"

#include <QImage>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class CameraDevice;
class WidgetLayer;

// The virtual camera's one stream: formats, consumer start/stop, physical-camera capture, the
// settings the property handlers write and the frame loop that composes and sends each frame.
class CameraStream final : public platform::CameraStreamSource
{
public:
    // The clock times the wait before a capture service that went away is dialled again.
    CameraStream(const QString& localizedName, const QString& streamID,
                 platform::CameraExtensionDevice* device, platform::Clock& clock = platform::Clock::system());
    ~CameraStream() override;
    CameraStream(const CameraStream&) = delete;
    CameraStream& operator=(const CameraStream&) = delete;

    // Stream source.
    std::vector<platform::StreamFormat> formats() const override { return m_formats; }
    QStringList availableProperties() const override;
    platform::PropertyMap streamProperties(const QStringList& names) override;
    void setStreamProperties(const platform::PropertyMap& properties) override;
    bool authorizedToStartStream(const platform::PeerCredentials& client) override;
    void startStream() override;
    void stopStream() override;
    void setKeepAlive(bool on) override;
    // How often a stopped stream sends its still picture to the loopback device.
    static constexpr std::chrono::milliseconds kKeepAliveInterval{1000};

    // Configuration hand-off from the device, on the callback queue.
    void applyWidgetConfigJSON(const QByteArray& data);
    void applyBackgroundConfigJSON(const QByteArray& data);
    void applyDeskModeDirectiveJSON(const QByteArray& data);
    void applyPiPDirectiveJSON(const QByteArray& data);

    // Frame loop (frame-timer thread).
    void emitFrame();
    // The picture of this tick, composed and at the active size; null when there is none. With a
    // target of the active size (a slot of the frame ring), a picture that is composed is composed
    // there and the target is returned.
    QImage composeFrame(QImage* target = nullptr);
    // frame into target unless it was composed there; false when it does not fit.
    static bool intoTarget(const QImage& frame, QImage& target);
    QImage renderProcessed(const QImage& base, bool applyBackground, const QImage& faceCam, bool drawWidgets);
    QImage createTestPattern() const;
    static QImage createTestPattern(QSize size);
    // Use the settings in force now (the frame loop uses its tick's copy).
    void compositeFaceCircle(const QImage& camera, QImage& picture, QSize outputSize);
    void compositePiPInset(const QImage& surface, QImage& picture, QSize outputSize);

    QSize activeSize() const;
    void setWidgetComposer(WidgetComposer composer);

    // The stages of a composed frame. When stageCpuMs is set (benchmarks, frame-timer thread),
    // every tick adds the process CPU time of each stage to it, all threads counted.
    enum class FrameStage { Copy, Segmentation, Background, FaceCircle, Inset, Widgets, Scale, Count };
    using StageTimes = std::array<double, size_t(FrameStage::Count)>;
    StageTimes* stageCpuMs = nullptr;

    std::unique_ptr<platform::CameraExtensionStream> stream;
    const double frameRate = 30.0;
    std::atomic<int> activeFormatIndex{0};
    CameraDevice* deviceSource = nullptr; // the owning device; set once after construction

    // Settings written by the property handlers and copied by the frame loop once per tick.
    std::mutex widgetsLock;
    std::vector<WidgetInfo> widgets;
    std::mutex deskModeLock;
    SharedSurface deskModeSurface;
    bool deskModeFaceOverlay = false;
    QString deskModeFaceCorner = QStringLiteral("bottomRight");
    QString deskModeFaceSize = QStringLiteral("medium");
    std::mutex pipModeLock;
    SharedSurface pipModeSurface;
    int pipSizePercent = 20;
    QString pipCorner = QStringLiteral("bottomRight");
    double pipXFraction = 0.0;
    double pipYFraction = 0.0;
    std::optional<bool> lastAppliedPreferHighRes; // callback queue only
    // Bumped under the mode's lock by every directive that drops the surface: a fetch started
    // before the drop must not bind what it brings back.
    quint64 deskModeGeneration = 0;
    quint64 pipModeGeneration = 0;

    // The capture-service clients and the background effect; tests may replace the clients
    // before the first directive.
    std::shared_ptr<DeskModeXPCClient> deskModeXPCClient;
    std::shared_ptr<PiPXPCClient> pipModeXPCClient;
    BackgroundCompositor backgroundCompositor;

    // Camera frames.
    std::mutex captureBufferLock;
    QImage latestCapturedBuffer;

private:
    struct Snapshot
    {
        std::vector<WidgetInfo> widgets;
        SharedSurface deskModeSurface;
        bool faceOverlay = false;
        QString faceCorner;
        QString faceSize;
        SharedSurface pipSurface;
        int pipSizePercent = 20;
        QString pipCorner;
        double pipXFraction = 0;
        double pipYFraction = 0;
        BackgroundMode background;
    };
    Snapshot takeSnapshot();
    QImage takeSpotlightFrame(const Snapshot& snapshot) const;
    QImage renderProcessed(const Snapshot& snapshot, const QImage& base, bool applyBackground,
                           const QImage& faceCam, bool drawWidgets, QImage* target = nullptr);
    void compositeFaceCircle(const Snapshot& snapshot, const QImage& camera, QImage& picture,
                             QSize outputSize);
    void compositePiPInset(const Snapshot& snapshot, const QImage& surface, QImage& picture,
                           QSize outputSize);
    // Where the inset of a surface of that size goes in a picture of outputSize (top-left origin).
    static QRectF pipInsetRect(const Snapshot& snapshot, QSize surface, QSize outputSize);
    void drawOver(const QImage& source, const QRectF& sourceRect, QImage& picture, const QRectF& target,
                  const platform::ImageOps::Circle* clip);
    void startCapture();
    void bringUpCaptureSession();
    void reconfigureCaptureSession();
    void stopCapture();
    void captureOutput(const QImage& frame);
    void sendFrame(const QImage& frame);
    struct Liveness;
    void bindSurface(bool deskMode, quint64 generation, SharedSurface surface);
    void redialWhenInterrupted(bool deskMode);
    void redialIfStillOn(bool deskMode, quint64 generation);

    platform::Logger m_log;
    std::vector<platform::StreamFormat> m_formats;
    std::unique_ptr<FrameTimer> m_timer; // callback queue only
    bool m_keepAlive = false;            // callback queue only
    std::atomic<bool> m_running{false};  // the timer's presence, readable anywhere
    quint64 m_sequenceNumber = 0;        // frame-timer thread, reset before the timer starts
    std::unique_ptr<platform::SerialQueue> m_captureQueue;
    std::unique_ptr<platform::CameraCaptureSession> m_captureSession; // capture queue only
    std::shared_ptr<std::atomic<bool>> m_sessionAccepting;            // capture queue only
    std::atomic<quint64> m_capturedFrameCount{0};
    bool m_captureAuthRequested = false; // callback queue only
    std::mutex m_composerLock;
    WidgetComposer m_composer;
    bool m_customComposer = false; // a composer was set in place of the widget layer
    std::shared_ptr<WidgetLayer> m_widgetLayer;
    platform::ImageOps m_imageOps; // frame-timer thread only
    // The composed and the scaled picture of the last tick, reused once nobody holds them
    // (frame-timer thread only).
    QImage m_picture;
    QImage m_scaled;
    // Lets a fetch completion know whether the stream still exists.
    std::shared_ptr<Liveness> m_liveness;
};
