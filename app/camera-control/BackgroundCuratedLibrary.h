#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QSizeF>
#include <QString>
#include <optional>

// A built-in gradient background: `top` at the top edge blending into `bottom`.
struct CuratedBackground
{
    QString name; // identifier and title
    QColor top;
    QColor bottom;

    bool operator==(const CuratedBackground& other) const
    {
        return name == other.name && top == other.top && bottom == other.bottom;
    }
};

// The six gradient backgrounds, and the background pictures shipped with the application.
class BackgroundCuratedLibrary
{
public:
    static const QList<CuratedBackground>& all();

    // The gradient rendered as JPEG (quality 85) of that many pixels; none for a size that is
    // empty, not finite or larger than 16384 on a side.
    static std::optional<QByteArray> jpegBytes(const CuratedBackground& background, const QSizeF& size);

    // The shipped background pictures (<share>/backgrounds/*.jpg), by file name; the settings
    // window imports one with BackgroundImageStore::importFromURL.
    static QStringList pictureFiles();
    static QString picturesDirectory();
};
