/*
 * Draws the next-meeting card: a header, the event title and a footer that says how far away the
 * start is. calendarPeekFooter builds the footer from the raw start text and the renderer's clock,
 * so it changes only when the card is drawn again. A card without a title shows a notice instead
 * and returns before the footer.
 */
#include "CalendarPeek.h"

#include "HardStop.h"
#include "WidgetClock.h"
#include "WidgetKinds.h"
#include "WidgetSettings.h"
#include "WidgetStyle.h"

#include <QLocale>
#include <cmath>

QString calendarPeekFooter(const QString& startsAtRaw)
{
    const auto start = widgetTimestamp(startsAtRaw);
    if (!start)
        return {};
    // Positive while the start lies ahead, negative once it has passed.
    const double d = double(widgetNow().msecsTo(*start)) / 1000.0;
    const qint64 m = qint64(std::round(std::abs(d) / 60)); // halves away from zero
    const QString clock = QLocale().toString(start->toLocalTime(), QStringLiteral("h:mm AP"));

    // The order of the tests matters, as m has lost the sign of d. 90 s ahead rounds to "in 2
    // min", and 3570 s rounds to 60 minutes and reads "in 1h". From 60 s before to just under 30 s
    // after, it is "starting now"; at exactly 30 s after, m rounds up to 1, so "started 0 min ago"
    // cannot appear.
    QString lead;
    if (d > 60 && m < 60) {
        lead = QStringLiteral("in %1 min · ").arg(m);
    } else if (d > 60) {
        const qint64 h = m / 60, r = m % 60;
        lead = r != 0 ? QStringLiteral("in %1h %2m · ").arg(h).arg(r) : QStringLiteral("in %1h · ").arg(h);
    } else if (d > -30) {
        lead = QStringLiteral("starting now · ");
    } else if (m > 59) {
        lead = QStringLiteral("underway · ");
    } else {
        lead = QStringLiteral("started %1 min ago · ").arg(m);
    }
    return lead + clock;
}

void drawCalendarPeek(const WidgetInfo& given, platform::Canvas& ctx, const QRectF& rect)
{
    // Header, title and footer are stacked by the card's height.
    const WidgetInfo widget = withFontScaleAtMost(given, 1.0);
    const double minX = rect.left(), minY = rect.top(), maxY = rect.bottom();
    const double W = rect.width(), H = rect.height();
    const double pad = std::max(0.10 * H, 8.0);
    drawShadowedCard(rect, std::max(0.12 * H, 6.0), effectiveBackground(widget), ctx);

    const QColor dim = QColor::fromRgbF(1, 1, 1, 0.55f);
    const double headerSize = std::max(0.13 * H, 9.0);
    ctx.drawTextLine(platform::TextLine(QStringLiteral("NEXT UP"), widgetTextFont(widget, headerSize, true),
                                        widgetColors(widget.kind).fg),
                     QPointF(minX + pad, maxY - headerSize - pad));

    const QString title = widget.configString(QStringLiteral("calendar_event_title")).value_or(QString());
    if (title.isEmpty()) {
        const double size = std::max(0.18 * H, 11.0);
        const platform::Font font = widgetTextFont(widget, size, false);
        const QString none = QStringLiteral("No upcoming meeting");
        const QPointF origin(minX + pad, rect.center().y() - 0.4 * size);
        const double room = W - 2 * pad;
        const double lineHeight = std::ceil(font.ascent() + font.descent() + font.leading());
        // Too wide for one line (a narrow card at large type): it wraps into the room below
        // rather than losing its end, the first line where the one line would stand.
        const int lines = int((origin.y() + lineHeight - (minY + pad)) / lineHeight);
        // The count runs from one line height above the baseline down to the padding, and the cast
        // drops a partial line. For a baseline at 42.8, padding edge at 10 and line height 22,
        // 54.8 / 22 gives 2 lines. With room for fewer than two, wrapping gains nothing and the
        // text is fitted on one line.
        if (platform::TextLine(none, font, dim).width() <= room || lines < 2) {
            drawLineWithin(none, font, dim, origin, room, ctx);
            return;
        }
        drawWrappedText(none, QRectF(origin.x(), minY + pad, room, origin.y() + lineHeight - (minY + pad)),
                        ctx, font, dim, lines);
        return;
    }
    // At H = 100 the header baseline is 77, the title box spans 43 to 71.8 and the footer baseline
    // is 10, so the three stay apart.
    const double titleSize = std::max(0.24 * H, 12.0);
    drawSingleLineClamped(
        title, QRectF(minX + pad, maxY - headerSize - 2 * pad - titleSize, W - 2 * pad, 1.2 * titleSize), ctx,
        widgetTextFont(widget, titleSize, true), QColor::fromRgbF(1, 1, 1, 1));

    const QString footer = calendarPeekFooter(
        widget.configString(QStringLiteral("calendar_event_starts_at")).value_or(QString()));
    // Empty when the start is missing or unreadable; the title then stands alone.
    if (!footer.isEmpty())
        drawLineWithin(footer, widgetTextFont(widget, std::max(0.16 * H, 10.0), false), dim,
                       QPointF(minX + pad, minY + pad), W - 2 * pad, ctx);
}
