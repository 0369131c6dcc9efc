#include "CameraCaptureSession.h"

#include "SyntheticCamera.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>
#include <cmath>
#include <mutex>

namespace platform {

namespace {

const Logger& logger()
{
    static const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("CameraCaptureSession"));
    return log;
}

// Guards the pointer only. Readers take their own shared_ptr copy, so a set that is replaced while
// in use lives on until they let go of it.
std::mutex standInMutex;
std::shared_ptr<const VideoCameraStandIn> standInCameras;

// A QtMultimedia camera. Its objects live on the main thread.
class QtVideoCamera final : public VideoCamera
{
public:
    explicit QtVideoCamera(const QCameraDevice& device)
    {
        // The block captures locals by reference, so it has to finish before sync() returns. The
        // same holds for the other blocks here.
        MainQueue::sync([&] {
            m_camera = std::make_unique<QCamera>(device);
            m_session = std::make_unique<QMediaCaptureSession>();
            m_session->setCamera(m_camera.get());
        });
        m_formats = device.videoFormats();
    }
    ~QtVideoCamera() override
    {
        MainQueue::sync([&] {
            // The session refers to the camera, so it goes first, in the reverse of the order they
            // were made.
            m_session.reset();
            m_camera.reset();
        });
    }
    QString errorText() const override { return m_camera ? m_camera->errorString() : QString(); }
    std::vector<CameraFormat> formats() const override
    {
        std::vector<CameraFormat> list;
        // Keeps the order of m_formats, so an index chosen from this list can be handed to
        // setFormat() unchanged.
        for (const QCameraFormat& f : m_formats)
            list.push_back({f.pixelFormat(), f.resolution(), f.minFrameRate(), f.maxFrameRate()});
        return list;
    }
    void setFormat(std::size_t index) override
    {
        // An index past the end is ignored and the camera keeps the format it has.
        if (index < std::size_t(m_formats.size()))
            MainQueue::sync([&] { m_camera->setCameraFormat(m_formats[qsizetype(index)]); });
    }
    void setVideoSink(QVideoSink* sink) override
    {
        MainQueue::sync([&] { m_session->setVideoSink(sink); });
    }
    void start() override
    {
        MainQueue::sync([&] { m_camera->start(); });
    }
    void stop() override
    {
        MainQueue::sync([&] { m_camera->stop(); });
    }

private:
    std::unique_ptr<QCamera> m_camera;
    std::unique_ptr<QMediaCaptureSession> m_session;
    QList<QCameraFormat> m_formats;
};

// Qt's RGB32 is 0xffRRGGBB, the bytes of opaque premultiplied 32BGRA: such a picture is taken
// as it is (read-only, kept alive by the result) instead of converted in another pass.
QImage asPremultiplied(const QImage& image)
{
    if (image.format() == QImage::Format_ARGB32_Premultiplied)
        return image;
    if (image.format() != QImage::Format_RGB32)
        return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The heap copy shares the pixels and keeps them alive. The returned image only points at
    // them, and its cleanup function deletes owner when the last image using them is gone.
    // constBits() matters here: bits() would detach and copy the whole picture.
    auto* owner = new QImage(image);
    return QImage(
        owner->constBits(), owner->width(), owner->height(), owner->bytesPerLine(),
        QImage::Format_ARGB32_Premultiplied, [](void* p) { delete static_cast<QImage*>(p); }, owner);
}

QString describe(const CameraFormat& f)
{
    return QStringLiteral("%1x%2 pixel format %3 at %4 fps")
        .arg(f.resolution.width())
        .arg(f.resolution.height())
        .arg(QVideoFrameFormat::pixelFormatToString(f.pixelFormat))
        .arg(double(f.maxFrameRate), 0, 'f', 2);
}

// Turns the camera's frames into 32BGRA pictures of the output size, on the thread that delivers
// them.
class QtCameraSession final : public CameraCaptureSession
{
public:
    QtCameraSession(std::unique_ptr<VideoCamera> camera, QSize size, double frameRate, FrameHandler handler)
        : m_size(size), m_handler(std::move(handler)), m_camera(std::move(camera))
    {
        const std::vector<CameraFormat> formats = m_camera->formats();
        // When no format is usable the camera stays on the one it already has, and the session is
        // still built.
        if (const auto chosen = chooseCameraFormat(formats, size, frameRate)) {
            m_camera->setFormat(*chosen);
            logger().notice(QStringLiteral("camera format %1 for %2x%3")
                                .arg(describe(formats[*chosen]))
                                .arg(size.width())
                                .arg(size.height()));
        }
        MainQueue::sync([&] {
            m_sink = std::make_unique<QVideoSink>();
            // The sink belongs to the main thread, so a queued connection would move the
            // conversion there. The direct one runs deliver() on the thread that emits the signal.
            // As the sink is also the context object, the connection ends with it.
            QObject::connect(
                m_sink.get(), &QVideoSink::videoFrameChanged, m_sink.get(),
                [this](const QVideoFrame& frame) { deliver(frame); }, Qt::DirectConnection);
        });
        m_camera->setVideoSink(m_sink.get());
    }
    ~QtCameraSession() override
    {
        // The order counts. The camera holds a bare pointer to the sink, so it is stopped and
        // destroyed while the sink still exists. The sink goes before the remaining members
        // because its connection calls deliver(), which uses m_handler and m_size.
        stopRunning();
        m_camera.reset();
        MainQueue::sync([&] { m_sink.reset(); });
    }
    QString errorText() const { return m_camera->errorText(); }
    void startRunning() override { m_camera->start(); }
    void stopRunning() override
    {
        if (m_camera)
            m_camera->stop();
    }

private:
    void deliver(const QVideoFrame& frame)
    {
        // A frame that cannot be turned into an image is dropped here, so the handler is not
        // called for it.
        QImage image = frame.toImage();
        if (image.isNull())
            return;
        if (image.size() != m_size)
            image = aspectFill(image);
        m_handler(asPremultiplied(image));
    }

    // Only the part that stays is scaled (or copied, when the sizes already agree).
    QImage aspectFill(const QImage& image) const
    {
        const QRect source = aspectFillSource(image.size(), m_size);
        // A 32-bit picture is cropped without copying: the pointer starts at the first kept pixel,
        // four bytes for each one skipped, and the old bytesPerLine still leads from row to row.
        // Other depths are cropped by copying.
        QImage part = image.depth() == 32
                          ? QImage(image.constScanLine(source.top()) + source.left() * 4, source.width(),
                                   source.height(), image.bytesPerLine(), image.format())
                          : image.copy(source);
        // part may only borrow the pixels of image, which deliver() overwrites with this result. A
        // deep copy is therefore needed, as scaled() to the same size would return an image that
        // still borrows them.
        if (part.size() == m_size)
            return part.copy();
        return part.scaled(m_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    QSize m_size;
    FrameHandler m_handler;
    std::unique_ptr<VideoCamera> m_camera;
    std::unique_ptr<QVideoSink> m_sink;
};

} // namespace

QRect aspectFillSource(QSize picture, QSize size)
{
    // With an empty size on either side there is no ratio to work out, so the whole picture is
    // returned.
    if (picture.isEmpty() || size.isEmpty())
        return QRect(QPoint(0, 0), picture);
    // The larger ratio is the one that leaves no gap. For a 1280x720 picture and a 640x640 output
    // the ratios are 0.5 and 0.889; dividing 640 by 0.889 gives a 720x720 part, placed at x =
    // (1280 - 720) / 2 = 280 and y = 0.
    const double scale =
        std::max(double(size.width()) / picture.width(), double(size.height()) / picture.height());
    // Rounding could give 0 for extreme shapes: a 100x10 picture for a 1x1000 output has scale
    // 100, and 1 / 100 rounds to 0. The clamp keeps at least one pixel and never more than the
    // picture has.
    const int width = std::clamp(int(std::lround(size.width() / scale)), 1, picture.width());
    const int height = std::clamp(int(std::lround(size.height() / scale)), 1, picture.height());
    return QRect((picture.width() - width) / 2, (picture.height() - height) / 2, width, height);
}

void setVideoCameraStandIn(std::shared_ptr<const VideoCameraStandIn> cameras)
{
    std::lock_guard lock(standInMutex);
    standInCameras = std::move(cameras);
}

std::shared_ptr<const VideoCameraStandIn> videoCameraStandIn()
{
    std::lock_guard lock(standInMutex);
    return standInCameras;
}

CameraSourceKind selectedCameraSource()
{
    // Read anew on each call. The match is exact, so a value in other letter case or with a typing
    // error falls through to System.
    const QByteArray value = qgetenv("KESTRELON_CAMERA_SOURCE");
    if (value == "synthetic")
        return CameraSourceKind::Synthetic;
    if (value == "bars")
        return CameraSourceKind::Bars;
    if (value == "none")
        return CameraSourceKind::None;
    return CameraSourceKind::System;
}

std::vector<CameraDeviceDescription> videoCaptureDevices()
{
    if (const auto cameras = videoCameraStandIn())
        return cameras->devices;
    std::vector<CameraDeviceDescription> devices;
    switch (selectedCameraSource()) {
    case CameraSourceKind::None:
        break;
    case CameraSourceKind::Synthetic:
        devices.push_back({QStringLiteral("synthetic"), SyntheticCamera::kDeviceName});
        break;
    case CameraSourceKind::Bars:
        devices.push_back({QStringLiteral("bars"), SyntheticCamera::kBarsDeviceName});
        break;
    case CameraSourceKind::System:
        MainQueue::sync([&] {
            for (const QCameraDevice& d : QMediaDevices::videoInputs())
                devices.push_back({QString::fromUtf8(d.id()), d.description()});
        });
        break;
    }
    return devices;
}

std::unique_ptr<CameraCaptureSession> CameraCaptureSession::open(const CameraDeviceDescription& device,
                                                                 QSize outputSize, double frameRate,
                                                                 FrameHandler handler, QString* error)
{
    if (const auto cameras = videoCameraStandIn()) {
        // An empty open function is treated like one that returns no camera: both end in the error
        // below.
        auto camera = cameras->open ? cameras->open(device) : nullptr;
        if (!camera) {
            if (error)
                *error = QStringLiteral("the camera \"%1\" is gone").arg(device.localizedName);
            return nullptr;
        }
        return open(std::move(camera), outputSize, frameRate, std::move(handler), error);
    }
    // The id alone is not enough. The matching source must still be selected, otherwise the id is
    // looked up among the system's cameras like any other.
    if (device.id == QLatin1String("synthetic") && selectedCameraSource() == CameraSourceKind::Synthetic)
        return std::make_unique<SyntheticCamera>(outputSize, std::move(handler));
    if (device.id == QLatin1String("bars") && selectedCameraSource() == CameraSourceKind::Bars)
        return std::make_unique<SyntheticCamera>(outputSize, std::move(handler),
                                                 SyntheticCamera::Picture::colourBars);
    // Starts out null and stays so when no id matches, for instance when the camera was unplugged
    // after it was listed.
    QCameraDevice found;
    MainQueue::sync([&] {
        for (const QCameraDevice& d : QMediaDevices::videoInputs()) {
            // The id is decoded just as in videoCaptureDevices(), so the strings compare equal for
            // the same device.
            if (QString::fromUtf8(d.id()) == device.id)
                found = d;
        }
    });
    if (found.isNull()) {
        if (error)
            *error = QStringLiteral("the camera \"%1\" is gone").arg(device.localizedName);
        return nullptr;
    }
    return open(std::make_unique<QtVideoCamera>(found), outputSize, frameRate, std::move(handler), error);
}

std::unique_ptr<CameraCaptureSession> CameraCaptureSession::open(std::unique_ptr<VideoCamera> camera,
                                                                 QSize outputSize, double frameRate,
                                                                 FrameHandler handler, QString* error)
{
    // The one failure that leaves the error text untouched.
    if (!camera)
        return nullptr;
    if (const QString text = camera->errorText(); !text.isEmpty()) {
        if (error)
            *error = text;
        return nullptr;
    }
    auto session =
        std::make_unique<QtCameraSession>(std::move(camera), outputSize, frameRate, std::move(handler));
    // Asked again because building the session sets the format and the sink, which may bring up an
    // error of its own. Returning null destroys the session, which stops the camera and releases
    // it.
    if (const QString text = session->errorText(); !text.isEmpty()) {
        if (error)
            *error = text;
        return nullptr;
    }
    return session;
}

} // namespace platform
