/*
 * Darkens a copy of the picture where the mask is low and tints it green where it is high, pixel
 * by pixel.
 */
#include "vision/MaskOverlay.h"

namespace platform {

QImage drawMaskOverlay(const QImage& picture, const QImage& mask)
{
    QImage out = picture.convertToFormat(QImage::Format_RGB32);
    if (mask.size() != out.size() || mask.format() != QImage::Format_Grayscale8)
        return out;
    for (int y = 0; y < out.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        const uchar* m = mask.constScanLine(y);
        for (int x = 0; x < out.width(); ++x) {
            // Mask 0 leaves 30% brightness and no tint; mask 255 keeps full brightness and lifts a
            // green of 0 to 89.
            const float a = m[x] / 255.0f, dim = 0.3f + 0.7f * a;
            const QRgb c = line[x];
            line[x] = qRgb(int(qRed(c) * dim), int(qGreen(c) * dim + (255 - qGreen(c) * dim) * 0.35f * a),
                           int(qBlue(c) * dim));
        }
    }
    return out;
}

} // namespace platform
