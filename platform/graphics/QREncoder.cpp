/*
 * Encodes bytes as a QR code with libqrencode and paints the result as a bitmap. encodeQRCode
 * copies the library's symbol into a QRMatrix that owns its data, and qrCodeImage needs nothing
 * but that matrix, so one matrix can be drawn at several scales.
 */
#include "graphics/QREncoder.h"

#include "graphics/Bitmap.h"

#include <qrencode.h>

namespace platform {

std::optional<QRMatrix> encodeQRCode(const QByteArray& data, QRCorrectionLevel level)
{
    if (data.isEmpty() || data.size() > 8192)
        return std::nullopt;
    QRecLevel qrLevel = QR_ECLEVEL_M;
    switch (level) {
    case QRCorrectionLevel::L:
        qrLevel = QR_ECLEVEL_L;
        break;
    case QRCorrectionLevel::M:
        qrLevel = QR_ECLEVEL_M;
        break;
    case QRCorrectionLevel::Q:
        qrLevel = QR_ECLEVEL_Q;
        break;
    case QRCorrectionLevel::H:
        qrLevel = QR_ECLEVEL_H;
        break;
    }
    // Version 0 lets the library pick the size. It returns null when the data does not fit, which
    // becomes an empty result.
    QRcode* code = QRcode_encodeData(int(data.size()),
                                     reinterpret_cast<const unsigned char*>(data.constData()), 0, qrLevel);
    if (!code)
        return std::nullopt;
    QRMatrix matrix;
    matrix.size = code->width;
    matrix.modules.resize(size_t(code->width) * size_t(code->width));
    // The lowest bit of each byte holds the module's colour; the others are masked off.
    for (size_t i = 0; i < matrix.modules.size(); ++i)
        matrix.modules[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return matrix;
}

QImage qrCodeImage(const QRMatrix& matrix, int scale, int quietZone)
{
    if (matrix.size <= 0 || scale <= 0 || quietZone < 0 || scale > 64 || quietZone > 16)
        return {};
    // 21 modules with a quiet zone of 4 at scale 8 give (21 + 8) * 8 = 232 pixels.
    const int side = (matrix.size + 2 * quietZone) * scale;
    QImage image = makeBitmap(QSize(side, side));
    if (image.isNull())
        return image;
    // White covers the quiet zone and the light modules, so the loops paint dark ones alone.
    image.fill(Qt::white);
    const QRgb dark = qRgb(0, 0, 0);
    for (int y = 0; y < matrix.size; ++y) {
        for (int x = 0; x < matrix.size; ++x) {
            if (!matrix.dark(x, y))
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                auto* row = reinterpret_cast<QRgb*>(image.scanLine((y + quietZone) * scale + dy));
                std::fill_n(row + (x + quietZone) * scale, scale, dark);
            }
        }
    }
    return image;
}

} // namespace platform
