/*
 * Produces the virtual camera's pictures. A capture queue opens and closes the physical camera,
 * whose callback leaves its newest frame in a locked buffer; a frame timer takes that frame,
 * copies the current settings, composes the picture and sends it. The apply methods change those
 * settings under separate locks, and shared surfaces from the capture services arrive later
 * through callbacks. A generation number per mode decides whether such a late surface still
 * counts, and the Liveness object keeps late callbacks away from a destroyed stream.
 */
#include "CameraStream.h"

#include "CameraDevice.h"
#include "WidgetClock.h"
#include "WidgetLayer.h"
#include "WidgetRenderer.h"
#include "camera-device/V4l2Devices.h"
#include "media/CameraAuthorization.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

using namespace platform;

namespace {

// Position of the 1920x1080 entry in m_formats; it must follow the order in the constructor.
constexpr int kActiveFormatIndexHighRes = 1;
// How long a capture service's exit waits for an off directive before it counts as a crash. The
// application writes the services' sentinel and sends the directive in one step, and a service
// reads its sentinel every 150 ms, so the directive trails the exit by far less.
constexpr std::chrono::milliseconds kRedialSettle{1000};

// Counts every thread of the process, so a stage's figure also holds whatever other threads burned
// in the meantime.
double processCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Adds the CPU time since the previous mark to a stage; free when nobody is counting.
class StageClock
{
public:
    // With no table to fill, the clock is not read at all.
    explicit StageClock(CameraStream::StageTimes* times) : m_times(times), m_last(times ? processCpuMs() : 0)
    {
    }
    // Charges everything since the previous mark to the named stage, so it is called when a stage
    // ends. With the last mark at 10 ms, a mark at 14 adds 4 to its stage and one at 15 adds 1 to
    // the next.
    void mark(CameraStream::FrameStage stage)
    {
        if (!m_times)
            return;
        const double now = processCpuMs();
        (*m_times)[size_t(stage)] += now - m_last;
        m_last = now;
    }

private:
    CameraStream::StageTimes* m_times;
    double m_last;
};

// The monotonic clock is not moved when the wall clock is set, so frame times do not jump with it.
quint64 hostTimeNanoseconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1'000'000'000ull + quint64(ts.tv_nsec);
}

// Directive documents as the extension reads them: listed keys of the wrong type, or required
// keys missing or null, make the payload undecodable; an optional key that is null is missing.
class DirectiveReader
{
public:
    // A parse failure is stored, not thrown; every later read then returns nothing and ok() stays
    // false.
    explicit DirectiveReader(const QByteArray& data)
    {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            m_error = parseError.errorString();
        else if (!doc.isObject())
            m_error = QStringLiteral("the document is not a JSON object");
        else
            m_object = doc.object();
    }
    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }

    std::optional<bool> boolean(const char* key, bool required)
    {
        return read<bool>(key, required, &QJsonValue::isBool, [](const QJsonValue& v) { return v.toBool(); });
    }
    std::optional<QString> string(const char* key, bool required)
    {
        return read<QString>(key, required, &QJsonValue::isString,
                             [](const QJsonValue& v) { return v.toString(); });
    }
    std::optional<double> number(const char* key, bool required)
    {
        return read<double>(key, required, &QJsonValue::isDouble,
                            [](const QJsonValue& v) { return v.toDouble(); });
    }
    // Integers must be whole numbers within [low, high].
    std::optional<qint64> integer(const char* key, bool required, double low, double high)
    {
        auto value = number(key, required);
        if (!value)
            return std::nullopt;
        // The range is checked before the cast, which is undefined for values that do not fit: 3.0
        // gives 3, while 3.5 is refused.
        if (*value != std::floor(*value) || *value < low || *value > high) {
            fail(key, "an integer in range");
            return std::nullopt;
        }
        return qint64(*value);
    }

private:
    // The first error sticks, because a reader that has failed looks at no further key. Callers
    // can thus read all their keys in a row and check ok() once.
    template <typename T, typename Is, typename Get>
    std::optional<T> read(const char* key, bool required, Is is, Get get)
    {
        if (!ok())
            return std::nullopt;
        const QJsonValue v = m_object.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            if (required)
                m_error = QStringLiteral("keyNotFound: \"%1\"").arg(QLatin1String(key));
            return std::nullopt;
        }
        if (!(v.*is)()) {
            fail(key, "another type");
            return std::nullopt;
        }
        return get(v);
    }
    void fail(const char* key, const char* expected)
    {
        m_error = QStringLiteral("typeMismatch: \"%1\" expected %2")
                      .arg(QLatin1String(key), QLatin1String(expected));
    }

    QJsonObject m_object;
    QString m_error;
};

} // namespace

// Shared by the stream and its late callbacks, which hold it weakly. A callback keeps the mutex
// for the whole of its call, so the destructor waits for one in progress and later ones find a
// null pointer. Where a mode lock is needed too, this mutex is taken first; the reverse order
// could deadlock.
struct CameraStream::Liveness
{
    std::mutex mutex;
    CameraStream* stream = nullptr;
};

CameraStream::CameraStream(const QString& localizedName, const QString& streamID, CameraExtensionDevice*,
                           Clock& clock)
    : m_log(QStringLiteral("com.kestrelon.app.cameraextension"), QStringLiteral("CameraStream")),
      m_formats{{kPixelFormat32BGRA, 1280, 720, 1, 30}, {kPixelFormat32BGRA, 1920, 1080, 1, 30}},
      m_captureQueue(
          std::make_unique<SerialQueue>(QStringLiteral("com.kestrelon.app.extension.capture"), clock)),
      m_widgetLayer(std::make_shared<WidgetLayer>())
{
    // Captures the layer and not this, so a copy of the composer can be called after
    // m_composerLock is released.
    m_composer = [layer = m_widgetLayer](QImage& frame, const std::vector<WidgetInfo>& widgets) {
        layer->compose(frame, widgets, widgetNow().toMSecsSinceEpoch());
    };
    stream = std::make_unique<CameraExtensionStream>(localizedName, streamID, *this);
    deskModeXPCClient = std::make_shared<DeskModeXPCClient>();
    pipModeXPCClient = std::make_shared<PiPXPCClient>();
    m_liveness = std::make_shared<Liveness>();
    m_liveness->stream = this;
}

// The order matters: late callbacks are cut off first, then the timer goes, so no tick composes
// from a stream being torn down. The session is closed on its own queue, and bring-ups still
// waiting there return early because m_running is already false. The queue itself goes last.
CameraStream::~CameraStream()
{
    {
        std::lock_guard lock(m_liveness->mutex);
        m_liveness->stream = nullptr;
    }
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

// A composer set from outside draws all widgets in one call at the end, so renderProcessed() no
// longer blends the widget layer row by row.
void CameraStream::setWidgetComposer(WidgetComposer composer)
{
    std::lock_guard lock(m_composerLock);
    m_composer = std::move(composer);
    m_customComposer = true;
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

// Only the format index can be set; a value that is not a number is ignored.
void CameraStream::setStreamProperties(const PropertyMap& properties)
{
    const auto it = properties.find(kStreamActiveFormatIndex);
    if (it == properties.end() || !std::holds_alternative<double>(it->second))
        return;
    const double requested = std::get<double>(it->second);
    const int last = int(m_formats.size()) - 1;
    // Compared as a double before the cast, since casting NaN or a huge value to int is undefined.
    // With two formats, 5 gives 1, 0.9 gives 0, and -1 or NaN gives 0.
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
    // The new index is already stored, so the reconfiguration reads the new size when its turn
    // comes.
    m_captureQueue->async([this] { reconfigureCaptureSession(); });
}

bool CameraStream::authorizedToStartStream(const PeerCredentials&)
{
    // The device host already limits consumers to this user.
    return true;
}

// Starting a stream also takes over from a keep-alive timer that may be ticking.
void CameraStream::startStream()
{
    const QSize size = activeSize();
    m_log.notice(QStringLiteral("Starting stream at %1x%2 @ %3fps")
                     .arg(size.width())
                     .arg(size.height())
                     .arg(frameRate, 0, 'f', 6));
    m_sequenceNumber = 0;
    // Has to be set before startCapture(): the bring-up on the capture queue returns at once when
    // the stream is not running.
    m_running = true;
    startCapture();
    // One tick every 33,333,333 ns. Assigning the new timer destroys a slower keep-alive timer.
    m_timer =
        std::make_unique<FrameTimer>(std::chrono::nanoseconds(1'000'000'000 / 30), [this] { emitFrame(); });
    if (deviceSource)
        deviceSource->setStreamActive(true);
}

void CameraStream::stopStream()
{
    m_log.notice(QStringLiteral("Stopping stream"));
    // Cleared first, so a bring-up still queued does nothing and setKeepAlive() below does not
    // return early.
    m_running = false;
    m_timer.reset();
    stopCapture();
    if (deviceSource)
        deviceSource->setStreamActive(false);
    // The frame timer is gone by now; if a keep-alive was asked for, its slow timer is made again.
    if (m_keepAlive)
        setKeepAlive(true);
}

// During a stream the wish is only remembered, and stopStream() acts on it. Otherwise the timer is
// made or dropped at once.
void CameraStream::setKeepAlive(bool on)
{
    m_keepAlive = on;
    if (m_running.load())
        return;
    // Without the camera: the still picture costs a tick now and then.
    if (on && !m_timer)
        m_timer = std::make_unique<FrameTimer>(kKeepAliveInterval, [this] { emitFrame(); });
    else if (!on)
        m_timer.reset();
}

void CameraStream::startCapture()
{
    switch (cameraAuthorizationStatus()) {
    case CameraAuthorizationStatus::Authorized:
        m_captureQueue->async([this] { bringUpCaptureSession(); });
        break;
    case CameraAuthorizationStatus::NotDetermined:
        // Asks once per stream object. A stop and restart while the answer is pending needs no
        // second request, since the answer looks at m_running when it arrives.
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
        m_log.error(QStringLiteral("camera access denied — this account cannot open the camera device (the "
                                   "video group or the device's permissions decide)"));
        break;
    }
}

// Opens the first camera that is not our own output. Runs on the capture queue, as closing does,
// so the two cannot overlap.
void CameraStream::bringUpCaptureSession()
{
    // The stream may have stopped while this waited in the queue.
    if (!m_running.load())
        return;
    const QSize size = activeSize();
    // Never our own output: by name, and by device, since an unlabelled loopback device we write
    // to carries another name.
    const QString output = stream ? stream->loopbackNode() : QString();
    std::vector<CameraDeviceDescription> cameras;
    for (const CameraDeviceDescription& d : videoCaptureDevices()) {
        if (!d.localizedName.contains(QStringLiteral("kestrelon")) &&
            (output.isEmpty() || !V4l2Devices::sameNode(d.id, output)))
            cameras.push_back(d);
    }
    if (cameras.empty()) {
        m_log.error(QStringLiteral("no physical camera available"));
        return;
    }
    const CameraDeviceDescription& camera = cameras.front();
    m_log.notice(QStringLiteral("using camera: %1").arg(camera.localizedName));
    // Each session gets its own flag, shared with its callback. Clearing it silences that session
    // alone, so a late frame from an old session is dropped even when a new one is already
    // running.
    auto accepting = std::make_shared<std::atomic<bool>>(true);
    QString error;
    auto session = CameraCaptureSession::open(
        camera, size, frameRate,
        [this, accepting](const QImage& frame) {
            if (accepting->load())
                captureOutput(frame);
        },
        &error);
    if (!session) {
        m_log.error(QStringLiteral("cannot open the camera: %1").arg(error));
        return;
    }
    session->startRunning();
    // Kept only once it is open; after a failure above there is no session, and ticks show the
    // test pattern unless desk mode supplies a picture.
    m_captureSession = std::move(session);
    m_sessionAccepting = accepting;
    m_capturedFrameCount = 0;
    m_log.notice(QStringLiteral("capture session started at %1x%2").arg(size.width()).arg(size.height()));
}

// Closes the session and, while the stream runs, opens a new one at the active size. Called on
// another thread it would race with the session's other users, hence the hard stop.
void CameraStream::reconfigureCaptureSession()
{
    if (!m_captureQueue->isCurrent())
        qFatal("reconfigureCaptureSession must run on the capture queue");
    // Frames are refused before the session is stopped, so one that is delivered during the stop
    // does not reach the buffer.
    if (m_sessionAccepting)
        *m_sessionAccepting = false;
    if (m_captureSession)
        m_captureSession->stopRunning();
    m_captureSession.reset();
    {
        // Emptied after the session is gone. Otherwise a picture of the old size would go on being
        // sent, rescaled, until the new camera delivers.
        std::lock_guard lock(captureBufferLock);
        latestCapturedBuffer = QImage();
    }
    if (m_running.load())
        bringUpCaptureSession();
}

// Waits for the capture queue, so the camera is closed when this returns. The buffer is emptied
// afterwards, and the next start begins with the test pattern and not an old picture.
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

// Keeps the newest frame only: one that arrives before the next tick replaces the last unseen. The
// lock covers just the assignment, which shares the pixels and does not copy them.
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

// Replaces the widget list as a whole and follows the configuration's resolution preference. A
// payload that cannot be decoded changes neither.
void CameraStream::applyWidgetConfigJSON(const QByteArray& data)
{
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
    if (const std::size_t dropped = limitDrawnWidgets(enabled))
        m_log.error(QStringLiteral(
                        "applyWidgetConfigJSON: dropped %1 widgets beyond the %2 one configuration may draw")
                        .arg(dropped)
                        .arg(kMaximumDrawnWidgets));
    // Taken before the move, which gives the list away.
    const auto count = enabled.size();
    {
        std::lock_guard lock(widgetsLock);
        widgets = std::move(enabled);
    }
    m_log.notice(QStringLiteral("applyWidgetConfigJSON: %1 enabled widgets").arg(count));

    // The preference acts only when it changes; the first configuration always counts as a change.
    const bool wantHigh = config->preferHighRes.value_or(false);
    // This leaves a format chosen by a consumer in place. If the preference for 720p was applied
    // and a consumer then set index 1, another configuration with the same preference stops here
    // and the stream stays at 1080p.
    if (lastAppliedPreferHighRes == wantHigh)
        return;
    // Remembered even when the format already matches, so the same preference does not count as
    // new next time.
    lastAppliedPreferHighRes = wantHigh;
    const int wanted = wantHigh ? kActiveFormatIndexHighRes : 0;
    const int current = activeFormatIndex.load();
    if (current == wanted)
        return;
    m_log.notice(
        QStringLiteral("Resolution preference changed: %1 → %2; reconfiguring")
            .arg(current == kActiveFormatIndexHighRes ? QStringLiteral("1080p") : QStringLiteral("720p"),
                 wantHigh ? QStringLiteral("1080p") : QStringLiteral("720p")));
    activeFormatIndex = wanted;
    m_captureQueue->async([this] { reconfigureCaptureSession(); });
}

// An empty payload switches the effect off, while one that cannot be decoded leaves the current
// effect in force.
void CameraStream::applyBackgroundConfigJSON(const QByteArray& data)
{
    if (data.isEmpty()) {
        backgroundCompositor.apply(std::nullopt);
        return;
    }
    QString error;
    auto config = WidgetJSON::decodeBackgroundConfig(data, &error);
    if (!config) {
        m_log.error(QStringLiteral("applyBackgroundConfigJSON: decode failed — %1").arg(error));
        return;
    }
    backgroundCompositor.apply(config);
}

// Switches desk mode on or off. An empty payload means off, and one that cannot be decoded changes
// nothing. Switching on only asks for the surface; the picture changes when bindSurface() receives
// it.
void CameraStream::applyDeskModeDirectiveJSON(const QByteArray& data)
{
    if (data.isEmpty()) {
        {
            std::lock_guard lock(deskModeLock);
            deskModeSurface = nullptr;
            // Raised whenever the mode goes off, so the answer to a fetch started earlier no
            // longer matches and is discarded.
            ++deskModeGeneration;
        }
        deskModeXPCClient->close();
        m_log.notice(QStringLiteral("Spotlight directive cleared (empty payload)"));
        return;
    }
    DirectiveReader r(data);
    const auto enabled = r.boolean("enabled", true);
    // Read for validation alone: the key must be a whole number that fits 32 unsigned bits, but
    // its value is not used.
    r.integer("surface_id", true, 0, 4294967295.0);
    // Width and height appear only in the log. The limits lie below 2^53, where a double still
    // holds each whole number exactly.
    const auto width = r.integer("width", true, -9.0e15, 9.0e15);
    const auto height = r.integer("height", true, -9.0e15, 9.0e15);
    const auto faceOverlay = r.boolean("face_overlay", false);
    const auto faceCorner = r.string("face_corner", false);
    const auto faceSize = r.string("face_size", false);
    // Nothing has been stored up to here, so a bad directive has no partial effect. Past this
    // check the required values are present and may be dereferenced.
    if (!r.ok()) {
        m_log.error(QStringLiteral("applyDeskModeDirectiveJSON: decode failed — %1").arg(r.error()));
        return;
    }
    quint64 generation = 0;
    {
        std::lock_guard lock(deskModeLock);
        // Optional keys that are left out go back to their defaults; they do not keep the values
        // of the previous directive.
        deskModeFaceOverlay = faceOverlay.value_or(false);
        deskModeFaceCorner = faceCorner.value_or(QStringLiteral("bottomRight"));
        deskModeFaceSize = faceSize.value_or(QStringLiteral("medium"));
        if (!*enabled) {
            deskModeSurface = nullptr;
            ++deskModeGeneration;
        }
        // Read under the same lock that may have raised it, so the fetch belongs to exactly this
        // state. Switching on does not raise it: a surface already bound stays in view until the
        // new one arrives.
        generation = deskModeGeneration;
    }
    if (*enabled) {
        m_log.notice(
            QStringLiteral(
                "Spotlight directive: enabled (%1×%2) — asking the desk-mode capture service for its surface")
                .arg(*width)
                .arg(*height));
        // Installed before the fetch, so an exit of the service soon after is already watched.
        redialWhenInterrupted(true);
        // The callback can come after the stream is gone, so it holds only a weak reference and
        // goes through the Liveness mutex.
        deskModeXPCClient->fetchSurface(
            [weak = std::weak_ptr<Liveness>(m_liveness), generation](::SharedSurface s) {
                if (auto alive = weak.lock()) {
                    std::lock_guard lock(alive->mutex);
                    if (alive->stream)
                        alive->stream->bindSurface(true, generation, std::move(s));
                }
            });
    } else {
        deskModeXPCClient->close();
        m_log.notice(QStringLiteral("Spotlight directive: disabled"));
    }
}

// The inset's counterpart of the desk-mode directive, with its own lock, surface, generation and
// client, so the two modes can be switched independently.
void CameraStream::applyPiPDirectiveJSON(const QByteArray& data)
{
    if (data.isEmpty()) {
        {
            std::lock_guard lock(pipModeLock);
            pipModeSurface = nullptr;
            ++pipModeGeneration;
        }
        pipModeXPCClient->close();
        m_log.notice(QStringLiteral("PiP directive cleared (empty payload)"));
        return;
    }
    DirectiveReader r(data);
    const auto enabled = r.boolean("enabled", true);
    const auto width = r.integer("width", true, -9.0e15, 9.0e15);
    const auto height = r.integer("height", true, -9.0e15, 9.0e15);
    const auto sizePercent = r.integer("size_percent", true, -9.0e15, 9.0e15);
    const auto corner = r.string("corner", true);
    const auto xFraction = r.number("x_fraction", false);
    const auto yFraction = r.number("y_fraction", false);
    if (!r.ok()) {
        m_log.error(QStringLiteral("applyPiPDirectiveJSON: decode failed — %1").arg(r.error()));
        return;
    }
    quint64 generation = 0;
    {
        std::lock_guard lock(pipModeLock);
        // Held to 10 to 50 percent while still 64 bits wide, then narrowed: 5 becomes 10, 80
        // becomes 50, and a huge value cannot wrap around.
        pipSizePercent = int(std::clamp<qint64>(*sizePercent, 10, 50));
        pipCorner = *corner;
        // A missing fraction becomes 0, and with both at 0 the corner decides the position.
        pipXFraction = xFraction.value_or(0.0);
        pipYFraction = yFraction.value_or(0.0);
        if (!*enabled) {
            pipModeSurface = nullptr;
            ++pipModeGeneration;
        }
        generation = pipModeGeneration;
    }
    if (*enabled) {
        m_log.notice(QStringLiteral(
                         "PiP directive: enabled (%1×%2) — asking the inset capture service for its surface")
                         .arg(*width)
                         .arg(*height));
        redialWhenInterrupted(false);
        pipModeXPCClient->fetchSurface(
            [weak = std::weak_ptr<Liveness>(m_liveness), generation](::SharedSurface s) {
                if (auto alive = weak.lock()) {
                    std::lock_guard lock(alive->mutex);
                    if (alive->stream)
                        alive->stream->bindSurface(false, generation, std::move(s));
                }
            });
    } else {
        pipModeXPCClient->close();
        m_log.notice(QStringLiteral("PiP directive: disabled"));
    }
}

// A capture service that crashed leaves its last picture behind: while its mode is on and its
// surface was bound, fetch again, which starts the service anew. A service also exits on purpose
// when it reads that its mode was turned off, which it may do before the off directive reaches us;
// so the exit is first given time for that directive to arrive, and only a mode still on by the
// last directive is dialled again.
void CameraStream::redialWhenInterrupted(bool deskMode)
{
    // Both branches need one common type, hence the explicit conversion to the base client.
    const std::shared_ptr<SurfaceXPCClient> client =
        deskMode ? std::shared_ptr<SurfaceXPCClient>(deskModeXPCClient) : pipModeXPCClient;
    client->setInterruptionHandler([weak = std::weak_ptr<Liveness>(m_liveness), deskMode] {
        auto alive = weak.lock();
        if (!alive)
            return;
        std::lock_guard lock(alive->mutex);
        CameraStream* stream = alive->stream;
        if (!stream)
            return;
        quint64 generation = 0;
        {
            std::lock_guard modeLock(deskMode ? stream->deskModeLock : stream->pipModeLock);
            // Without a bound surface there is no stale picture to replace. This also ends the
            // redialling: a fetch that came back empty cleared the surface.
            if (!(deskMode ? stream->deskModeSurface : stream->pipModeSurface))
                return;
            // The generation at the moment of the exit. If it is the same after the wait, no off
            // directive came in between.
            generation = deskMode ? stream->deskModeGeneration : stream->pipModeGeneration;
        }
        // Example: the service exits at 0 ms and the off directive arrives at 150 ms and raises
        // the generation; the check at 1000 ms sees the difference and leaves the service alone.
        stream->m_captureQueue->asyncAfter(kRedialSettle, [weak, deskMode, generation] {
            if (auto alive = weak.lock()) {
                std::lock_guard lock(alive->mutex);
                if (alive->stream)
                    alive->stream->redialIfStillOn(deskMode, generation);
            }
        });
    });
}

// Asks for the surface again if the mode is unchanged since the exit. The old surface stays in
// view until the answer replaces it.
void CameraStream::redialIfStillOn(bool deskMode, quint64 generation)
{
    {
        std::lock_guard modeLock(deskMode ? deskModeLock : pipModeLock);
        // A directive since the exit turned the mode off.
        if ((deskMode ? deskModeGeneration : pipModeGeneration) != generation ||
            !(deskMode ? deskModeSurface : pipModeSurface))
            return;
    }
    m_log.notice(deskMode ? QStringLiteral("Spotlight: capture service went away — dialing it again")
                          : QStringLiteral("PiP: capture service went away — dialing it again"));
    const std::shared_ptr<SurfaceXPCClient> client =
        deskMode ? std::shared_ptr<SurfaceXPCClient>(deskModeXPCClient) : pipModeXPCClient;
    // Carries the generation from before the wait, so a directive that turns the mode off during
    // this fetch still makes its answer stale.
    client->fetchSurface(
        [weak = std::weak_ptr<Liveness>(m_liveness), generation, deskMode](::SharedSurface s) {
            if (auto alive = weak.lock()) {
                std::lock_guard lock(alive->mutex);
                if (alive->stream)
                    alive->stream->bindSurface(deskMode, generation, std::move(s));
            }
        });
}

// Stores a fetched surface for either mode, called with the Liveness mutex held. A null surface is
// stored as well: desk mode then falls back to the camera and the inset disappears.
void CameraStream::bindSurface(bool deskMode, quint64 generation, ::SharedSurface surface)
{
    // Noted before the move, after which the parameter no longer tells.
    const bool received = surface != nullptr;
    {
        std::lock_guard lock(deskMode ? deskModeLock : pipModeLock);
        // The mode was dropped after this fetch started: what it brings back is stale.
        if ((deskMode ? deskModeGeneration : pipModeGeneration) != generation) {
            m_log.notice(
                deskMode
                    ? QStringLiteral(
                          "Spotlight: discarding a surface fetched before the directive was dropped")
                    : QStringLiteral("PiP: discarding a surface fetched before the directive was dropped"));
            return;
        }
        (deskMode ? deskModeSurface : pipModeSurface) = std::move(surface);
    }
    if (deskMode) {
        if (received)
            m_log.notice(QStringLiteral("Spotlight: showing the capture service's shared surface"));
        else
            m_log.error(QStringLiteral(
                "Spotlight: the capture service sent no surface — falling back to camera path"));
    } else {
        if (received)
            m_log.notice(QStringLiteral("PiP: showing the capture service's shared surface"));
        else
            m_log.error(QStringLiteral("PiP: the capture service sent no surface"));
    }
}

// Copies the settings so that one whole frame uses the same values, whatever directives arrive
// meanwhile. The locks are taken one after another, not together: each group is consistent in
// itself, but two groups may stem from different moments.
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
    s.background = backgroundCompositor.mode();
    return s;
}

// A null image means desk mode has nothing to show, which sends composeFrame() to the camera.
QImage CameraStream::takeSpotlightFrame(const Snapshot& snapshot) const
{
    if (!snapshot.deskModeSurface)
        return {};
    // Wraps the surface's pixels without copying.
    return snapshot.deskModeSurface->image();
}

// One tick of the timer. Each frame begun in the ring ends in either commitFrame() or
// abandonFrame(); the other path composes into the stream's own buffers and sends the result.
void CameraStream::emitFrame()
{
    // Composed straight into a slot of the frame ring while a consumer reads frames.
    std::optional<platform::CameraExtensionStream::FrameTarget> target =
        stream ? stream->beginFrame(activeSize()) : std::nullopt;
    if (!target) {
        const QImage frame = composeFrame();
        if (!frame.isNull())
            sendFrame(frame);
        return;
    }
    const QImage frame = composeFrame(&target->image);
    // Nothing usable was composed, or its size does not fit the slot; the slot is given back and
    // this tick sends no frame.
    if (frame.isNull() || !intoTarget(frame, target->image)) {
        stream->abandonFrame(*target);
        return;
    }
    const quint32 flags = m_sequenceNumber == 0 ? kFrameDiscontinuitySampleDropped : 0;
    stream->commitFrame(*target, flags, hostTimeNanoseconds());
    // Counts sent frames, not ticks. If the first ticks yield no picture, the discontinuity flag
    // still goes out with the first frame that is sent.
    ++m_sequenceNumber;
}

bool CameraStream::intoTarget(const QImage& frame, QImage& target)
{
    // The same address means the picture was composed in the slot itself and there is nothing to
    // copy.
    if (frame.constBits() == target.constBits())
        return true;
    // A picture composed elsewhere (the camera frame as it came, the desk-mode surface): copied.
    if (frame.size() != target.size())
        return false;
    // The three 32-bit formats store their channels in the same order, so their rows can be copied
    // as they are; others are converted first.
    const QImage pixels = frame.format() == QImage::Format_ARGB32_Premultiplied ||
                                  frame.format() == QImage::Format_ARGB32 ||
                                  frame.format() == QImage::Format_RGB32
                              ? frame
                              : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Copied row by row because the two images may pad their rows differently. At 1280 pixels a
    // row is 5120 bytes.
    const size_t rowBytes = size_t(pixels.width()) * 4;
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(target.scanLine(y), pixels.constScanLine(y), rowBytes);
    return true;
}

// Picks the source by rank: the desk-mode surface, then the camera, then the test pattern. The
// background effect and the widgets apply to the camera picture only; the inset goes on desk mode
// too, and the face circle on desk mode alone.
QImage CameraStream::composeFrame(QImage* target)
{
    const Snapshot snapshot = takeSnapshot();
    // Returns an image that shares the pixels, so the lock is held only for a moment.
    auto cameraFrame = [this] {
        std::lock_guard lock(captureBufferLock);
        return latestCapturedBuffer;
    };
    QImage frame;
    const QImage desk = takeSpotlightFrame(snapshot);
    if (!desk.isNull()) {
        const QImage camera = snapshot.faceOverlay ? cameraFrame() : QImage();
        if (snapshot.faceOverlay && !camera.isNull())
            frame = renderProcessed(snapshot, desk, false, camera, false, target);
        else if (snapshot.pipSurface)
            frame = renderProcessed(snapshot, desk, false, QImage(), false, target);
        else
            frame = desk;
    } else if (const QImage camera = cameraFrame(); !camera.isNull()) {
        if (snapshot.background.kind != BackgroundMode::Kind::None || !snapshot.widgets.empty() ||
            snapshot.pipSurface)
            frame = renderProcessed(snapshot, camera, true, QImage(), true, target);
        else
            frame = camera;
    } else {
        // Nothing is composed on the test pattern.
        frame = createTestPattern();
        if (frame.isNull())
            return {};
    }
    // Consumers are told the active format: a picture of another size (the desk-mode surface, a
    // camera frame from before a format change) is scaled to it.
    const QSize size = activeSize();
    if (frame.size() != size) {
        StageClock clock(stageCpuMs);
        // The slot is a possible destination only at the active size. The frame is not that size
        // here, so it cannot already lie in a slot chosen as destination, and scaling does not
        // read and write the same pixels.
        const bool inTarget = target && target->size() == size;
        // The buffer is reused unless an earlier frame still shares it; writing into it then would
        // change or duplicate a picture somebody holds, so a new one is made.
        if (!inTarget && (m_scaled.size() != size || !m_scaled.isDetached()))
            m_scaled = QImage(size, QImage::Format_ARGB32_Premultiplied);
        QImage& scaled = inTarget ? *target : m_scaled;
        const QImage source = frame.format() == QImage::Format_ARGB32_Premultiplied
                                  ? frame
                                  : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (scaled.isNull() || !m_imageOps.scale(ConstImageView::of(source), ImageView::of(scaled)))
            return {};
        frame = scaled;
        clock.mark(FrameStage::Scale);
    }
    return frame;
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

// Builds one picture from base, bottom to top: background effect, face circle, inset, widgets. If
// base cannot be converted or no buffer can be allocated, base is returned unprocessed.
QImage CameraStream::renderProcessed(const Snapshot& snapshot, const QImage& base, bool applyBackground,
                                     const QImage& faceCam, bool drawWidgets, QImage* target)
{
    StageClock clock(stageCpuMs);
    const QImage source = base.format() == QImage::Format_ARGB32_Premultiplied
                              ? base
                              : base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.isNull())
        return base;
    // Drawn into the buffer of an earlier tick when nobody holds that frame any more; never into
    // the camera's or the surface's own pixels.
    // A target of the picture's size (a slot of the frame ring) takes it directly.
    const bool inTarget = target && target->size() == source.size();
    // When there is no fitting slot, m_picture is the destination, and it is replaced if its size
    // is wrong or an earlier frame still shares it.
    QImage& picture = inTarget ? *target : m_picture;
    if (!inTarget && (picture.size() != source.size() || !picture.isDetached()))
        picture = QImage(source.size(), QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull())
        return base;
    clock.mark(FrameStage::Copy);
    bool composed = false;
    const QSize size = picture.size();
    WidgetComposer composer;
    bool fromLayer = false;
    if (drawWidgets && !snapshot.widgets.empty()) {
        // Copied under the lock and called after its release, so a slow composer does not hold up
        // setWidgetComposer().
        std::lock_guard lock(m_composerLock);
        composer = m_composer;
        // With a face circle the early row blending is ruled out, since the circle is drawn after
        // the background and would cover widgets blended before it.
        fromLayer = !m_customComposer && faceCam.isNull();
    }
    // The widget layer is blended over each row as soon as the background effect has finished
    // it, while the row is still in the cache; the rows the inset may cover wait for the inset.
    int insetFirst = 0;
    // While both limits are 0, no row is held back.
    int insetLast = 0;
    std::function<void(int)> rowDone;
    if (fromLayer) {
        m_widgetLayer->prepare(size, snapshot.widgets, widgetNow().toMSecsSinceEpoch());
        if (snapshot.pipSurface) {
            // Clamped in floating point: a directive may place the inset far outside the frame.
            const QRectF inset = pipInsetRect(snapshot, snapshot.pipSurface->image().size(), size);
            // One spare row on each side covers the edges of the scaled inset. An inset of 324
            // rows whose top is at 740 in a 1080-row picture ends at 1064, so rows 739 to 1064
            // wait.
            const double top = std::floor(inset.top()) - 1;
            const double bottom = std::ceil(inset.bottom()) + 1;
            const double rows = size.height();
            // Clamping NaN would leave NaN, and casting that to int is undefined. All rows are
            // held back instead and blended after the inset.
            if (std::isnan(top) || std::isnan(bottom)) {
                insetLast = size.height();
            } else {
                insetFirst = int(std::clamp(top, 0.0, rows));
                insetLast = int(std::clamp(bottom, 0.0, rows));
            }
        }
        // Captures locals by reference, which holds because composite() calls it before returning.
        rowDone = [&](int y) {
            if (y < insetFirst || y >= insetLast)
                m_widgetLayer->blendRows(picture, y, y + 1);
        };
    }
    bool layerBlended = false;
    if (applyBackground && snapshot.background.kind != BackgroundMode::Kind::None) {
        // The blur reads the frame first and builds the model input on the way.
        backgroundCompositor.prepare(base, source, snapshot.background, m_imageOps);
        clock.mark(FrameStage::Background);
        // Takes base, the frame before conversion, as prepare() did. Without a mask the effect is
        // skipped for this frame and the plain copy below takes its place.
        const std::optional<QImage> mask = backgroundCompositor.personMask(base);
        clock.mark(FrameStage::Segmentation);
        // The effect reads the camera frame and writes the picture: no copy first.
        if (mask)
            composed = backgroundCompositor.composite(source, picture, *mask, snapshot.background, m_imageOps,
                                                      rowDone);
        // Rows count as blended only when the effect succeeded. Otherwise the copy below rewrites
        // the picture and the whole layer is blended later.
        layerBlended = composed && fromLayer;
        clock.mark(FrameStage::Background);
    }
    // Needed both when no effect was asked for and when one failed: the picture still holds an old
    // frame or unset pixels.
    if (!composed)
        ImageOps::copy(ConstImageView::of(source), ImageView::of(picture));
    clock.mark(FrameStage::Copy);
    if (!faceCam.isNull())
        compositeFaceCircle(snapshot, faceCam, picture, size);
    clock.mark(FrameStage::FaceCircle);
    // Drawn before the remaining widget rows, so widgets end up on top of the inset.
    if (snapshot.pipSurface)
        compositePiPInset(snapshot, snapshot.pipSurface->image(), picture, size);
    clock.mark(FrameStage::Inset);
    // The intake keeps only enabled widgets, so the tick need not filter them again.
    if (layerBlended)
        m_widgetLayer->blendRows(picture, insetFirst, insetLast);
    else if (fromLayer)
        m_widgetLayer->blendRows(picture, 0, size.height());
    else if (composer && !snapshot.widgets.empty())
        composer(picture, snapshot.widgets);
    clock.mark(FrameStage::Widgets);
    return picture;
}

void CameraStream::compositeFaceCircle(const QImage& camera, QImage& picture, QSize outputSize)
{
    compositeFaceCircle(takeSnapshot(), camera, picture, outputSize);
}

// Draws the middle of the camera picture as a circle in one corner. An unknown size counts as
// medium and an unknown corner as bottom right.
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
    // The diameter follows the height: at 1080 rows, small is 162, medium 216 and large 291.6
    // pixels. The cap of 320 takes effect for medium above 1600 rows.
    const double D = std::min(H * f, 320.0);
    const double m = 0.03 * std::min(W, H);
    const int s = std::min(cw, ch);
    // The largest centred square, so the face is not stretched: from 1280x720 it takes 720x720
    // starting at x 280.
    const QRectF square((cw - s) / 2, (ch - s) / 2, s, s);
    // At 1920x1080 with the medium size the margin is 32.4, so x is 1920 - 216 - 32.4 = 1671.6.
    // The flip below puts the top edge at 1080 - 32.4 - 216 = 831.6.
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
    // Antialiased over one pixel at the rim.
    const ImageOps::Circle circle{target.center(), D / 2 - 0.5, D / 2 + 0.5};
    drawOver(camera, square, picture, target, &circle);
}

void CameraStream::compositePiPInset(const QImage& surface, QImage& picture, QSize outputSize)
{
    compositePiPInset(takeSnapshot(), surface, picture, outputSize);
}

// Takes its rectangle from pipInsetRect(), which renderProcessed() also uses to hold rows back.
// Both must agree, or widgets would be painted over by the inset.
void CameraStream::compositePiPInset(const Snapshot& snapshot, const QImage& surface, QImage& picture,
                                     QSize outputSize)
{
    const int sw = surface.width();
    const int sh = surface.height();
    if (sw <= 0 || sh <= 0)
        return;
    drawOver(surface, QRectF(0, 0, sw, sh), picture, pipInsetRect(snapshot, surface.size(), outputSize),
             nullptr);
}

// Computes where the inset lands, in top-left coordinates. The result may reach outside the
// picture, because the fractions are not limited here; an empty surface gives an empty rectangle.
QRectF CameraStream::pipInsetRect(const Snapshot& snapshot, QSize surface, QSize outputSize)
{
    const int sw = surface.width();
    const int sh = surface.height();
    if (sw <= 0 || sh <= 0)
        return {};
    const int sizePercent = snapshot.pipSizePercent;
    const QString& corner = snapshot.pipCorner;
    const double xFraction = snapshot.pipXFraction;
    const double yFraction = snapshot.pipYFraction;
    const double W = outputSize.width();
    const double H = outputSize.height();
    // The width is a share of the output and the height keeps the surface's proportions: 30
    // percent of 1920 is 576, and a 1920x1080 surface then gets 324 rows.
    const double iw = W * sizePercent / 100.0;
    const double k = iw / sw;
    const double ih = sh * k;
    double x;
    double y; // bottom-left origin
    // One positive fraction is enough to override the corner, and the other may then be 0, which
    // means the left or top edge.
    if (xFraction > 0 || yFraction > 0) {
        x = W * xFraction;
        // The vertical fraction counts from the top. With 0.25 at 1080 rows and an inset of 324, y
        // is 1080 - 324 - 270 = 486, and the flip at the end returns a top edge of 270.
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
        // Bottom right, also for a corner name that is not known.
        x = W - iw - 16;
        y = 16;
    }
    return QRectF(x, H - y - ih, iw, ih);
}

// Scales part of an image onto the picture and blends it by its alpha. A null clip draws the full
// rectangle; a circle limits drawing to its inside. The source is converted when needed and is
// itself left unchanged.
void CameraStream::drawOver(const QImage& source, const QRectF& sourceRect, QImage& picture,
                            const QRectF& target, const ImageOps::Circle* clip)
{
    // Smooth scaling over the picture, on this thread (the painter would hand large draws to
    // Qt's thread pool).
    const QImage pixels = source.format() == QImage::Format_ARGB32_Premultiplied
                              ? source
                              : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    m_imageOps.drawScaled(ConstImageView::of(pixels), sourceRect, ImageView::of(picture), target,
                          ImageOps::Composition::SourceOver, clip);
}

QImage CameraStream::createTestPattern() const
{
    return createTestPattern(activeSize());
}

// The picture shown while there is no camera frame and no desk surface. If it cannot be allocated,
// a null image goes back and composeFrame() returns nothing.
QImage CameraStream::createTestPattern(QSize size)
{
    // In memory B, G, R, A: #1E293B with a #06D0D0 band of 320 × 120 in the middle.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.fill(QColor(0x1e, 0x29, 0x3b));
    // At 1920x1080 the band starts at row 480 and column 800 and ends before row 600 and column
    // 1120.
    const int top = (size.height() - 120) / 2;
    const int left = (size.width() - 320) / 2;
    // The limits matter for pictures smaller than the band: at 100 rows top is -10, and the loop
    // covers rows 0 to 99 without leaving the image.
    for (int row = std::max(0, top); row < std::min(size.height(), top + 120); ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int col = std::max(0, left); col < std::min(size.width(), left + 320); ++col)
            line[col] = qRgb(0x06, 0xd0, 0xd0);
    }
    return image;
}
