#pragma once

#include <QSize>
#include <QVideoFrameFormat>
#include <optional>
#include <vector>

namespace platform {

// One way a camera can capture: pixel format, size and frame-rate range (frames per second).
struct CameraFormat
{
    QVideoFrameFormat::PixelFormat pixelFormat = QVideoFrameFormat::Format_Invalid;
    QSize resolution;
    float minFrameRate = 0;
    float maxFrameRate = 0;
};

// How much work a frame of this pixel format takes to become 32BGRA, from 0 (none) up; -1 when
// frames of it cannot be read at all.
int conversionCost(QVideoFrameFormat::PixelFormat format);

// The format to capture frames of outputSize at frameRate with, as an index into formats, or
// none when no format is usable. Ranked by, in turn: it reaches the frame rate; it is the output
// size, or covers it with the least scaling down (a sharp picture), else the one closest to it
// (scaled up); its pixel format converts cheaply; fewer pixels; the lowest frame rate that still
// reaches the wanted one (no frames to throw away), else the highest. Ties keep the camera's order.
std::optional<std::size_t> chooseCameraFormat(const std::vector<CameraFormat>& formats, QSize outputSize,
                                              double frameRate);

} // namespace platform
