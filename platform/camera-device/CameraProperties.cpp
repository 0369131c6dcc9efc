/*
 * Converts camera properties and stream formats to and from JSON. A property value becomes an
 * object with a "data" key for bytes in base64, a "number" key for a double, or no key for no
 * value. The map functions apply the value functions to each entry, and decoding checks types and
 * sizes and reports the first problem through error, which must not be null.
 */
#include "CameraProperties.h"

#include <QJsonValue>

namespace platform {

QString PropertyAddress::name() const
{
    // The element is padded to four decimal digits but not cut: 12 gives 0012 and 12345 stays
    // 12345.
    return QStringLiteral("4cc_%1_%2_%3").arg(selector, scope).arg(element, 4, 10, QLatin1Char('0'));
}

QJsonObject StreamFormat::toJson() const
{
    // A double holds every quint32 exactly, while an int could not hold codes above 2^31 - 1.
    return {{QStringLiteral("pixel_format"), double(pixelFormat)},
            {QStringLiteral("width"), width},
            {QStringLiteral("height"), height},
            {QStringLiteral("frame_duration_value"), frameDurationValue},
            {QStringLiteral("frame_duration_timescale"), frameDurationTimescale}};
}

// Missing or mistyped fields become 0, not the defaults of the struct, so an empty object gives a
// timescale of 0 rather than 30.
StreamFormat StreamFormat::fromJson(const QJsonObject& json)
{
    StreamFormat f;
    f.pixelFormat = quint32(json.value(QStringLiteral("pixel_format")).toDouble());
    f.width = json.value(QStringLiteral("width")).toInt();
    f.height = json.value(QStringLiteral("height")).toInt();
    f.frameDurationValue = json.value(QStringLiteral("frame_duration_value")).toInt();
    f.frameDurationTimescale = json.value(QStringLiteral("frame_duration_timescale")).toInt();
    return f;
}

QJsonObject encodePropertyValue(const PropertyValue& value)
{
    if (const auto* data = std::get_if<QByteArray>(&value))
        return {{QStringLiteral("data"), QString::fromLatin1(data->toBase64())}};
    if (const auto* number = std::get_if<double>(&value))
        return {{QStringLiteral("number"), *number}};
    return {};
}

// If both keys are present, "data" wins. An object with neither key succeeds and gives the empty
// value, which is what encodePropertyValue() writes for it.
bool decodePropertyValue(const QJsonValue& json, PropertyValue* value, QString* error)
{
    if (!json.isObject()) {
        *error = QStringLiteral("property value is not an object");
        return false;
    }
    const QJsonObject obj = json.toObject();
    if (obj.contains(QStringLiteral("data"))) {
        // The limit of 4194304 bytes encodes to 5592408 characters, exactly what this formula
        // gives.
        const QJsonValue data = obj.value(QStringLiteral("data"));
        // Base64 grows by a third; refuse before decoding.
        if (!data.isString() || data.toString().size() > kMaximumPropertyData / 3 * 4 + 4) {
            *error = data.isString()
                         ? QStringLiteral("property data larger than %1 bytes").arg(kMaximumPropertyData)
                         : QStringLiteral("property data is not a string");
            return false;
        }
        auto decoded = QByteArray::fromBase64Encoding(data.toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            *error = QStringLiteral("property data is not base64");
            return false;
        }
        // Still needed after the length check: 5592408 characters can decode to 4194306 bytes, two
        // over the limit.
        if (decoded.decoded.size() > kMaximumPropertyData) {
            *error = QStringLiteral("property data larger than %1 bytes").arg(kMaximumPropertyData);
            return false;
        }
        *value = decoded.decoded;
        return true;
    }
    if (obj.contains(QStringLiteral("number"))) {
        if (!obj.value(QStringLiteral("number")).isDouble()) {
            *error = QStringLiteral("property number is not a number");
            return false;
        }
        *value = obj.value(QStringLiteral("number")).toDouble();
        return true;
    }
    *value = std::monostate{};
    return true;
}

QJsonObject encodePropertyMap(const PropertyMap& map)
{
    QJsonObject obj;
    for (const auto& [name, value] : map)
        obj.insert(name, encodePropertyValue(value));
    return obj;
}

// Entries are added to map as they are decoded, so after a failure it keeps those before the bad
// one. A name already in map keeps its old value, since emplace does not replace. The failing name
// is put before the error, as in "4cc_vwcf_glob_0000: property data is not base64".
bool decodePropertyMap(const QJsonValue& json, PropertyMap* map, QString* error)
{
    if (!json.isObject()) {
        *error = QStringLiteral("properties are not an object");
        return false;
    }
    const QJsonObject obj = json.toObject();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        PropertyValue value;
        if (!decodePropertyValue(it.value(), &value, error)) {
            *error = it.key() + QStringLiteral(": ") + *error;
            return false;
        }
        map->emplace(it.key(), std::move(value));
    }
    return true;
}

} // namespace platform
