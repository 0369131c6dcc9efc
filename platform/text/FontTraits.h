#pragma once

#include <QFont>
#include <optional>

namespace platform::text {

enum class FontTrait { bold, italic, monospace };

bool hasTrait(const QFont& font, FontTrait trait);
// The same font with the trait added at the same size; none when no installed face has it.
std::optional<QFont> fontAddingTrait(const QFont& font, FontTrait trait);
// fontAddingTrait, else the font unchanged.
QFont withTrait(const QFont& font, FontTrait trait);

// Sizes are points, and a point is a pixel as in the graphics layer, whatever the screen's dpi:
// the font set in pixels, for layout on screen.
QFont screenFont(const QFont& font);
// The typeset width of text in that font.
double typesetWidth(const QFont& font, const QString& text);

} // namespace platform::text
