#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

class QWidget;

// The camera's background picture (JPEG bytes in the standard user defaults) and the five most
// recently used ones. Nothing here talks to the camera: after an import the caller sets
// BackgroundPreference's mode to image, whose change notification publishes the picture.
class BackgroundImageStore
{
public:
    static constexpr int maxLongSide = 1280;
    static constexpr int jpegQuality = 85;
    static constexpr int maxRecents = 5;

    static bool hasCustomImage();
    static std::optional<QByteArray> customImage();
    static QList<QByteArray> recentJPEGs(); // newest first

    // Stores ready JPEG bytes as they are; empty bytes return false and change nothing.
    // `source` only labels the log line ("curated.<name>", "recent.<index>").
    static bool importJPEGBytes(const QByteArray& data, const QString& source);
    // Shows the file dialog (modal for the whole application) and imports the chosen file.
    static bool pickAndImport(QWidget* parentWindow);
    // Decodes a local image file, downscales it to JPEG and stores it.
    static bool importFromURL(const QUrl& url);
    // At most maxLongSide on the longer side, never enlarged, JPEG at quality 85.
    static std::optional<QByteArray> downscaledJPEG(const QImage& image);
    // Front of the recents; an entry with the same bytes moves rather than repeats.
    static void pushToRecents(const QByteArray& data);

    static const QString customImageDataKey;
    static const QString recentImagesDataKey;
};
