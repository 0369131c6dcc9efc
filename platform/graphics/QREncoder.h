#pragma once

#include <QByteArray>
#include <QImage>
#include <optional>
#include <vector>

namespace platform {

// A QR symbol's modules (true = dark), row by row, without quiet zone.
struct QRMatrix
{
    int size = 0; // modules per side (21 for version 1, +4 per version)
    std::vector<bool> modules;
    bool dark(int x, int y) const { return modules[size_t(y) * size_t(size) + size_t(x)]; }
};

enum class QRCorrectionLevel { L, M, Q, H };

// Encodes bytes (8-bit mode, smallest version that fits) with libqrencode; none when the data
// is empty or too long for a QR code.
std::optional<QRMatrix> encodeQRCode(const QByteArray& data, QRCorrectionLevel level = QRCorrectionLevel::M);

// Renders the matrix as black modules on white, each module scale x scale pixels, surrounded by
// quietZone modules of white. A null image when the result would be unreasonably large.
QImage qrCodeImage(const QRMatrix& matrix, int scale, int quietZone);

} // namespace platform
