#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

// Which cameras this process sees, from KESTRELON_CAMERA_SOURCE: unset or "system" = the
// system's cameras through QtMultimedia; "synthetic" = one moving test picture; "none" = no
// camera at all.
enum class CameraSourceKind { System, Synthetic, None };
CameraSourceKind selectedCameraSource();

struct CameraDeviceDescription
{
    QString id;
    QString localizedName;
};

// Video capture devices in the platform's order.
std::vector<CameraDeviceDescription> videoCaptureDevices();

// A running capture of one device delivering 32BGRA frames (Format_ARGB32_Premultiplied) of the
// requested output size. Frames arrive on a capture thread; late frames are simply replaced.
class CameraCaptureSession
{
public:
    using FrameHandler = std::function<void(const QImage& frame)>;
    virtual ~CameraCaptureSession() = default;

    // Null with an error text when the device cannot be opened.
    static std::unique_ptr<CameraCaptureSession> open(const CameraDeviceDescription& device, QSize outputSize,
                                                      FrameHandler handler, QString* error = nullptr);
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
};

} // namespace platform
