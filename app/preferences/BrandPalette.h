#pragma once

#include <QColor>

class QPalette;

// The named colours every window draws with: opaque sRGB.
class BrandPalette
{
public:
    static const QColor& brandNavy();
    static const QColor& brandCard();
    static const QColor& brandBorder();
    static const QColor& brandMuted();
    static const QColor& brandBlue();
    static const QColor& brandCyan();
    static const QColor& brandAmber();
    static const QColor& brandGreen();
    static const QColor& brandWhite();
    static const QColor& brandGray();

    // Text is readable at this contrast ratio or more (WCAG AA, normal text).
    static constexpr double minimumTextContrast = 4.5;
    // The WCAG contrast ratio of two colours, 1 to 21; a translucent text colour is first laid
    // over the (opaque) background.
    static double contrastRatio(const QColor& text, const QColor& background);
    // `top` laid over `below` (source over); the result is opaque when `below` is.
    static QColor over(const QColor& top, const QColor& below);
    // Secondary text of a desktop window: dimmer than its window text, still readable on its
    // window colour (light or dark palette).
    static QColor secondaryText(const QPalette& palette);
    // A status colour (green, amber, red) moved towards black on a light background, or white on
    // a dark one, just far enough to read there.
    static QColor readableOn(const QColor& tint, const QColor& background);
    // The palette with its placeholder role set to the secondary text: the desktop windows draw
    // hints and notes in that role, and Qt's own grey does not read on the window colour.
    static QPalette withReadablePlaceholderText(QPalette palette);
    // The floating panels' dim text (captions at rest, hints) on their navy, however translucent.
    static const QColor& panelSecondaryText();
};
