#pragma once

#include "graphics/FontTable.h"

#include <QColor>
#include <QRectF>
#include <QString>
#include <optional>

namespace platform {

// One line of text with exactly a font and a foreground colour. It is never wrapped (line-break
// characters become spaces); its origin is the left end of the baseline.
class TextLine
{
public:
    TextLine() = default;
    TextLine(QString text, Font font, QColor color);

    const QString& text() const { return m_text; }
    const Font& font() const { return m_font; }
    const QColor& color() const { return m_color; }
    bool isEmpty() const { return m_text.isEmpty(); }

    // Typographic bounds: advance width, ascent and descent of the font.
    double width() const;
    double ascent() const { return m_font.ascent(); }
    double descent() const { return m_font.descent(); }
    double leading() const { return m_font.leading(); }
    // The inked bounds relative to the baseline origin, y up (CoreText's optical bounds).
    QRectF opticalBounds() const;

    // The line shortened at its end with "…" so that it fits width; the line itself when it fits;
    // none when not even the ellipsis fits.
    std::optional<TextLine> truncated(double width) const;

private:
    QString m_text;
    Font m_font;
    QColor m_color;
    mutable double m_width = -1;
};

// Suggests where a line starting at `start` (UTF-16 index) breaks for `width`: at a word boundary
// where a word fits, inside a word otherwise. Returns the number of UTF-16 units in the line
// (0 when start is at the end).
qsizetype suggestLineBreak(const QString& text, const Font& font, qsizetype start, double width);

} // namespace platform
