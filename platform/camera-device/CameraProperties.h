#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <map>
#include <variant>
#include <vector>

namespace platform {

// A property value: nothing, a byte string or a number (booleans travel as 0 or 1).
using PropertyValue = std::variant<std::monostate, QByteArray, double>;
using PropertyMap = std::map<QString, PropertyValue>;

// Largest byte string a property write may carry.
constexpr qsizetype kMaximumPropertyData = 4 << 20;

// A custom property by selector, scope and element: "vwcf", "glob", 0 is named
// "4cc_vwcf_glob_0000".
struct PropertyAddress
{
    QString selector;
    QString scope = QStringLiteral("glob");
    quint32 element = 0;

    QString name() const;
};

// Stream properties every stream answers.
inline const QString kStreamActiveFormatIndex = QStringLiteral("stream_active_format_index");
inline const QString kStreamFrameDuration = QStringLiteral("stream_frame_duration"); // seconds

constexpr quint32 kPixelFormat32BGRA = 0x42475241; // 'BGRA'

struct StreamFormat
{
    quint32 pixelFormat = kPixelFormat32BGRA;
    int width = 0;
    int height = 0;
    int frameDurationValue = 1;
    int frameDurationTimescale = 30;

    QJsonObject toJson() const;
    static StreamFormat fromJson(const QJsonObject& json);
};

QJsonObject encodePropertyValue(const PropertyValue& value);
// False when the JSON is not a well-formed value or a byte string exceeds kMaximumPropertyData.
bool decodePropertyValue(const QJsonValue& json, PropertyValue* value, QString* error);
QJsonObject encodePropertyMap(const PropertyMap& map);
bool decodePropertyMap(const QJsonValue& json, PropertyMap* map, QString* error);

} // namespace platform
