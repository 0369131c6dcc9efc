/*
 * Measures, shortens and breaks single lines of text. A TextLine holds text, font and colour, and
 * truncated() returns a new line instead of changing its own. suggestLineBreak works apart from
 * the class: it lays out the text from a given start and tells how many characters the first line
 * takes, so a caller can step through a paragraph by adding the result to start.
 */
#include "graphics/TextLine.h"

#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <cmath>

namespace platform {

namespace {
const QString kEllipsis = QStringLiteral("\u2026");
}

TextLine::TextLine(QString text, Font font, QColor color)
    : m_text(std::move(text)), m_font(std::move(font)), m_color(color)
{
    // A line is never broken: line-break characters show as spaces rather than as missing glyphs.
    for (QChar& c : m_text)
        if (c == u'\n' || c == u'\r' || c == u'\v' || c == QChar(0x85) || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u' ';
}

double TextLine::width() const
{
    // A negative m_width means not measured yet; the measured value is kept for later calls.
    if (m_width < 0)
        m_width = m_text.isEmpty() ? 0 : m_font.metrics().horizontalAdvance(m_text);
    return m_width;
}

QRectF TextLine::opticalBounds() const
{
    if (m_text.isEmpty())
        return {};
    const QRectF r = m_font.metrics().tightBoundingRect(m_text); // y down from the baseline
    // Flips to y-up: a box from 10 above to 2 below the baseline has bottom 2, so it now starts at
    // -2 with height 12.
    return QRectF(r.x(), -r.bottom(), r.width(), r.height());
}

std::optional<TextLine> TextLine::truncated(double width) const
{
    if (!std::isfinite(width) && width > 0)
        return *this;
    // Written as a negation so that not-a-number fails here together with negative widths.
    if (!(width >= 0))
        return std::nullopt;
    if (this->width() <= width)
        return *this;
    const QFontMetricsF& fm = m_font.metrics();
    const double ellipsisWidth = fm.horizontalAdvance(kEllipsis);
    if (ellipsisWidth > width)
        return std::nullopt;
    // Binary search over grapheme boundaries for the longest prefix that fits with the ellipsis.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, m_text);
    std::vector<qsizetype> bounds;
    bounds.reserve(size_t(m_text.size()) + 1);
    // toNextBoundary gives -1 past the end, which stops the loop. Cutting at these positions never
    // splits a letter from its combining marks.
    for (qsizetype p = 0; p >= 0; p = finder.toNextBoundary())
        bounds.push_back(p);
    // Neither end needs measuring: the empty prefix fits because the ellipsis does, and the whole
    // text is already known to be too wide.
    size_t lo = 0, hi = bounds.size() - 1; // bounds[lo] fits, bounds[hi] is the whole text
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (fm.horizontalAdvance(QStringView(m_text).left(bounds[mid]).toString()) + ellipsisWidth <= width)
            lo = mid;
        else
            hi = mid;
    }
    QString prefix = m_text.left(bounds[lo]);
    // Spaces before the cut are removed, so "Hello " becomes "Hello" directly followed by the
    // ellipsis.
    while (!prefix.isEmpty() && prefix.back().isSpace())
        prefix.chop(1);
    return TextLine(prefix + kEllipsis, m_font, m_color);
}

qsizetype suggestLineBreak(const QString& text, const Font& font, qsizetype start, double width)
{
    if (start < 0 || start >= text.size())
        return 0;
    QString rest = text.mid(start);
    // Hard line breaks end a line, as in CoreText; QTextLayout only honours U+2028.
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const char16_t c = rest[i].unicode();
        // In a CR LF pair just the LF is replaced, so the pair makes one break, not two. Replacing
        // character for character keeps the count valid for the original text.
        const bool crBeforeLf = c == u'\r' && i + 1 < rest.size() && rest[i + 1] == u'\n';
        if ((c == u'\n' || c == u'\r' || c == u'\u2029' || c == u'\u0085' || c == u'\v') && !crBeforeLf)
            rest[i] = QChar::LineSeparator;
    }
    QTextLayout layout(rest, font.qfont(), const_cast<QImage*>(&FontTable::metricsDevice()));
    QTextOption option;
    // A word wider than the line is broken inside, so it does not run past the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    qsizetype count = 0;
    if (line.isValid()) {
        // A non-finite width becomes a very long line, where hard breaks decide, and a negative
        // one becomes 0.
        line.setLineWidth(std::isfinite(width) ? std::max(width, 0.0) : 1e9);
        count = line.textLength();
    }
    layout.endLayout();
    return count;
}

} // namespace platform
