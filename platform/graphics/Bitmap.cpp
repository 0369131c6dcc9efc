/*
 * Creates or wraps images in the shared pixel format and gives them the shared resolution.
 */
#include "graphics/Bitmap.h"

namespace platform {

namespace {
constexpr int kDotsPerMeter72 = 2835; // 72 / 0.0254
}

void setBitmapResolution(QImage& image)
{
    image.setDotsPerMeterX(kDotsPerMeter72);
    image.setDotsPerMeterY(kDotsPerMeter72);
}

QImage makeBitmap(QSize size)
{
    QImage image(size, kBitmapFormat);
    // QImage is null for an empty size or a failed allocation; callers get that null image back.
    if (image.isNull())
        return image;
    image.fill(Qt::transparent);
    setBitmapResolution(image);
    return image;
}

QImage wrapBitmap(uchar* data, int width, int height, qsizetype bytesPerRow)
{
    QImage image(data, width, height, bytesPerRow, kBitmapFormat);
    setBitmapResolution(image);
    return image;
}

} // namespace platform
