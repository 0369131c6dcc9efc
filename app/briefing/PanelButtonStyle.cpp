/*
 * Builds the Qt style sheet of a panel push button from a tint, a font size and a weight.
 */
#include "PanelButtonStyle.h"

#include "BrandPalette.h"
#include "graphics/FontTable.h"

QString styleSheetRGBA(const QColor& color, double alpha)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(alpha);
}

// One call fills %1 to %6 together, then the chained calls each fill the lowest marker left, so
// pixelSize (%7) has to come before weight (%8).
QString panelButtonStyleSheet(const QColor& tint, int pixelSize, int weight)
{
    // Only the text turns white for the grey tint; the border keeps the grey.
    const QColor text = tint == BrandPalette::brandGray() ? BrandPalette::brandWhite() : tint;
    // The font goes in the style sheet too, so the button's size is measured with it.
    return QStringLiteral(
               "QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
               " padding: 3px 4px; font-family: %6; font-size: %7px; font-weight: %8; }"
               " QPushButton:disabled { color: %4; background: transparent; border: 1px dashed %5; }")
        .arg(styleSheetRGBA(text), styleSheetRGBA(BrandPalette::brandCard(), 0.9), styleSheetRGBA(tint, 0.6),
             styleSheetRGBA(BrandPalette::brandGray(), 0.6), styleSheetRGBA(BrandPalette::brandGray(), 0.35),
             QString::fromLatin1(platform::FontTable::systemFamily))
        .arg(pixelSize)
        .arg(weight);
}
