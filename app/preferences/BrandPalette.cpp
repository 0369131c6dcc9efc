/*
 * Defines the fixed brand colours and derives readable text colours from them or from a palette.
 * The derivations share one scheme: lay a stronger colour over a starting one with growing weight
 * through over(), and stop at the first step whose contrastRatio() is high enough. Because they
 * stop early, the result stays as close to the starting colour as the step size allows.
 */
#include "BrandPalette.h"

#include <QPalette>
#include <cmath>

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

namespace {

double relativeLuminance(const QColor& color)
{
    // Undoes the sRGB transfer curve, linear near black and a power above it, because the weights
    // below apply to linear light.
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

} // namespace

QColor BrandPalette::over(const QColor& top, const QColor& below)
{
    const double a = top.alphaF();
    // The lower colour contributes only what the upper one lets through.
    const double b = below.alphaF() * (1 - a);
    const double alpha = a + b;
    if (alpha <= 0)
        return QColor(0, 0, 0, 0);
    // Divides by the resulting alpha because the colours are stored unpremultiplied. Black at 0.67
    // over opaque white gives a = 0.67, b = 0.33, alpha 1, so every channel becomes 0.33.
    const auto mix = [&](double t, double u) { return (t * a + u * b) / alpha; };
    return QColor::fromRgbF(float(mix(top.redF(), below.redF())), float(mix(top.greenF(), below.greenF())),
                            float(mix(top.blueF(), below.blueF())), float(alpha));
}

double BrandPalette::contrastRatio(const QColor& text, const QColor& background)
{
    const double lt = relativeLuminance(over(text, background));
    const double lb = relativeLuminance(background);
    // The lighter colour goes on top, so the order of the arguments does not matter for opaque
    // colours. White on black gives 1.05 / 0.05 = 21.
    return (std::max(lt, lb) + 0.05) / (std::min(lt, lb) + 0.05);
}

QColor BrandPalette::secondaryText(const QPalette& palette)
{
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    // Start at two thirds of the way from the window colour to the text and move closer to the
    // text until it reads; a palette whose own text does not read gets its text colour.
    for (double weight = 0.67; weight < 1.0; weight += 0.03) {
        QColor mixed = text;
        mixed.setAlphaF(float(weight));
        const QColor candidate = over(mixed, window);
        if (contrastRatio(candidate, window) >= minimumTextContrast)
            return candidate;
    }
    return text;
}

QColor BrandPalette::readableOn(const QColor& tint, const QColor& background)
{
    const QColor opaque = over(tint, background);
    // For a background of luminance L, black reaches (L + 0.05) / 0.05 and white 1.05 / (L +
    // 0.05). The two meet near 0.18, so this picks the end with more contrast.
    const QColor toward = relativeLuminance(background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    // Starting at weight 0 leaves a tint that already reads unchanged.
    for (double weight = 0.0; weight <= 1.0; weight += 0.02) {
        QColor mixed = toward;
        mixed.setAlphaF(float(weight));
        const QColor candidate = over(mixed, opaque);
        // With room to spare: the edges of small glyphs are drawn lighter than the colour.
        if (contrastRatio(candidate, background) >= minimumTextContrast + 1.5)
            return candidate;
    }
    // A mid-tone background gets here: near luminance 0.18 even black or white reaches only about
    // 4.6, short of the 6.0 asked for above.
    return toward;
}

QPalette BrandPalette::withReadablePlaceholderText(QPalette palette)
{
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        // secondaryText() looks at the Active group alone, so each group's own colours are copied
        // into that group of a scratch palette. The Disabled group keeps its placeholder colour.
        QPalette probe;
        probe.setColor(QPalette::Active, QPalette::WindowText, palette.color(group, QPalette::WindowText));
        probe.setColor(QPalette::Active, QPalette::Window, palette.color(group, QPalette::Window));
        palette.setColor(group, QPalette::PlaceholderText, secondaryText(probe));
    }
    return palette;
}

const QColor& BrandPalette::panelSecondaryText()
{
    // brandGray lightened: it reads on the panels' navy even where little of the navy covers a
    // white window behind.
    static const QColor color = QColor::fromRgb(178, 186, 194);
    return color;
}
