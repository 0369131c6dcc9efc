/*
 * Carries the stored PiP preferences to a sink as compact JSON and reads such JSON back.
 * applyPiPPreference() builds the directive, encodes it and passes the bytes on only if encoding
 * worked. encoded() and decode() must agree on the seven keys, so a renamed or added key has to
 * change in both.
 */
#include "PiPDirective.h"

#include "DirectiveJSON.h"
#include "PiPPreference.h"
#include "core/Logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
    return log;
}

} // namespace

std::optional<QByteArray> PiPDirective::encoded() const
{
    // JSON has no NaN or infinity. Qt would write them as null, which decode() refuses because it
    // is not a number.
    if (!std::isfinite(xFraction) || !std::isfinite(yFraction))
        return std::nullopt;
    const QJsonObject object{
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("width"), width},
        {QStringLiteral("height"), height},
        {QStringLiteral("size_percent"), sizePercent},
        {QStringLiteral("corner"), corner},
        {QStringLiteral("x_fraction"), xFraction},
        {QStringLiteral("y_fraction"), yFraction},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<PiPDirective> PiPDirective::decode(const QByteArray& json)
{
    using namespace DirectiveJSON;
    const auto o = objectOf(json);
    if (!o || !has(*o, "enabled", &QJsonValue::isBool) || !has(*o, "corner", &QJsonValue::isString) ||
        !has(*o, "x_fraction", &QJsonValue::isDouble) || !has(*o, "y_fraction", &QJsonValue::isDouble))
        return std::nullopt;
    // A missing key gives an undefined value, which integerOf() refuses just like 12.5 or a number
    // beyond int. 1280.0 passes as 1280, and the casts to int below cannot overflow.
    const auto width = integerOf(o->value("width"), INT_MIN, INT_MAX);
    const auto height = integerOf(o->value("height"), INT_MIN, INT_MAX);
    const auto size = integerOf(o->value("size_percent"), INT_MIN, INT_MAX);
    if (!width || !height || !size)
        return std::nullopt;
    PiPDirective d;
    d.enabled = o->value("enabled").toBool();
    d.width = int(*width);
    d.height = int(*height);
    d.sizePercent = int(*size);
    d.corner = o->value("corner").toString();
    d.xFraction = o->value("x_fraction").toDouble();
    d.yFraction = o->value("y_fraction").toDouble();
    return d;
}

PiPDirective PiPDirective::fromPreferences()
{
    // Width and height are not set here and keep the defaults of the struct.
    PiPDirective directive;
    directive.enabled = PiPPreference::enabled();
    directive.sizePercent = PiPPreference::sizePercent();
    directive.corner = PiPPreference::rawValue(PiPPreference::corner());
    directive.xFraction = PiPPreference::xFraction();
    directive.yFraction = PiPPreference::yFraction();
    return directive;
}

// Returns the directive as read from the preferences, whether or not it could be encoded.
PiPDirective applyPiPPreference(PiPDirectiveSink& sink)
{
    const PiPDirective directive = PiPDirective::fromPreferences();
    if (const std::optional<QByteArray> json = directive.encoded())
        sink.publishPiP(*json);
    else
        logger().error(QStringLiteral("publishPiP: encode failed — fraction is not a finite number"));
    logger().notice(QString::asprintf("PiP: applied pref enabled=%s size=%d%% corner=%s x=%f y=%f",
                                      directive.enabled ? "true" : "false", directive.sizePercent,
                                      qUtf8Printable(directive.corner), directive.xFraction,
                                      directive.yFraction));
    return directive;
}
