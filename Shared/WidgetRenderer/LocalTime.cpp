#include "WidgetClock.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"

#include <QLocale>
#include <QTimeZone>
#include <algorithm>

namespace {

// The zone name comes from the configuration and the time-zone lookup opens it as a file below
// the zoneinfo folders, so only IANA-style names ("/"-separated parts of letters, digits and
// "_-+:") get there: no "..", no absolute path, nothing that reaches another file (a FIFO would
// block the drawing thread). Anything else names no zone.
bool isPlausibleZoneName(const QString& name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    bool partStart = true;
    for (const QChar c : name) {
        if (c == QLatin1Char('/')) {
            if (partStart)
                return false;
            partStart = true;
            continue;
        }
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
            || u == u'_' || u == u'-' || u == u'+' || u == u':';
        if (!allowed)
            return false;
        partStart = false;
    }
    return !partStart;
}

void drawLine(platform::Canvas& ctx, const QString& text, const platform::Font& font, const QColor& color,
              QPointF origin)
{
    if (!text.isEmpty())
        ctx.drawTextLine(platform::TextLine(text, font, color), origin);
}

void drawLocalTimeMinimal(const WidgetInfo& widget, const QRectF& rect, const QString& timeText,
                          const QString& abbr, platform::Canvas& ctx)
{
    const double H = rect.height();
    const double timeSize = std::max(0.55 * H, 16.0);
    const double abbrSize = std::max(0.24 * H, 10.0);
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 6, QColor::fromRgbF(0, 0, 0, 0.75f));
    const double room = rect.width();
    drawLineWithin(timeText, fittedFont(widget, timeText, timeSize, true, room), effectiveTextColor(widget),
                   QPointF(rect.left(), rect.bottom() - timeSize), room, ctx);
    drawLineWithin(abbr, fittedFont(widget, abbr, abbrSize, false, room), QColor::fromRgbF(1, 1, 1, 0.85f),
                   QPointF(rect.left(), rect.bottom() - timeSize - abbrSize - 4), room, ctx);
    ctx.restoreGState();
}

void drawLocalTimeCard(const WidgetInfo& widget, const QRectF& rect, const QString& timeText, const QString& abbr,
                       platform::Canvas& ctx)
{
    const double H = rect.height();
    const double pad = std::max(0.10 * H, 8.0);
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRoundedRect(rect, 12);
    ctx.restoreGState();

    const double labelSize = std::max(0.18 * H, 8.0);
    const double timeSize = std::max(0.46 * H, 14.0);
    const double abbrSize = std::max(0.20 * H, 9.0);
    // Sizes follow the height; on a card narrower than its height asks for, a text that would
    // run past the right edge is made smaller to fit.
    const double room = rect.width() - 2 * pad;
    const auto fitted = [&](const QString& text, double size, bool bold) {
        const platform::Font font = widgetTextFont(widget, size, bold);
        const double width = platform::TextLine(text, font, Qt::white).width();
        return width > room && room > 0 ? widgetTextFont(widget, std::max(size * room / width, 6.0), bold)
                                        : font;
    };
    // The small label and zone are lighter than the kind's colour and the time's white at 0.75,
    // so that they read at 4.5:1 on the translucent card over a dark window.
    const QColor fg = widgetColors(widget.kind).fg;
    const QColor label = QColor::fromRgbF(float(fg.redF() + (1 - fg.redF()) * 0.4),
                                          float(fg.greenF() + (1 - fg.greenF()) * 0.4),
                                          float(fg.blueF() + (1 - fg.blueF()) * 0.4), 1);
    drawLine(ctx, QStringLiteral("LOCAL TIME"), fitted(QStringLiteral("LOCAL TIME"), labelSize, true), label,
             QPointF(rect.left() + pad, rect.bottom() - labelSize - 4));
    drawLine(ctx, timeText, fitted(timeText, timeSize, true), effectiveTextColor(widget),
             QPointF(rect.left() + pad, rect.center().y() - 0.32 * timeSize));
    if (abbr.isEmpty())
        return;
    const platform::TextLine abbrLine(abbr, widgetTextFont(widget, abbrSize, false),
                                      QColor::fromRgbF(1, 1, 1, 0.92f));
    ctx.drawTextLine(abbrLine,
                     QPointF(rect.right() - pad - abbrLine.opticalBounds().width(), rect.top() + 0.6 * pad));
}

} // namespace

void drawLocalTime(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const QString zoneName = widget.configString(QStringLiteral("timezone")).value_or(QStringLiteral("America/Chicago"));
    QTimeZone zone = isPlausibleZoneName(zoneName) ? QTimeZone(zoneName.toUtf8()) : QTimeZone();
    if (!zone.isValid())
        zone = QTimeZone::systemTimeZone();

    const QDateTime now = widgetNow().toTimeZone(zone);
    const QString timeText = QLocale().toString(now, QStringLiteral("h:mm AP"));
    QString abbr = zone.abbreviation(now);
    if (abbr.isEmpty())
        abbr = zoneName;

    // The label and the time are stacked by the card's height: larger type needs a taller card.
    const WidgetInfo fitting = withFontScaleAtMost(widget, 1.0);
    if (widget.configString(QStringLiteral("template")) == QLatin1String("minimal"))
        drawLocalTimeMinimal(fitting, rect, timeText, abbr, ctx);
    else
        drawLocalTimeCard(fitting, rect, timeText, abbr, ctx);
}
