#include "WidgetKinds.h"
#include "WidgetStyle.h"

#include <algorithm>

namespace {

void drawWeatherCard(const WidgetInfo& widget, const QRectF& rect, const QString& text, bool isLoading,
                     platform::Canvas& ctx)
{
    const double H = rect.height();
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRoundedRect(rect, H / 2);
    ctx.restoreGState();

    const double size = std::max(0.46 * H, 11.0);
    const QColor color = isLoading ? widgetColors(widget.kind).fg : effectiveTextColor(widget);
    ctx.drawTextLine(platform::TextLine(text, widgetTextFont(widget, size, true), color),
                     QPointF(rect.left() + std::max(0.2 * H, 8.0), rect.center().y() - 0.32 * size));
}

} // namespace

void drawWeather(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    QString text = widget.configString(QStringLiteral("weather_text")).value_or(QString());
    const bool isLoading = text.isEmpty();
    if (isLoading)
        text = QStringLiteral("Loading\u2026");

    if (widget.configString(QStringLiteral("template")) != QLatin1String("minimal")) {
        drawWeatherCard(widget, rect, text, isLoading, ctx);
        return;
    }
    const double size = std::max(0.55 * rect.height(), 11.0);
    const QColor color = isLoading ? QColor::fromRgbF(1, 1, 1, 0.85f) : effectiveTextColor(widget);
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 6, QColor::fromRgbF(0, 0, 0, 0.75f));
    ctx.drawTextLine(platform::TextLine(text, widgetTextFont(widget, size, true), color),
                     QPointF(rect.left(), rect.center().y() - 0.32 * size));
    ctx.restoreGState();
}
