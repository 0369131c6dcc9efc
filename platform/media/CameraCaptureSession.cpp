#include "CameraCaptureSession.h"

#include "SyntheticCamera.h"
#include "core/SerialQueue.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace platform {

namespace {

// QtMultimedia objects live on the main thread; frames are converted where they arrive.
class QtCameraSession final : public CameraCaptureSession
{
public:
    QtCameraSession(const QCameraDevice& device, QSize size, FrameHandler handler)
        : m_size(size), m_handler(std::move(handler))
    {
        MainQueue::sync([&] {
            m_camera = std::make_unique<QCamera>(device);
            m_sink = std::make_unique<QVideoSink>();
            m_session = std::make_unique<QMediaCaptureSession>();
            m_session->setCamera(m_camera.get());
            m_session->setVideoSink(m_sink.get());
            QObject::connect(
                m_sink.get(), &QVideoSink::videoFrameChanged, m_sink.get(),
                [this](const QVideoFrame& frame) { deliver(frame); }, Qt::DirectConnection);
        });
    }
    ~QtCameraSession() override
    {
        stopRunning();
        MainQueue::sync([&] {
            m_session.reset();
            m_sink.reset();
            m_camera.reset();
        });
    }
    QString errorText() const { return m_camera ? m_camera->errorString() : QString(); }
    void startRunning() override
    {
        MainQueue::sync([&] { m_camera->start(); });
    }
    void stopRunning() override
    {
        MainQueue::sync([&] {
            if (m_camera)
                m_camera->stop();
        });
    }

private:
    void deliver(const QVideoFrame& frame)
    {
        QImage image = frame.toImage();
        if (image.isNull())
            return;
        if (image.size() != m_size)
            image = image.scaled(m_size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                        .copy(QRect(QPoint(0, 0), m_size));
        if (image.format() != QImage::Format_ARGB32_Premultiplied)
            image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        m_handler(image);
    }

    QSize m_size;
    FrameHandler m_handler;
    std::unique_ptr<QCamera> m_camera;
    std::unique_ptr<QVideoSink> m_sink;
    std::unique_ptr<QMediaCaptureSession> m_session;
};

} // namespace

CameraSourceKind selectedCameraSource()
{
    const QByteArray value = qgetenv("KESTRELON_CAMERA_SOURCE");
    if (value == "synthetic")
        return CameraSourceKind::Synthetic;
    if (value == "none")
        return CameraSourceKind::None;
    return CameraSourceKind::System;
}

std::vector<CameraDeviceDescription> videoCaptureDevices()
{
    std::vector<CameraDeviceDescription> devices;
    switch (selectedCameraSource()) {
    case CameraSourceKind::None:
        break;
    case CameraSourceKind::Synthetic:
        devices.push_back({QStringLiteral("synthetic"), SyntheticCamera::kDeviceName});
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
                                                                 QSize outputSize, FrameHandler handler,
                                                                 QString* error)
{
    if (device.id == QLatin1String("synthetic") && selectedCameraSource() == CameraSourceKind::Synthetic)
        return std::make_unique<SyntheticCamera>(outputSize, std::move(handler));
    QCameraDevice found;
    MainQueue::sync([&] {
        for (const QCameraDevice& d : QMediaDevices::videoInputs()) {
            if (QString::fromUtf8(d.id()) == device.id)
                found = d;
        }
    });
    if (found.isNull()) {
        if (error)
            *error = QStringLiteral("the camera \"%1\" is gone").arg(device.localizedName);
        return nullptr;
    }
    auto session = std::make_unique<QtCameraSession>(found, outputSize, std::move(handler));
    if (!session->errorText().isEmpty()) {
        if (error)
            *error = session->errorText();
        return nullptr;
    }
    return session;
}

} // namespace platform
