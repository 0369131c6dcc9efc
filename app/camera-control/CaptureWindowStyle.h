#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>

// The small type scale the capture pickers and the position editor share. Sizes are pixels at
// scale 1, the way the rest of the desktop sizes interface text.
namespace CaptureWindowStyle {

inline QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// A label in the secondary text colour: the window text, faded.
inline void makeSecondary(QLabel* label)
{
    QPalette palette = label->palette();
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.6);
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

} // namespace CaptureWindowStyle
