/*
 * Draws an agenda card: a header with elapsed and total minutes, the item list with done, current
 * and coming marks, and a progress bar. The clock time since the widget's updatedAt drives all
 * three, so nothing is kept between draws and the card moves on only when it is drawn again. Y
 * grows upward here, so rect.top() is the card's visual lower edge and rows are laid out by
 * decreasing y.
 */
#include "HardStop.h"
#include "WidgetClock.h"
#include "WidgetKinds.h"
#include "WidgetSettings.h"
#include "WidgetStyle.h"
#include "graphics/Numbers.h"

#include <cmath>

namespace {

void drawLine(platform::Canvas& ctx, const QString& text, const platform::Font& font, const QColor& color,
              QPointF origin)
{
    if (!text.isEmpty())
        ctx.drawTextLine(platform::TextLine(text, font, color), origin);
}

} // namespace

void drawAgenda(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                std::vector<HitRect>& hitRects)
{
    const QStringList items = widgetListItems(widget.configString(QStringLiteral("items")).value_or(QString()));
    const qsizetype n = items.size();
    double rawMinutes = 30;
    if (const auto text = widget.configString(QStringLiteral("total_minutes")))
        rawMinutes = platform::parseDouble(*text).value_or(30);
    // At least a minute, also for not-a-number (fmax ignores a NaN operand).
    const double total = std::fmax(rawMinutes * 60, 60);

    // Without a readable updatedAt the elapsed time stays 0, and a start in the future is clamped
    // to 0, so the first item is current.
    double elapsed = 0;
    if (widget.updatedAt) {
        if (const auto start = widgetTimestamp(*widget.updatedAt))
            elapsed = std::max(0.0, double(start->msecsTo(widgetNow())) / 1000.0);
    }
    const double progress = std::min(elapsed / total, 1.0);
    qsizetype current = -1;
    if (n > 0) {
        // Each item owns an equal slice; once the total has run out the last one stays current.
        const double slice = std::floor(elapsed / (total / double(n)));
        // The comparison is made in double before the cast, so a huge elapsed time cannot overflow
        // qsizetype. With 4 items in 30 minutes a slice is 450 s, so 1000 s gives floor(2.2) = 2,
        // the third item.
        current = slice >= double(n - 1) ? n - 1 : qsizetype(slice);
    }

    drawShadowedCard(rect, 12, effectiveBackground(widget), ctx);

    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    const double W = rect.width(), H = rect.height();
    const QColor fg = widgetColors(widget.kind).fg;
    const QColor dim = QColor::fromRgbF(1, 1, 1, 0.55f);
    const QColor white = QColor::fromRgbF(1, 1, 1, 1);
    const double pad = std::max(0.04 * H, 10.0);
    const double headSize = std::max(0.045 * H, 10.0);

    const QString header = QStringLiteral("AGENDA · %1/%2 MIN")
                               .arg(wholeNumberText(elapsed / 60), wholeNumberText(rawMinutes));
    drawLine(ctx, header, widgetTextFont(widget, headSize, true), fg, QPointF(minX + pad, maxY - headSize - pad));

    const double itemSize = std::max(0.05 * H, 10.0);
    const platform::Font regular = widgetTextFont(widget, itemSize, false);
    const platform::Font bold = widgetTextFont(widget, itemSize, true);
    double y = maxY - headSize - 2.5 * pad - 1.7 * itemSize;
    for (qsizetype i = 0; i < n; ++i) {
        QString mark;
        QColor markColor = dim, textColor = white;
        const platform::Font* textFont = &regular;
        if (i < current) {
            mark = QStringLiteral("✓");
            textColor = dim;
        } else if (i == current) {
            mark = QStringLiteral("▸");
            markColor = fg;
            textFont = &bold;
        } else {
            mark = QStringLiteral("·");
        }
        drawLine(ctx, mark, bold, markColor, QPointF(minX + pad, y));
        drawLine(ctx, items[i], *textFont, textColor, QPointF(minX + pad + 1.2 * itemSize, y));
        y -= 1.7 * itemSize;
        // Tested after drawing, so the first item appears even on a very low card, and later rows
        // stay clear of the progress bar. For H = 200 with minY 0 the baselines run from 148 down
        // to 29 in steps of 17, which is eight rows.
        if (y < minY + 2 * pad + 8)
            break;
    }

    ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 0.2f));
    ctx.fillRect(QRectF(minX + pad, minY + pad, W - 2 * pad, 4));
    ctx.setFillColor(fg);
    ctx.fillRect(QRectF(minX + pad, minY + pad, progress * (W - 2 * pad), 4));

    if (!interactive)
        return;
    // The hit area is the button's full square, placed in the visual upper right corner, and is
    // reported only when the button is drawn.
    const double b = std::max(0.1 * H, 16.0);
    const QRectF circle(maxX - pad - b, maxY - pad - b, b, b);
    drawHardStopShiftButton(QStringLiteral("↻"), circle, fg, ctx);
    hitRects.emplace_back(circle, widget.id, QStringLiteral("start_timer"));
}
