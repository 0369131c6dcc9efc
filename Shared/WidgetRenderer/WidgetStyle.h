#pragma once

#include "WidgetModels.h"
#include "graphics/Canvas.h"
#include "graphics/FontTable.h"

#include <QColor>
#include <QRectF>
#include <QString>
#include <optional>

// The palette, the per-widget colour and font settings and the text routines every widget kind
// uses, so that all cards look alike in the camera picture and on the HUD.

// The four accent colours, created once per process.
const QColor& brandBlue();
const QColor& brandCyan();
const QColor& brandAmber();
const QColor& brandRed();

struct WidgetColors
{
    QColor bg;
    QColor fg;
};

// The kind's default background and foreground (exact, case-sensitive kind match).
WidgetColors widgetColors(const QString& kind);

// "#RRGGBB", "RRGGBB", "#RRGGBBAA" or "RRGGBBAA" (surrounding whitespace ignored); none otherwise.
std::optional<QColor> parseHexColor(const QString& text);

// The "bg_color" setting when it parses, else the kind's default background.
QColor effectiveBackground(const WidgetInfo& widget);
// The "text_color" setting when it parses, else opaque white.
QColor effectiveTextColor(const WidgetInfo& widget);

// The widget's font: "font_family" (default "Helvetica") at baseSize × "font_scale" (0.5 to 2).
platform::Font widgetTextFont(const WidgetInfo& widget, double baseSize, bool bold);
// The "font_scale" setting as used by widgetTextFont.
double widgetFontScale(const WidgetInfo& widget);
// The widget with its font scale lowered to `most`: cards whose text sizes follow their height
// have no room above it, so larger type comes from a taller card, never from overlapping lines.
WidgetInfo withFontScaleAtMost(const WidgetInfo& widget, double most);

// The font at `size`, made smaller (down to `smallest`) when `text` is wider than `room`.
platform::Font fittedFont(const WidgetInfo& widget, const QString& text, double size, bool bold, double room,
                          double smallest = 7);
// One line from its baseline origin, ended with "…" where it is wider than `room`.
void drawLineWithin(const QString& text, const platform::Font& font, const QColor& color, QPointF origin,
                    double room, platform::Canvas& ctx);

// Word-wrapped text from the top of rect, at most maxLines lines; when text is left over, the
// last line ends in "…". Stops early, without ellipsis, once a baseline would fall below rect.
void drawWrappedText(const QString& text, const QRectF& rect, platform::Canvas& ctx,
                     const platform::Font& font, const QColor& color, int maxLines);

// One line centred vertically in rect, shortened with "…" when wider than rect.
void drawSingleLineClamped(const QString& text, const QRectF& rect, platform::Canvas& ctx,
                           const platform::Font& font, const QColor& color);

// Removes the first "." and the digits after it ("12:00:05.123Z" -> "12:00:05Z").
QString stripFractionalSeconds(const QString& text);
