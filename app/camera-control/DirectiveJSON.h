#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <optional>

// Strict reading of the camera directive documents: every key present and of its JSON type.
namespace DirectiveJSON {

inline std::optional<QJsonObject> objectOf(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

inline bool has(const QJsonObject& o, const char* key, bool (QJsonValue::*kind)() const)
{
    return (o.value(QLatin1String(key)).*kind)();
}

// A JSON number that is an integer in range.
inline std::optional<qint64> integerOf(const QJsonValue& value, qint64 lowest, qint64 highest)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < double(lowest) || d > double(highest))
        return std::nullopt;
    return qint64(d);
}

} // namespace DirectiveJSON
