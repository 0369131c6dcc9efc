#include "BrandPalette.h"

// Function-local statics: created on first use, thread-safe.
#define KESTRELON_BRAND_COLOR(name, r, g, b)                                                                 \
    const QColor& BrandPalette::name()                                                                       \
    {                                                                                                        \
        static const QColor color = QColor::fromRgb(r, g, b);                                                \
        return color;                                                                                        \
    }

KESTRELON_BRAND_COLOR(brandNavy, 13, 17, 23)
KESTRELON_BRAND_COLOR(brandCard, 22, 27, 34)
KESTRELON_BRAND_COLOR(brandBorder, 33, 38, 45)
KESTRELON_BRAND_COLOR(brandMuted, 45, 51, 59)
KESTRELON_BRAND_COLOR(brandBlue, 79, 142, 247)
KESTRELON_BRAND_COLOR(brandCyan, 0, 194, 255)
KESTRELON_BRAND_COLOR(brandAmber, 245, 166, 35)
KESTRELON_BRAND_COLOR(brandGreen, 63, 185, 80)
KESTRELON_BRAND_COLOR(brandWhite, 240, 246, 252)
KESTRELON_BRAND_COLOR(brandGray, 139, 148, 158)

#undef KESTRELON_BRAND_COLOR
