#pragma once

#include "graphics/Canvas.h"

#include <QColor>
#include <QRectF>
#include <QString>

// One pill-shaped button with a centred label, as the pomodoro card draws START and RESTART.
void drawPomodoroButton(const QString& label, const QRectF& rect, const QColor& accent, platform::Canvas& ctx);
