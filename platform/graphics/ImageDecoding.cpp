/*
 * Decodes base64 text and encoded images under size limits, giving nothing rather than a partial
 * result. The two functions do not depend on each other, and each tests the size of its input
 * before converting or decoding it. A decoded image comes out in kBitmapFormat with the bitmap
 * resolution set.
 */
#include "graphics/ImageDecoding.h"

#include "graphics/Bitmap.h"

#include <QBuffer>
#include <QImageReader>

namespace platform {

namespace {
bool isBase64Char(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
           c == u'/';
}
} // namespace

std::optional<QByteArray> decodeBase64Strict(QStringView text, qsizetype maxEncodedLength)
{
    const qsizetype n = text.size();
    if (n % 4 != 0 || n > maxEncodedLength)
        return std::nullopt;
    qsizetype padding = 0;
    // Padding is left out of the character check, so "QQ==" tests two characters, while "Q==="
    // fails because its second character is '='.
    if (n >= 1 && text[n - 1] == u'=')
        padding = (n >= 2 && text[n - 2] == u'=') ? 2 : 1;
    for (qsizetype i = 0; i < n - padding; ++i)
        if (!isBase64Char(text[i].unicode()))
            return std::nullopt;
    QByteArray latin = text.toLatin1();
    auto result = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

std::optional<QImage> decodeImageBounded(const QByteArray& bytes, const ImageDecodeLimits& limits)
{
    if (bytes.isEmpty() || bytes.size() > limits.maxBytes)
        return std::nullopt;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    // The product is taken in 64 bits, since two large sides would overflow an int.
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > limits.maxPixels)
        return std::nullopt;
    // A second guard for formats whose header lies about the size.
    reader.setAllocationLimit(int(std::min<qint64>(limits.maxPixels * 4 / (1024 * 1024) + 1, 1 << 20)));
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    // The decoded image is measured again, because the first check saw just the size reported
    // before decoding.
    if (qint64(image.width()) * image.height() > limits.maxPixels)
        return std::nullopt;
    image = image.convertToFormat(kBitmapFormat);
    setBitmapResolution(image);
    return image;
}

} // namespace platform
