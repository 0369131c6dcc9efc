/*
 * Supplies ready-made backgrounds from two independent sources. The gradients are a fixed table of
 * colour pairs, painted into a bitmap and encoded as JPEG in memory on request, with no caching.
 * The pictures are files listed from the share folder and returned as paths without being opened.
 */
#include "BackgroundCuratedLibrary.h"

#include "BackgroundImageStore.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <cmath>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("BackgroundCuratedLibrary"));
    return log;
}

constexpr double maxSide = 16384;

std::optional<int> pixelCount(double value)
{
    if (!std::isfinite(value) || value >= maxSide + 1 || value < 1)
        return std::nullopt;
    return int(std::trunc(value));
}

} // namespace

const QList<CuratedBackground>& BackgroundCuratedLibrary::all()
{
    // Built on the first call and kept until exit, so the returned reference stays valid. Each row
    // gives the name, then the top colour, then the bottom one; swapping the two turns the
    // gradient upside down.
    static const QList<CuratedBackground> backgrounds{
        {QStringLiteral("Cream"), QColor::fromRgbF(0.97f, 0.93f, 0.85f), QColor::fromRgbF(0.85f, 0.78f, 0.66f)},
        {QStringLiteral("Sky"), QColor::fromRgbF(0.55f, 0.78f, 0.95f), QColor::fromRgbF(0.20f, 0.45f, 0.75f)},
        {QStringLiteral("Forest"), QColor::fromRgbF(0.32f, 0.62f, 0.50f), QColor::fromRgbF(0.10f, 0.30f, 0.28f)},
        {QStringLiteral("Sunset"), QColor::fromRgbF(0.99f, 0.70f, 0.45f), QColor::fromRgbF(0.75f, 0.25f, 0.35f)},
        {QStringLiteral("Plum"), QColor::fromRgbF(0.58f, 0.38f, 0.70f), QColor::fromRgbF(0.25f, 0.12f, 0.38f)},
        {QStringLiteral("Charcoal"), QColor::fromRgbF(0.30f, 0.32f, 0.36f), QColor::fromRgbF(0.08f, 0.09f, 0.12f)},
    };
    return backgrounds;
}

std::optional<QByteArray> BackgroundCuratedLibrary::jpegBytes(const CuratedBackground& background, const QSizeF& size)
{
    const std::optional<int> width = pixelCount(size.width());
    const std::optional<int> height = pixelCount(size.height());
    if (!width || !height)
        return std::nullopt;
    QImage bitmap(*width, *height, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull())
        return std::nullopt;
    {
        // The inner scope ends the painter before the bitmap is encoded, so all drawing is
        // finished by then.
        QPainter painter(&bitmap);
        if (!painter.isActive())
            return std::nullopt;
        // Image rows run top-down: the gradient starts at the bottom edge and ends at the top.
        QLinearGradient gradient(0, *height, 0, 0);
        // For a height of 1080 the axis runs from y=1080 to y=0, so position 0 is the bottom edge
        // and position 1 the top.
        gradient.setColorAt(0, background.bottom);
        gradient.setColorAt(1, background.top);
        painter.fillRect(QRect(0, 0, *width, *height), gradient);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Shares the quality setting with imported pictures, so changing it there affects both.
    writer.setQuality(BackgroundImageStore::jpegQuality);
    if (!writer.write(bitmap) || jpeg.isEmpty()) {
        logger().error(QStringLiteral("jpegBytes: JPEG encoding failed for %1").arg(background.name));
        return std::nullopt;
    }
    return jpeg;
}

QString BackgroundCuratedLibrary::picturesDirectory()
{
    return platform::paths::shareDirectory() + QStringLiteral("/backgrounds");
}

QStringList BackgroundCuratedLibrary::pictureFiles()
{
    const QDir dir(picturesDirectory());
    QStringList files;
    for (const QString& name : dir.entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name))
        files << dir.filePath(name);
    return files;
}
