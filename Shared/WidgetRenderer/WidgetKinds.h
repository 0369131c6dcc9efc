#pragma once

#include "WidgetModels.h"
#include "graphics/Canvas.h"

#include <QRectF>
#include <vector>

// The drawing routine of each widget kind, called by drawWidget with the widget's rectangle in
// the canvas's bottom-left user space, inside a saved graphics state that drawWidget restores.
// Each routine lives in the file named after its kind (NameCard.cpp holds drawNameCard).
// Interactive routines draw their controls and append hit rects only when `interactive` is true,
// after whatever hitRects already holds; they never clear it.

void drawNameCard(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawSocialHandle(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawLocalTime(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawWeather(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawStockQuote(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawCompanyLogo(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawQRCode(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawCallout(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawCalendarPeek(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawQuestionQueue(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
void drawHardStop(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                  std::vector<HitRect>& hitRects);
void drawPomodoro(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                  std::vector<HitRect>& hitRects);
void drawAgenda(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                std::vector<HitRect>& hitRects);
// aiState is null when the host has none.
void drawAiPrompt(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                  std::vector<HitRect>& hitRects, const AIPromptState* aiState);

// The plain card for kinds without a routine of their own, and the fallback of the logo and QR cards.
void drawGenericCard(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect);
