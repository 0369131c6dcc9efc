/*
 * Draws a card with a counted header and, below it, the numbered questions that fit. The list is
 * parsed from one text setting, and all sizes derive from the card's height with lower bounds for
 * small cards. The layout runs downwards from maxY in y-up space, so each step subtracts from y.
 */
#include "HardStop.h"
#include "WidgetKinds.h"
#include "WidgetSettings.h"
#include "WidgetStyle.h"

void drawQuestionQueue(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const double minX = rect.left(), minY = rect.top(), maxY = rect.bottom();
    const double W = rect.width(), H = rect.height();
    const double pad = std::max(0.04 * H, 10.0);
    drawShadowedCard(rect, std::max(0.06 * H, 8.0), effectiveBackground(widget), ctx);

    const QStringList items = widgetListItems(widget.configString(QStringLiteral("questions")).value_or(QString()));
    const QColor fg = widgetColors(widget.kind).fg;
    const double headerSize = std::max(0.05 * H, 10.0);
    ctx.drawTextLine(platform::TextLine(QStringLiteral("QUESTIONS · %1").arg(items.size()),
                                        widgetTextFont(widget, headerSize, true), fg),
                     QPointF(minX + pad, maxY - headerSize - pad));

    // An empty list still shows its header, with a count of 0, and a hint in place of the rows.
    if (items.isEmpty()) {
        const double size = std::max(0.05 * H, 11.0);
        ctx.drawTextLine(platform::TextLine(QStringLiteral("No questions queued — add some on the dashboard."),
                                            widgetTextFont(widget, size, false), QColor::fromRgbF(1, 1, 1, 0.55f)),
                         QPointF(minX + pad, maxY - headerSize - 2.5 * pad - size));
        return;
    }

    const double s = std::max(0.055 * H, 11.0);
    const double rowHeight = 1.6 * s, numberWidth = 1.8 * s;
    const platform::Font numberFont = widgetTextFont(widget, s, true);
    const platform::Font itemFont = widgetTextFont(widget, s, false);
    const QColor white = QColor::fromRgbF(1, 1, 1, 1);
    // With minY 0 and H 200, pad and headerSize are 10 and s is 11, so y starts at 165 and falls
    // by 17.6 a row. Eight rows fit: the ninth would land at 6.6, below the pad of 10.
    double y = maxY - headerSize - 2.5 * pad;
    for (qsizetype i = 0; i < items.size(); ++i) {
        // The step comes before the test, so y is the baseline of the row about to be drawn.
        y -= rowHeight;
        if (y < minY + pad)
            break; // the header still counts every item
        ctx.drawTextLine(platform::TextLine(QString::number(i + 1) + u'.', numberFont, fg), QPointF(minX + pad, y));
        drawSingleLineClamped(items[i], QRectF(minX + pad + numberWidth, y - 0.2 * s, W - 2 * pad - numberWidth, rowHeight),
                              ctx, itemFont, white);
    }
}
