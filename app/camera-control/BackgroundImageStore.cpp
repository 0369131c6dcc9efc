/*
 * Keeps the chosen background picture and a short list of recent ones as JPEG bytes in the user
 * defaults. Picked files are decoded, shrunk if needed and re-encoded, while bytes that are
 * already JPEG skip those steps. Both ways end by storing the current picture and then adding it
 * to the recents. Nothing is cached here: each read goes back to the defaults.
 */
#include "BackgroundImageStore.h"

#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <cmath>

// These keys name data already saved on users' machines; renaming one makes the saved pictures
// unreachable.
const QString BackgroundImageStore::customImageDataKey = QStringLiteral("kestrelon.background.customImageData");
const QString BackgroundImageStore::recentImagesDataKey = QStringLiteral("kestrelon.background.recentImagesData");

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("BackgroundImageStore"));
    return log;
}

platform::UserDefaults& defaults()
{
    return platform::UserDefaults::standard();
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

void storeCurrent(const QByteArray& jpeg)
{
    defaults().setValue(BackgroundImageStore::customImageDataKey, jpeg);
}

} // namespace

bool BackgroundImageStore::hasCustomImage()
{
    return customImage().has_value();
}

// An empty stored value counts as no picture, so hasCustomImage() is true only when there are
// bytes to show.
std::optional<QByteArray> BackgroundImageStore::customImage()
{
    const std::optional<QByteArray> data = defaults().dataForKey(customImageDataKey);
    if (!data || data->isEmpty())
        return std::nullopt;
    return data;
}

// A value of the wrong type yields an empty list, and a single entry that is not a byte array
// discards the whole list. The next import then writes a fresh list holding just the new picture.
QList<QByteArray> BackgroundImageStore::recentJPEGs()
{
    const QVariant value = defaults().object(recentImagesDataKey);
    if (value.typeId() != QMetaType::QVariantList)
        return {};
    QList<QByteArray> recents;
    for (const QVariant& item : value.toList()) {
        if (item.typeId() != QMetaType::QByteArray)
            return {};
        recents.append(item.toByteArray());
    }
    return recents;
}

// Stores the bytes exactly as given, without decoding or scaling, so the caller must pass a
// finished JPEG of suitable size. Empty data is refused and leaves the stored picture alone.
bool BackgroundImageStore::importJPEGBytes(const QByteArray& data, const QString& source)
{
    if (data.isEmpty())
        return false;
    storeCurrent(data);
    pushToRecents(data);
    logger().notice(QStringLiteral("importJPEGBytes: imported %1 bytes from %2").arg(data.size()).arg(source));
    return true;
}

// Blocks in the dialog's own event loop until the user decides. False covers both a cancelled
// dialog and a failed import.
bool BackgroundImageStore::pickAndImport(QWidget* parentWindow)
{
    QFileDialog dialog(parentWindow);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowTitle(
        QStringLiteral("Pick a background image for your video. It'll be downscaled to fit your camera output."));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Use Image"));
    // The first filter is built from the formats the installed Qt image plugins can read, so it
    // varies with the installation; the filters after it are fixed.
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    dialog.setNameFilters({QStringLiteral("Images (%1)").arg(patterns.join(u' ')),
                           QStringLiteral("JPEG (*.jpg *.jpeg)"), QStringLiteral("PNG (*.png)"),
                           QStringLiteral("HEIC (*.heic)"), QStringLiteral("HEIF (*.heif)"),
                           QStringLiteral("TIFF (*.tif *.tiff)")});
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QList<QUrl> chosen = dialog.selectedUrls();
    if (chosen.isEmpty())
        return false;
    return importFromURL(chosen.first());
}

bool BackgroundImageStore::importFromURL(const QUrl& url)
{
    // A URL that is not a local file gives an empty path. Its name is then taken from the URL for
    // the log only, the image stays null and the import fails below.
    const QString path = url.toLocalFile();
    const QString name = QFileInfo(path.isEmpty() ? url.path() : path).fileName();
    QImage image;
    if (!path.isEmpty()) {
        QImageReader reader(path);
        reader.setAutoTransform(true); // camera pictures carry their rotation as metadata
        image = reader.read();
    }
    if (image.isNull()) {
        logger().error(QStringLiteral("importFromURL: failed to decode %1 as an image").arg(name));
        return false;
    }
    // Encoding finishes before anything is stored, so a failure keeps the previous picture and
    // recents.
    const std::optional<QByteArray> jpeg = downscaledJPEG(image);
    if (!jpeg) {
        logger().error(QStringLiteral("importFromURL: JPEG encode failed for %1").arg(name));
        return false;
    }
    storeCurrent(*jpeg);
    pushToRecents(*jpeg);
    logger().notice(QStringLiteral("importFromURL: imported %1, %2 bytes JPEG").arg(name).arg(jpeg->size()));
    return true;
}

// Shrinks so that the longer side is at most maxLongSide, keeping the proportions, and returns
// nothing if any step fails. An image twice as long as the limit gets scale 0.5, so both sides are
// halved.
std::optional<QByteArray> BackgroundImageStore::downscaledJPEG(const QImage& image)
{
    const int w = image.width();
    const int h = image.height();
    if (w <= 0 || h <= 0)
        return std::nullopt;
    const int longSide = std::max(w, h);
    // Smaller images keep scale 1.0 and are never enlarged, though they are still redrawn and
    // re-encoded.
    const double scale = longSide > maxLongSide ? double(maxLongSide) / longSide : 1.0;
    const int pixelWidth = int(std::floor(w * scale));
    const int pixelHeight = int(std::floor(h * scale));
    // Rounding down can wipe out the short side of a very thin image: a height of 1 at scale 0.5
    // becomes 0, which is refused.
    if (pixelWidth <= 0 || pixelHeight <= 0)
        return std::nullopt;

    QImage bitmap(pixelWidth, pixelHeight, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull())
        return std::nullopt;
    // A new QImage holds uninitialised pixels, and drawing with SourceOver would blend translucent
    // parts of the picture with them.
    bitmap.fill(Qt::transparent);
    {
        QPainter painter(&bitmap);
        if (!painter.isActive())
            return std::nullopt;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(QRectF(0, 0, pixelWidth, pixelHeight), image);
    }

    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality);
    if (!writer.write(bitmap) || jpeg.isEmpty())
        return std::nullopt;
    return jpeg;
}

// Puts the new picture first and drops an older identical copy, so importing B again with A, B, C
// stored gives B, A, C. Only byte-for-byte equality counts as identical.
void BackgroundImageStore::pushToRecents(const QByteArray& data)
{
    const QList<QByteArray> current = recentJPEGs();
    const QByteArray digest = sha256(data);
    QVariantList updated{data};
    for (const QByteArray& entry : current) {
        // Hash an old entry only when the sizes already agree.
        if (entry.size() == data.size() && sha256(entry) == digest)
            continue;
        // The count includes the new picture, so when the list is full the oldest entries fall off
        // the end.
        if (updated.size() == maxRecents)
            break;
        updated.append(entry);
    }
    defaults().setValue(recentImagesDataKey, updated);
}
