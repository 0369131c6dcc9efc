/*
 * Tests and adds font traits, and measures text with point sizes taken as pixels. Adding a trait
 * changes a copy, so the caller's font stays as it was.
 */
#include "text/FontTraits.h"

#include "graphics/FontTable.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <cmath>

namespace platform::text {

bool hasTrait(const QFont& font, FontTrait trait)
{
    switch (trait) {
    case FontTrait::bold:
        return font.weight() >= QFont::Bold;
    case FontTrait::italic:
        return font.italic();
    case FontTrait::monospace:
        // The family name is checked too, since a font can name the mono family without having the
        // fixed pitch flag.
        return font.fixedPitch() || font.family() == QLatin1String(FontTable::monoFamily);
    }
    return false;
}

std::optional<QFont> fontAddingTrait(const QFont& font, FontTrait trait)
{
    QFont f = font;
    switch (trait) {
    case FontTrait::bold:
        f.setWeight(QFont::Bold);
        return f;
    case FontTrait::italic:
        f.setItalic(true);
        return f;
    case FontTrait::monospace: {
        const QString mono = QString::fromLatin1(FontTable::monoFamily);
        // Checked first because Qt would silently substitute another family for a missing one.
        if (!QFontDatabase::families().contains(mono))
            return std::nullopt;
        f.setFamilies({mono, QString::fromLatin1(FontTable::emojiFamily)});
        f.setFixedPitch(true);
        return f;
    }
    }
    return std::nullopt;
}

QFont withTrait(const QFont& font, FontTrait trait)
{
    return fontAddingTrait(font, trait).value_or(font);
}

QFont screenFont(const QFont& font)
{
    QFont f = font;
    // A font sized in pixels reports -1 here and passes unchanged. 12.5 points become 13 pixels,
    // and tiny sizes are raised to 1, as Qt needs a positive size.
    if (font.pointSizeF() > 0)
        f.setPixelSize(std::max(1, int(std::lround(font.pointSizeF()))));
    return f;
}

double typesetWidth(const QFont& font, const QString& text)
{
    return QFontMetricsF(screenFont(font)).horizontalAdvance(text);
}

} // namespace platform::text
