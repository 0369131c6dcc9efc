#include "CameraFormat.h"

#include <algorithm>
#include <tuple>

namespace platform {

int conversionCost(QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_BGRA8888:
    case F::Format_BGRA8888_Premultiplied:
    case F::Format_BGRX8888:
        return 0; // already 32BGRA in memory
    case F::Format_ARGB8888:
    case F::Format_ARGB8888_Premultiplied:
    case F::Format_XRGB8888:
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return 1; // bytes swapped
    case F::Format_YUYV:
    case F::Format_UYVY:
        return 2; // packed 4:2:2, one pass
    case F::Format_NV12:
    case F::Format_NV21:
    case F::Format_YUV420P:
    case F::Format_YUV422P:
    case F::Format_YV12:
    case F::Format_IMC1:
    case F::Format_IMC2:
    case F::Format_IMC3:
    case F::Format_IMC4:
    case F::Format_AYUV:
    case F::Format_AYUV_Premultiplied:
    case F::Format_P010:
    case F::Format_P016:
    case F::Format_YUV420P10:
        return 3; // planes read apart
    case F::Format_Jpeg:
        return 4; // decoded first
    case F::Format_Y8:
    case F::Format_Y16:
        return 5; // grey only
    case F::Format_Invalid:
    case F::Format_SamplerExternalOES:
    case F::Format_SamplerRect:
        break; // textures or nothing: no pixels to read
    }
    return -1;
}

std::optional<std::size_t> chooseCameraFormat(const std::vector<CameraFormat>& formats, QSize outputSize,
                                              double frameRate)
{
    if (outputSize.isEmpty())
        return std::nullopt;
    // Cameras report 30 fps as 29.97 and the like.
    const double reachable = frameRate * 0.98;
    // Smaller is better, compared in order.
    auto rank = [&](const CameraFormat& f) {
        const bool reaches = f.maxFrameRate >= reachable;
        // The scale that makes the picture cover the output; above 1 it is enlarged (soft).
        const double scale = std::max(double(outputSize.width()) / f.resolution.width(),
                                      double(outputSize.height()) / f.resolution.height());
        const bool enlarged = scale > 1;
        const double scaling = enlarged ? scale : 1 / scale;
        const qint64 pixels = qint64(f.resolution.width()) * f.resolution.height();
        const double rate = reaches ? double(f.maxFrameRate) : -double(f.maxFrameRate);
        return std::make_tuple(!reaches, enlarged, scaling, conversionCost(f.pixelFormat), pixels, rate);
    };
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const CameraFormat& f = formats[i];
        if (f.resolution.isEmpty() || conversionCost(f.pixelFormat) < 0)
            continue;
        if (!best || rank(f) < rank(formats[*best]))
            best = i;
    }
    return best;
}

} // namespace platform
