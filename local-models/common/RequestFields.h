#pragma once

#include <QJsonObject>
#include <QString>

// Typed fields of a request record. Each throws RequestError naming the field when it is missing,
// of another JSON type or out of range; a number is range-checked as a double before it is
// converted, so no value a peer sends can overflow the conversion.
namespace RequestFields {
// A string; an absent optional one reads as empty.
QString string(const QJsonObject& record, const char* key, bool required = true);
// A whole number that a qint64 holds.
qint64 integer(const QJsonObject& record, const char* key);
// A finite number within [low, high], whole when asked.
double number(const QJsonObject& record, const char* key, double low, double high, bool whole);
} // namespace RequestFields
