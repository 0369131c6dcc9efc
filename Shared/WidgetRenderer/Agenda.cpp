#include "WidgetKinds.h"

// Drawn as the generic card until this kind's own layout lands.
void drawAgenda(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool /*interactive*/,
                std::vector<HitRect>& /*hitRects*/)
{
    drawGenericCard(widget, ctx, rect);
}
