#include "CameraStream.h"

#include "CameraDevice.h"
#include "WidgetRenderer.h"
#include "media/CameraAuthorization.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <ctime>

using namespace platform;

namespace {

constexpr int kActiveFormatIndexHighRes = 1;

quint64 hostTimeNanoseconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1'000'000'000ull + quint64(ts.tv_nsec);
}

} // namespace

CameraStream::CameraStream(const QString& localizedName, const QString& streamID, CameraExtensionDevice*)
    : m_log(QStringLiteral("com.kestrelon.app.cameraextension"), QStringLiteral("CameraStream")),
      m_formats{{kPixelFormat32BGRA, 1280, 720, 1, 30}, {kPixelFormat32BGRA, 1920, 1080, 1, 30}},
      m_captureQueue(std::make_unique<SerialQueue>(QStringLiteral("com.kestrelon.app.extension.capture"))),
      m_composer([](QImage& frame, const std::vector<WidgetInfo>& widgets) { drawWidgets(widgets, frame); })
{
    stream = std::make_unique<CameraExtensionStream>(localizedName, streamID, *this);
}

CameraStream::~CameraStream()
{
    m_running = false;
    m_timer.reset();
    m_captureQueue->sync([this] {
        if (m_sessionAccepting)
            *m_sessionAccepting = false;
        m_captureSession.reset();
    });
    m_captureQueue.reset();
}

QSize CameraStream::activeSize() const
{
    return activeFormatIndex.load() == kActiveFormatIndexHighRes ? QSize(1920, 1080) : QSize(1280, 720);
}

void CameraStream::setWidgetComposer(WidgetComposer composer)
{
    std::lock_guard lock(m_composerLock);
    m_composer = std::move(composer);
}

QStringList CameraStream::availableProperties() const
{
    return {kStreamActiveFormatIndex, kStreamFrameDuration};
}

PropertyMap CameraStream::streamProperties(const QStringList& names)
{
    PropertyMap map;
    if (names.contains(kStreamActiveFormatIndex))
        map[kStreamActiveFormatIndex] = double(activeFormatIndex.load());
    if (names.contains(kStreamFrameDuration))
        map[kStreamFrameDuration] = 1.0 / 30.0;
    return map;
}

void CameraStream::setStreamProperties(const PropertyMap& properties)
{
    const auto it = properties.find(kStreamActiveFormatIndex);
    if (it == properties.end() || !std::holds_alternative<double>(it->second))
        return;
    const double requested = std::get<double>(it->second);
    const int last = int(m_formats.size()) - 1;
    const int index =
        requested >= last ? last : (requested <= 0 || std::isnan(requested) ? 0 : int(requested));
    if (index == activeFormatIndex.load())
        return;
    activeFormatIndex = index;
    const QSize size = activeSize();
    m_log.notice(QStringLiteral("Consumer set activeFormatIndex=%1 — reconfiguring at %2x%3")
                     .arg(index)
                     .arg(size.width())
                     .arg(size.height()));
    m_captureQueue->async([this] { reconfigureCaptureSession(); });
}

bool CameraStream::authorizedToStartStream(const PeerCredentials&)
{
    // The device host already limits consumers to this user.
    return true;
}

void CameraStream::startStream()
{
    const QSize size = activeSize();
    m_log.notice(QStringLiteral("Starting stream at %1x%2 @ %3fps")
                     .arg(size.width())
                     .arg(size.height())
                     .arg(frameRate, 0, 'f', 6));
    m_sequenceNumber = 0;
    m_running = true;
    startCapture();
    m_timer =
        std::make_unique<FrameTimer>(std::chrono::nanoseconds(1'000'000'000 / 30), [this] { emitFrame(); });
    if (deviceSource)
        deviceSource->setStreamActive(true);
}

void CameraStream::stopStream()
{
    m_log.notice(QStringLiteral("Stopping stream"));
    m_running = false;
    m_timer.reset();
    stopCapture();
    if (deviceSource)
        deviceSource->setStreamActive(false);
}

void CameraStream::startCapture()
{
    switch (cameraAuthorizationStatus()) {
    case CameraAuthorizationStatus::Authorized:
        m_captureQueue->async([this] { bringUpCaptureSession(); });
        break;
    case CameraAuthorizationStatus::NotDetermined:
        if (m_captureAuthRequested)
            return;
        m_captureAuthRequested = true;
        requestCameraAccess([this](bool granted) {
            m_log.notice(QStringLiteral("camera access %1")
                             .arg(granted ? QStringLiteral("granted") : QStringLiteral("denied")));
            // Only while a consumer still streams: a late answer must not leave the camera on.
            if (granted && m_running.load())
                m_captureQueue->async([this] { bringUpCaptureSession(); });
        });
        break;
    case CameraAuthorizationStatus::Denied:
    case CameraAuthorizationStatus::Restricted:
        m_log.error(QStringLiteral(
            "camera access denied — user must enable in System Settings > Privacy & Security > Camera"));
        break;
    }
}

void CameraStream::bringUpCaptureSession()
{
    if (!m_running.load())
        return;
    const QSize size = activeSize();
    std::vector<CameraDeviceDescription> cameras;
    for (const CameraDeviceDescription& d : videoCaptureDevices()) {
        if (!d.localizedName.contains(QStringLiteral("kestrelon")))
            cameras.push_back(d);
    }
    if (cameras.empty()) {
        m_log.error(QStringLiteral("no physical camera available"));
        return;
    }
    const CameraDeviceDescription& camera = cameras.front();
    m_log.notice(QStringLiteral("using camera: %1").arg(camera.localizedName));
    auto accepting = std::make_shared<std::atomic<bool>>(true);
    QString error;
    auto session = CameraCaptureSession::open(
        camera, size,
        [this, accepting](const QImage& frame) {
            if (accepting->load())
                captureOutput(frame);
        },
        &error);
    if (!session) {
        m_log.error(QStringLiteral("AVCaptureDeviceInput init failed: %1").arg(error));
        return;
    }
    session->startRunning();
    m_captureSession = std::move(session);
    m_sessionAccepting = accepting;
    m_capturedFrameCount = 0;
    m_log.notice(QStringLiteral("capture session started at %1x%2").arg(size.width()).arg(size.height()));
}

void CameraStream::reconfigureCaptureSession()
{
    if (!m_captureQueue->isCurrent())
        qFatal("reconfigureCaptureSession must run on the capture queue");
    if (m_sessionAccepting)
        *m_sessionAccepting = false;
    if (m_captureSession)
        m_captureSession->stopRunning();
    m_captureSession.reset();
    {
        std::lock_guard lock(captureBufferLock);
        latestCapturedBuffer = QImage();
    }
    if (m_running.load())
        bringUpCaptureSession();
}

void CameraStream::stopCapture()
{
    m_captureQueue->sync([this] {
        if (m_sessionAccepting)
            *m_sessionAccepting = false;
        if (m_captureSession)
            m_captureSession->stopRunning();
        m_captureSession.reset();
    });
    {
        std::lock_guard lock(captureBufferLock);
        latestCapturedBuffer = QImage();
    }
    m_log.notice(
        QStringLiteral("capture session stopped (frames seen: %1)").arg(m_capturedFrameCount.load()));
}

void CameraStream::captureOutput(const QImage& frame)
{
    if (frame.isNull())
        return;
    {
        std::lock_guard lock(captureBufferLock);
        latestCapturedBuffer = frame;
    }
    ++m_capturedFrameCount;
}

void CameraStream::applyWidgetConfigJSON(const QByteArray& data)
{
    // Only the widget list for now; the format choice by prefer_high_res comes with the full intake.
    QString error;
    auto config = WidgetJSON::decodeWidgetConfigFile(data, &error);
    if (!config) {
        m_log.error(QStringLiteral("applyWidgetConfigJSON: decode failed — %1").arg(error));
        return;
    }
    std::vector<WidgetInfo> enabled;
    for (const WidgetInfo& w : config->widgets) {
        if (w.enabled)
            enabled.push_back(w);
    }
    const auto count = enabled.size();
    {
        std::lock_guard lock(widgetsLock);
        widgets = std::move(enabled);
    }
    m_log.notice(QStringLiteral("applyWidgetConfigJSON: %1 enabled widgets").arg(count));
}

// The background, desk-mode and picture-in-picture handlers belong to the configuration intake
// with the background compositor and the capture-service clients; until then the payload is only
// stored by the device.
void CameraStream::applyBackgroundConfigJSON(const QByteArray&) {}
void CameraStream::applyDeskModeDirectiveJSON(const QByteArray&) {}
void CameraStream::applyPiPDirectiveJSON(const QByteArray&) {}

CameraStream::Snapshot CameraStream::takeSnapshot()
{
    Snapshot s;
    {
        std::lock_guard lock(pipModeLock);
        s.pipSurface = pipModeSurface;
        s.pipSizePercent = pipSizePercent;
        s.pipCorner = pipCorner;
        s.pipXFraction = pipXFraction;
        s.pipYFraction = pipYFraction;
    }
    {
        std::lock_guard lock(deskModeLock);
        s.deskModeSurface = deskModeSurface;
        s.faceOverlay = deskModeFaceOverlay;
        s.faceCorner = deskModeFaceCorner;
        s.faceSize = deskModeFaceSize;
    }
    {
        std::lock_guard lock(widgetsLock);
        s.widgets = widgets;
    }
    return s;
}

QImage CameraStream::takeSpotlightFrame(const Snapshot& snapshot) const
{
    if (!snapshot.deskModeSurface)
        return {};
    // Wraps the surface's pixels without copying.
    const QImage& surface = *snapshot.deskModeSurface;
    return QImage(surface.constBits(), surface.width(), surface.height(), surface.bytesPerLine(),
                  surface.format());
}

void CameraStream::emitFrame()
{
    const Snapshot snapshot = takeSnapshot();
    auto cameraFrame = [this] {
        std::lock_guard lock(captureBufferLock);
        return latestCapturedBuffer;
    };
    QImage frame;
    const QImage desk = takeSpotlightFrame(snapshot);
    if (!desk.isNull()) {
        const QImage camera = snapshot.faceOverlay ? cameraFrame() : QImage();
        if (snapshot.faceOverlay && !camera.isNull())
            frame = renderProcessed(snapshot, desk, false, camera, false);
        else if (snapshot.pipSurface)
            frame = renderProcessed(snapshot, desk, false, QImage(), false);
        else
            frame = desk;
    } else if (const QImage camera = cameraFrame(); !camera.isNull()) {
        if (snapshot.backgroundEffect || !snapshot.widgets.empty() || snapshot.pipSurface)
            frame = renderProcessed(snapshot, camera, true, QImage(), true);
        else
            frame = camera;
    } else {
        // Nothing is composed on the test pattern.
        frame = createTestPattern();
        if (frame.isNull())
            return;
    }
    sendFrame(frame);
}

void CameraStream::sendFrame(const QImage& frame)
{
    const quint32 flags = m_sequenceNumber == 0 ? kFrameDiscontinuitySampleDropped : 0;
    stream->send(frame, flags, hostTimeNanoseconds());
    ++m_sequenceNumber;
}

QImage CameraStream::renderProcessed(const QImage& base, bool applyBackground, const QImage& faceCam,
                                     bool drawWidgets)
{
    return renderProcessed(takeSnapshot(), base, applyBackground, faceCam, drawWidgets);
}

QImage CameraStream::renderProcessed(const Snapshot& snapshot, const QImage& base, bool applyBackground,
                                     const QImage& faceCam, bool drawWidgets)
{
    QImage picture = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull())
        return base;
    if (picture.constBits() == base.constBits())
        picture.detach(); // never draw into the camera's or the surface's own pixels
    const QSize size = picture.size();
    Q_UNUSED(applyBackground) // the background compositor is not part of this build yet
    if (!faceCam.isNull())
        compositeFaceCircle(snapshot, faceCam, picture, size);
    if (snapshot.pipSurface)
        compositePiPInset(snapshot, *snapshot.pipSurface, picture, size);
    if (drawWidgets) {
        WidgetComposer composer;
        {
            std::lock_guard lock(m_composerLock);
            composer = m_composer;
        }
        std::vector<WidgetInfo> enabled;
        std::copy_if(snapshot.widgets.begin(), snapshot.widgets.end(), std::back_inserter(enabled),
                     [](const WidgetInfo& w) { return w.enabled; });
        if (composer && !enabled.empty())
            composer(picture, enabled);
    }
    return picture;
}

void CameraStream::compositeFaceCircle(const QImage& camera, QImage& picture, QSize outputSize)
{
    compositeFaceCircle(takeSnapshot(), camera, picture, outputSize);
}

void CameraStream::compositeFaceCircle(const Snapshot& snapshot, const QImage& camera, QImage& picture,
                                       QSize outputSize)
{
    const int cw = camera.width();
    const int ch = camera.height();
    if (cw <= 0 || ch <= 0)
        return;
    const QString& faceSize = snapshot.faceSize;
    const QString& faceCorner = snapshot.faceCorner;
    const double W = outputSize.width();
    const double H = outputSize.height();
    const double f = faceSize == QLatin1String("small")   ? 0.15
                     : faceSize == QLatin1String("large") ? 0.27
                                                          : 0.2;
    const double D = std::min(H * f, 320.0);
    const double m = 0.03 * std::min(W, H);
    const int s = std::min(cw, ch);
    const QImage square = camera.copy((cw - s) / 2, (ch - s) / 2, s, s);
    double x = W - D - m;
    double y = m; // bottom-left origin
    if (faceCorner == QLatin1String("topLeft")) {
        x = m;
        y = H - D - m;
    } else if (faceCorner == QLatin1String("topRight")) {
        y = H - D - m;
    } else if (faceCorner == QLatin1String("bottomLeft")) {
        x = m;
    }
    const QRectF target(x, H - y - D, D, D); // to top-left origin
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(target);
    p.setClipPath(circle);
    p.drawImage(target, square);
}

void CameraStream::compositePiPInset(const QImage& surface, QImage& picture, QSize outputSize)
{
    compositePiPInset(takeSnapshot(), surface, picture, outputSize);
}

void CameraStream::compositePiPInset(const Snapshot& snapshot, const QImage& surface, QImage& picture,
                                     QSize outputSize)
{
    const int sw = surface.width();
    const int sh = surface.height();
    if (sw <= 0 || sh <= 0)
        return;
    const int sizePercent = snapshot.pipSizePercent;
    const QString& corner = snapshot.pipCorner;
    const double xFraction = snapshot.pipXFraction;
    const double yFraction = snapshot.pipYFraction;
    const double W = outputSize.width();
    const double H = outputSize.height();
    const double iw = W * sizePercent / 100.0;
    const double k = iw / sw;
    const double ih = sh * k;
    double x;
    double y; // bottom-left origin
    if (xFraction > 0 || yFraction > 0) {
        x = W * xFraction;
        y = H - ih - H * yFraction;
    } else if (corner == QLatin1String("topLeft")) {
        x = 16;
        y = H - ih - 16;
    } else if (corner == QLatin1String("topRight")) {
        x = W - iw - 16;
        y = H - ih - 16;
    } else if (corner == QLatin1String("bottomLeft")) {
        x = 16;
        y = 16;
    } else {
        x = W - iw - 16;
        y = 16;
    }
    QPainter p(&picture);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(x, H - y - ih, iw, ih), surface);
}

QImage CameraStream::createTestPattern() const
{
    return createTestPattern(activeSize());
}

QImage CameraStream::createTestPattern(QSize size)
{
    // In memory B, G, R, A: #1E293B with a #06D0D0 band of 320 × 120 in the middle.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.fill(QColor(0x1e, 0x29, 0x3b));
    const int top = (size.height() - 120) / 2;
    const int left = (size.width() - 320) / 2;
    for (int row = std::max(0, top); row < std::min(size.height(), top + 120); ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int col = std::max(0, left); col < std::min(size.width(), left + 320); ++col)
            line[col] = qRgb(0x06, 0xd0, 0xd0);
    }
    return image;
}
