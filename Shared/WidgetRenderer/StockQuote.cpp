/*
 * Draws a stock quote as ticker, price and change on a single line, either on a shadowed pill or,
 * for the "minimal" template, straight on the picture. Both looks choose their sizes from the
 * height and hand them to the same line routine, which shrinks the runs to the available width and
 * places them from left to right. The direction setting decides the symbol and colour of the
 * change.
 */
#include "WidgetKinds.h"
#include "WidgetStyle.h"

#include <algorithm>
#include <array>

namespace {

// The requested sizes of the three runs, kept together so that one factor can shrink them in
// proportion.
struct QuoteFonts
{
    double ticker;
    double price;
    double change;
};

// The quote is one line of up to three runs, each with its own font and colour, laid end to end.
void drawQuoteLine(const WidgetInfo& widget, platform::Canvas& ctx, QPointF origin, QuoteFonts sizes,
                   const QString& ticker, const QString& price, const QString& change, const QString& direction,
                   double room)
{
    const QColor textColor = effectiveTextColor(widget);
    // A direction other than "up" or "down" keeps the neutral dot and the text colour.
    QString mark = QStringLiteral("\u00B7");
    QColor markColor = textColor;
    if (direction == QLatin1String("up")) {
        mark = QStringLiteral("\u25B2");
        markColor = QColor::fromRgbF(0.20f, 0.85f, 0.45f);
    } else if (direction == QLatin1String("down")) {
        mark = QStringLiteral("\u25BC");
        markColor = QColor::fromRgbF(0.95f, 0.40f, 0.40f);
    }

    // Built by a lambda because the runs are needed again at the smaller sizes. The trailing
    // spaces are the gaps between runs and count towards their widths.
    const auto makeRuns = [&](const QuoteFonts& s) {
        return std::array<platform::TextLine, 3>{
            platform::TextLine(ticker + QStringLiteral("  "), widgetTextFont(widget, s.ticker, true), textColor),
            platform::TextLine(price + QStringLiteral("  "), widgetTextFont(widget, s.price, true), textColor),
            platform::TextLine(change.isEmpty() ? QString() : mark + QLatin1Char(' ') + change,
                               widgetTextFont(widget, s.change, false), markColor),
        };
    };
    auto runs = makeRuns(sizes);
    // The whole quote stays on the card: the runs shrink together, and what still does not fit
    // ends in an ellipsis.
    double total = 0;
    for (const platform::TextLine& run : runs)
        total += run.width();
    // A room of zero or less means no limit. With room 200 and total 250 the factor is 0.97 × 200
    // / 250 = 0.776, so a size of 20 becomes 15.52.
    if (room > 0 && total > room) {
        // Widths follow the size nearly but not exactly (hinting): a little to spare.
        const double factor = 0.97 * room / total;
        sizes = {sizes.ticker * factor, sizes.price * factor, sizes.change * factor};
        runs = makeRuns(sizes);
    }
    double x = origin.x();
    for (const platform::TextLine& run : runs) {
        // Only the change can be empty, and then its symbol is left out as well.
        if (run.isEmpty())
            continue;
        // What remains for this run: with the origin at 10, room 100 and x at 70, it may take 40.
        const double left = room > 0 ? origin.x() + room - x : run.width();
        drawLineWithin(run.text(), run.font(), run.color(), QPointF(x, origin.y()), left, ctx);
        x += run.width();
        if (room > 0 && x >= origin.x() + room)
            break;
    }
}

void drawStockQuoteCard(const WidgetInfo& widget, const QRectF& rect, const QString& ticker, const QString& price,
                        const QString& change, const QString& direction, platform::Canvas& ctx)
{
    const double H = rect.height();
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRoundedRect(rect, H / 2);
    ctx.restoreGState();

    // With H 40 the sizes are 15.2, 18.4 and 14.4. The price is the largest, so the shared
    // baseline is derived from it.
    const QuoteFonts sizes{std::max(0.38 * H, 11.0), std::max(0.46 * H, 12.0), std::max(0.36 * H, 10.0)};
    const double inset = std::max(0.2 * H, 10.0);
    drawQuoteLine(widget, ctx, QPointF(rect.left() + inset, rect.center().y() - 0.32 * sizes.price), sizes, ticker,
                  price, change, direction, rect.width() - 2 * inset);
}

} // namespace

void drawStockQuote(const WidgetInfo& given, platform::Canvas& ctx, const QRectF& rect)
{
    // One line across the card's height: beyond 1.5 its text would outgrow the card.
    const WidgetInfo widget = withFontScaleAtMost(given, 1.5);
    const QString dash = QStringLiteral("\u2014");
    // The dash stands in for a missing setting, not for one that is present but empty.
    const QString ticker = widget.configString(QStringLiteral("ticker")).value_or(dash).toUpper();
    const QString price = widget.configString(QStringLiteral("stock_price")).value_or(dash);
    const QString change = widget.configString(QStringLiteral("stock_change_percent")).value_or(QString());
    const QString direction = widget.configString(QStringLiteral("stock_direction")).value_or(QStringLiteral("flat"));

    // A missing template compares unequal to "minimal", so the card is the default.
    if (widget.configString(QStringLiteral("template")) != QLatin1String("minimal")) {
        drawStockQuoteCard(widget, rect, ticker, price, change, direction, ctx);
        return;
    }
    const double H = rect.height();
    const QuoteFonts sizes{std::max(0.42 * H, 11.0), std::max(0.52 * H, 12.0), std::max(0.40 * H, 10.0)};
    // There is no background here, so the shadow stays on for the text itself to set it off from
    // the picture.
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 6, QColor::fromRgbF(0, 0, 0, 0.75f));
    drawQuoteLine(widget, ctx, QPointF(rect.left(), rect.center().y() - 0.32 * sizes.price), sizes, ticker, price,
                  change, direction, rect.width());
    ctx.restoreGState();
}
