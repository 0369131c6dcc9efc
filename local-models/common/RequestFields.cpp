#include "RequestFields.h"

#include "LineServer.h"

#include <QJsonValue>
#include <cmath>

namespace RequestFields {

QString string(const QJsonObject& record, const char* key, bool required)
{
    const QJsonValue v = record.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    if (required || !v.isUndefined())
        throw RequestError(QStringLiteral("%1 must be a string").arg(QLatin1String(key)));
    return {};
}

qint64 integer(const QJsonObject& record, const char* key)
{
    const QJsonValue v = record.value(QLatin1String(key));
    if (!v.isDouble())
        throw RequestError(QStringLiteral("%1 must be an integer").arg(QLatin1String(key)));
    const double d = v.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d)
        throw RequestError(QStringLiteral("%1 must be an integer").arg(QLatin1String(key)));
    // 2^63 itself is one past the largest qint64; -2^63 is the smallest.
    if (d < -0x1p63 || d >= 0x1p63)
        throw RequestError(QStringLiteral("%1 is out of range").arg(QLatin1String(key)));
    return qint64(d);
}

double number(const QJsonObject& record, const char* key, double low, double high, bool whole)
{
    const QJsonValue v = record.value(QLatin1String(key));
    const double d = v.isDouble() ? v.toDouble() : std::nan("");
    if (!std::isfinite(d) || d < low || d > high || (whole && std::trunc(d) != d))
        throw RequestError(QStringLiteral("%1 is out of range").arg(QLatin1String(key)));
    return d;
}

} // namespace RequestFields
