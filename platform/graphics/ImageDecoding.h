#pragma once

#include <QByteArray>
#include <QImage>
#include <QStringView>
#include <optional>

namespace platform {

// Standard base64 (RFC 4648 alphabet, '=' padding, length a multiple of 4) with no tolerance:
// whitespace, line breaks or any other character fail. Input longer than maxEncodedLength fails.
std::optional<QByteArray> decodeBase64Strict(QStringView text, qsizetype maxEncodedLength = 32 * 1024 * 1024);

struct ImageDecodeLimits
{
    qsizetype maxBytes = 24 * 1024 * 1024;
    qint64 maxPixels = 4096LL * 4096LL;
};

// Decodes the first image of an encoded file (PNG, JPEG, ... whatever Qt's image plugins read)
// into a bitmap. Its header size is checked before any pixel memory is allocated; oversized,
// truncated or unknown data gives none.
std::optional<QImage> decodeImageBounded(const QByteArray& bytes, const ImageDecodeLimits& limits = {});

} // namespace platform
