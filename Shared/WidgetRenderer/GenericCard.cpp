#include "WidgetContentText.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"

#include <algorithm>

void drawGenericCard(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    const double H = rect.height();

    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRoundedRect(rect.adjusted(1, 1, -1, -1), 8);

    const double header = 0.4 * H;
    const double kindSize = std::max(0.4 * header, 8.0);
    const double nameSize = std::max(0.35 * header, 7.0);
    const QColor textColor = effectiveTextColor(widget);

    ctx.drawTextLine(platform::TextLine(widget.kind.toUpper(), widgetTextFont(widget, kindSize, true),
                                        widgetColors(widget.kind).fg),
                     QPointF(minX + 8, maxY - kindSize - 4));
    ctx.drawTextLine(platform::TextLine(widget.name, widgetTextFont(widget, nameSize, false), textColor),
                     QPointF(minX + 8, maxY - header + 4));

    ctx.setStrokeColor(QColor::fromRgbF(1, 1, 1, 0.2f));
    ctx.setLineWidth(1);
    ctx.strokeLine(QPointF(minX + 8, maxY - header), QPointF(maxX - 8, maxY - header));

    ctx.drawTextLine(platform::TextLine(widgetContentText(widget),
                                        widgetTextFont(widget, std::max(0.2 * H, 8.0), false), textColor),
                     QPointF(minX + 8, minY + 0.22 * H));
}
