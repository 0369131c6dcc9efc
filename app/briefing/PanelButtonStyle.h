#pragma once

#include <QColor>
#include <QString>

// The push buttons of the dark briefing and wrap-up panels: a card-coloured face with a tinted
// border. A grey (secondary) button writes in white so that it never passes for a disabled one,
// which is flat, dashed and dim.
QString panelButtonStyleSheet(const QColor& tint, int pixelSize, int weight);

// A colour as a style sheet writes it, with its own alpha replaced by alpha.
QString styleSheetRGBA(const QColor& color, double alpha = 1.0);
