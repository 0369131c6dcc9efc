#pragma once

#include <QColor>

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
};
