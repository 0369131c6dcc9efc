#pragma once

#include <QImage>
#include <QSize>

namespace platform {

// Bitmaps are QImage in Format_ARGB32_Premultiplied (bytes B, G, R, A in memory, i.e. 32BGRA)
// at 72 dpi, so that a font's point size is its pixel size.
inline constexpr QImage::Format kBitmapFormat = QImage::Format_ARGB32_Premultiplied;

// A new transparent bitmap.
QImage makeBitmap(QSize size);

// Wraps existing 32BGRA pixel memory (a camera frame) without copying. The memory must outlive
// the image and every painter on it.
QImage wrapBitmap(uchar* data, int width, int height, qsizetype bytesPerRow);

// Sets 72 dpi on an image, as every canvas expects.
void setBitmapResolution(QImage& image);

} // namespace platform
