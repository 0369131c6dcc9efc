#pragma once

#include "CameraFormat.h"

#include <QString>
#include <vector>

class QVideoSink;

namespace platform {

// A camera as a capture session drives it: a QtMultimedia camera, or what tests and benchmarks
// stand in for one on machines without a camera (frames of a real camera's shape).
class VideoCamera
{
public:
    virtual ~VideoCamera() = default;
    // Empty while the camera is usable.
    virtual QString errorText() const = 0;
    virtual std::vector<CameraFormat> formats() const = 0;
    // Captures with formats()[index] from now on.
    virtual void setFormat(std::size_t index) = 0;
    // Frames go to sink (QVideoSink::setVideoFrame, on any thread) while the camera runs; the sink
    // outlives the camera.
    virtual void setVideoSink(QVideoSink* sink) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

} // namespace platform
