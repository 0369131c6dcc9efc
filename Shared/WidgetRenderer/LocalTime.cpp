#include "WidgetKinds.h"

// Drawn as the generic card until this kind's own layout lands.
void drawLocalTime(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    drawGenericCard(widget, ctx, rect);
}
