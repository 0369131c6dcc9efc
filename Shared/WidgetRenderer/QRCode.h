#pragma once

#include <QImage>
#include <QString>
#include <optional>

// A QR code of the text's UTF-8 bytes (medium error correction), each module 12 × 12 pixels;
// none when the text is empty or too long for a code.
std::optional<QImage> makeQRCode(const QString& text);
