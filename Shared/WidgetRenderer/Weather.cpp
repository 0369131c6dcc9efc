/*
 * Draws a ready-made weather text on one line, either on a shadowed pill or, for the "minimal"
 * template, directly on the picture. Until the setting holds text, a loading message in its own
 * colour takes its place. Both looks fit the font to the available width before drawing within
 * that same width.
 */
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
    // Restored before the text, which would otherwise cast the pill's shadow too.
    ctx.restoreGState();

    const double size = std::max(0.46 * H, 11.0);
    const QColor color = isLoading ? widgetColors(widget.kind).fg : effectiveTextColor(widget);
    const double inset = std::max(0.2 * H, 8.0);
    const double room = rect.width() - 2 * inset;
    const platform::Font font = fittedFont(widget, text, size, true, room, 9);
    // The baseline follows the fitted size, not the requested one, so text that had to shrink
    // stays vertically centred.
    drawLineWithin(text, font, color, QPointF(rect.left() + inset, rect.center().y() - 0.32 * font.size()),
                   room, ctx);
}

} // namespace

void drawWeather(const WidgetInfo& given, platform::Canvas& ctx, const QRectF& rect)
{
    // One line across the card's height: beyond 1.5 its text would outgrow the card.
    const WidgetInfo widget = withFontScaleAtMost(given, 1.5);
    QString text = widget.configString(QStringLiteral("weather_text")).value_or(QString());
    // Must be read before the placeholder is put in, since afterwards the text is never empty.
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
    drawLineWithin(text, fittedFont(widget, text, size, true, rect.width(), 9), color,
                   QPointF(rect.left(), rect.center().y() - 0.32 * size), rect.width(), ctx);
    ctx.restoreGState();
}
