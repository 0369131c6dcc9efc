/*
 * Chooses the text by kind, giving an empty string when the settings hold nothing suitable.
 */
#include "WidgetContentText.h"

QString widgetContentText(const WidgetInfo& widget)
{
    // A null and an empty configuration count alike; this also guards the dereference in the loop.
    const bool hasConfig = widget.config && !widget.config->isEmpty();
    if (widget.kind == QLatin1String("company_logo"))
        return hasConfig ? widget.configString(QStringLiteral("company")).value_or(QString()) : QString();
    if (widget.kind == QLatin1String("qr_code")) {
        if (!hasConfig)
            return {};
        const auto label = widget.configString(QStringLiteral("label"));
        // An empty label falls through to the URL.
        if (label && !label->isEmpty())
            return *label;
        return widget.configString(QStringLiteral("url")).value_or(QString());
    }
    if (!hasConfig)
        return {};
    // The map walks its keys in ascending order, so the smallest key with text wins.
    for (const JSONValue& value : *widget.config) {
        // Empty texts are passed over: with a = "" and b = "Hi" the result is "Hi".
        const auto text = value.stringValue();
        if (text && !text->isEmpty())
            return *text;
    }
    return {};
}
