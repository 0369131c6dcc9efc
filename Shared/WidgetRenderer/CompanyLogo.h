#pragma once

#include <QImage>
#include <QString>
#include <optional>

// The cached decoder of logo images: base64 text to a bitmap, none when the text is not strict
// base64 or not a readable (and not oversized) image. Decoded logos are kept per exact text in a
// process-wide cache, bounded so that a stream of changing logos cannot grow it without limit:
// at most kLogoImageCacheCapacity entries and kLogoImageCacheBytes of keys and pixels; the least
// recently used entry goes first.
std::optional<QImage> decodeLogoImage(const QString& base64);

inline constexpr int kLogoImageCacheCapacity = 16;
inline constexpr qint64 kLogoImageCacheBytes = 128LL * 1024 * 1024;
