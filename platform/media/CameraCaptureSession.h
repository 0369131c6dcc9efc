#pragma once

#include "VideoCamera.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

// Which cameras this process sees, from KESTRELON_CAMERA_SOURCE: unset or "system" = the
// system's cameras through QtMultimedia; "synthetic" = one moving test picture; "bars" = still
// colour bars (to check colours end to end); "none" = no camera at all.
enum class CameraSourceKind { System, Synthetic, Bars, None };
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

    // Null with an error text when the device cannot be opened. The camera captures with its
    // format closest to outputSize and frameRate (chooseCameraFormat); a frame of another shape
    // is scaled to cover the output and its middle kept.
    static std::unique_ptr<CameraCaptureSession> open(const CameraDeviceDescription& device, QSize outputSize,
                                                      double frameRate, FrameHandler handler,
                                                      QString* error = nullptr);
    // The same over a camera given here.
    static std::unique_ptr<CameraCaptureSession> open(std::unique_ptr<VideoCamera> camera, QSize outputSize,
                                                      double frameRate, FrameHandler handler,
                                                      QString* error = nullptr);
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
};

// The part of a picture that covers size once scaled: all of one axis, the middle of the other.
QRect aspectFillSource(QSize picture, QSize size);

// Cameras that tests and benchmarks put in place of the system's: while set, videoCaptureDevices()
// lists these devices and open() drives the camera made for one through the system path.
struct VideoCameraStandIn
{
    std::vector<CameraDeviceDescription> devices;
    std::function<std::unique_ptr<VideoCamera>(const CameraDeviceDescription&)> open;
};
void setVideoCameraStandIn(std::shared_ptr<const VideoCameraStandIn> standIn);
std::shared_ptr<const VideoCameraStandIn> videoCameraStandIn();

} // namespace platform
