#pragma once

#include "graphics/Canvas.h"

#include <QColor>
#include <QDateTime>
#include <QRectF>
#include <QString>
#include <optional>

// Helpers of the hard-stop card that the other timer cards share.

// Today's date (local time zone, the renderer's now) at "H:MM" on the 24-hour clock; none for
// any other form. An end time earlier today stays in the past.
std::optional<QDateTime> parseLocalEndTime(const QString& text);

// The time-left text: pastLabel below 0, "42s", "4:07" or "2h 0m". Not-a-number gives "—",
// times of 2^63 seconds or more (and infinity) give "∞".
QString formatRemaining(double seconds, const QString& pastLabel);

// A number truncated toward zero as decimal text; "∞" / "-∞" outside the 64-bit range, "0" for
// not-a-number.
QString wholeNumberText(double value);

// One circular button holding one glyph, as the timer cards use it.
void drawHardStopShiftButton(const QString& glyph, const QRectF& rect, const QColor& accent,
                             platform::Canvas& ctx);

// The space between two of those buttons side by side: a quarter of their size, so large buttons
// do not read as one.
double shiftButtonGap(double buttonSize);

// The card's drop shadow and rounded fill in the widget's background, shared by the list and timer cards.
void drawShadowedCard(const QRectF& rect, double radius, const QColor& background, platform::Canvas& ctx);
