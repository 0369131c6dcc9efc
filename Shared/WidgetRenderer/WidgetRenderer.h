#pragma once

#include "WidgetModels.h"
#include "graphics/Canvas.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <vector>

// The one door through which every widget reaches pixels. `bounds` is the whole drawing surface
// in the canvas's user space (origin bottom-left, y up); the widget's normalised geometry (y from
// the top) is placed inside it. Widgets 4 pixels or less wide or high draw nothing and leave the
// canvas untouched; otherwise the routine of the widget's kind draws inside a saved graphics
// state that is restored afterwards. Hit rects come back in the same user space.

// Camera picture and freeform HUD: interactive kinds draw without controls, no tap targets.
void drawWidget(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& bounds);
// HUD panel: interactive kinds draw their controls when `interactive` and append to hitRects.
void drawWidget(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& bounds, bool interactive,
                std::vector<HitRect>& hitRects);
// AI-assistant canvas: as above, with the prompt state (null for none) for "ai_prompt".
void drawWidget(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& bounds, bool interactive,
                std::vector<HitRect>& hitRects, const AIPromptState* aiState);

// The pixel rectangle of a widget inside bounds (bottom-left user space); none when too small.
std::optional<QRectF> widgetRect(const WidgetInfo& widget, const QRectF& bounds);

// One configuration draws at most this many widgets, so the camera keeps its frame rate whatever
// an agent sends (200 name cards took it to 4 fps).
constexpr std::size_t kMaximumDrawnWidgets = 32;
// Keeps the first kMaximumDrawnWidgets enabled widgets, in list order; returns how many it dropped.
std::size_t limitDrawnWidgets(std::vector<WidgetInfo>& widgets);

// Draws the enabled widgets in list order (later ones over earlier ones) with the plain variant
// over the whole canvas, as the camera extension does for each frame it composes; at most
// kMaximumDrawnWidgets of them.
void drawWidgets(const std::vector<WidgetInfo>& widgets, platform::Canvas& ctx);
// The same into an existing bitmap (a camera frame wrapped with platform::wrapBitmap).
void drawWidgets(const std::vector<WidgetInfo>& widgets, QImage& frame);
// A new transparent bitmap of the given size with the enabled widgets drawn on it.
QImage renderWidgets(const std::vector<WidgetInfo>& widgets, QSize size);
