/*
 * Keeps a text and its attribute runs in step through every edit. The runs lie in text order
 * without gaps, none is empty, and neighbours with equal attributes are merged. Text grows through
 * append, on which substring and insert are built. Attribute changes all pass through forEachRun,
 * which cuts runs at the edges of the range, applies the change and merges again.
 */
#include "text/AttributedString.h"

#include <algorithm>

namespace platform::text {

// Works on a copy. With amount 20, a head indent of 10 becomes 30 and a tab stop at 40 moves to
// 60, while tailIndent keeps its value.
ParagraphStyle ParagraphStyle::indented(double amount) const
{
    ParagraphStyle s = *this;
    s.firstLineHeadIndent += amount;
    s.headIndent += amount;
    for (TabStop& t : s.tabStops)
        t.location += amount;
    return s;
}

AttributedString::AttributedString(const QString& text, const Attributes& attributes) : m_text(text)
{
    // Empty text gets no run, so its attributes are dropped; this keeps empty runs out of the
    // list.
    if (!text.isEmpty())
        m_runs.push_back({0, text.size(), attributes});
}

Attributes AttributedString::attributesAt(qsizetype index) const
{
    // Runs are in text order: the last one starting at or before index is the only candidate.
    const auto after = std::upper_bound(m_runs.begin(), m_runs.end(), index,
                                        [](qsizetype i, const Run& r) { return i < r.start; });
    // Taken for empty text or a negative index.
    if (after == m_runs.begin())
        return {};
    const Run& r = *std::prev(after);
    // Fails only for an index at or past the end of the text, which has no attributes.
    return index < r.start + r.length ? r.attributes : Attributes();
}

AttributedString AttributedString::substring(qsizetype start, qsizetype length) const
{
    start = std::clamp<qsizetype>(start, 0, m_text.size());
    // A negative length means up to the end. In a text of 5, start 3 with length 10 ends at 5.
    const qsizetype end = length < 0 ? m_text.size() : std::min(m_text.size(), start + length);
    AttributedString out;
    for (const Run& r : m_runs) {
        const qsizetype a = std::max(r.start, start);
        const qsizetype b = std::min(r.start + r.length, end);
        // Runs outside the range give a >= b and are skipped; those crossing an edge contribute
        // only their overlap.
        if (a < b)
            out.append(m_text.mid(a, b - a), r.attributes);
    }
    return out;
}

void AttributedString::append(const AttributedString& other)
{
    // Both sides are already merged: only the runs meeting at the join can merge, so appending
    // costs what is appended, not the whole text.
    const qsizetype offset = m_text.size();
    m_text += other.m_text;
    for (const Run& r : other.m_runs) {
        if (r.length <= 0)
            continue;
        // Extending the last run needs no new start: {0,2} followed by an equal run of length 2
        // becomes {0,4}.
        if (!m_runs.empty() && m_runs.back().attributes == r.attributes) {
            m_runs.back().length += r.length;
            continue;
        }
        Run shifted = r;
        // Starts in other count from its own beginning, so they move by the length this text had
        // before it grew.
        shifted.start += offset;
        m_runs.push_back(std::move(shifted));
    }
}

void AttributedString::append(const QString& text, const Attributes& attributes)
{
    append(AttributedString(text, attributes));
}

// Builds the result aside and assigns it last, so other may be this same string. A run cut at the
// insertion point is joined again when the inserted attributes equal its own.
void AttributedString::insert(qsizetype at, const AttributedString& other)
{
    at = std::clamp<qsizetype>(at, 0, m_text.size());
    AttributedString result = substring(0, at);
    result.append(other);
    result.append(substring(at, -1));
    *this = std::move(result);
}

void AttributedString::splitAt(qsizetype index)
{
    for (std::size_t i = 0; i < m_runs.size(); ++i) {
        Run& r = m_runs[i];
        // Both comparisons are strict: an index on a run's edge needs no cut, and cutting there
        // would create an empty run.
        if (index > r.start && index < r.start + r.length) {
            Run tail = r;
            tail.start = index;
            // Computed before r is shortened. Cutting {0,5} at 2 gives {0,2} and {2,3}.
            tail.length = r.start + r.length - index;
            r.length = index - r.start;
            m_runs.insert(m_runs.begin() + qsizetype(i) + 1, std::move(tail));
            // The insertion may have moved the runs in memory, so r must not be used afterwards;
            // at most one run can contain the index anyway.
            return;
        }
    }
}

// Restores the merged form after a change. Adding lengths is enough because neighbouring runs
// touch, so the first one's start stays right.
void AttributedString::coalesce()
{
    std::vector<Run> merged;
    for (Run& r : m_runs) {
        if (r.length <= 0)
            continue;
        if (!merged.empty() && merged.back().attributes == r.attributes)
            merged.back().length += r.length;
        else
            merged.push_back(std::move(r));
    }
    m_runs = std::move(merged);
}

void AttributedString::forEachRun(qsizetype start, qsizetype length,
                                  const std::function<void(Attributes&)>& apply)
{
    start = std::clamp<qsizetype>(start, 0, m_text.size());
    const qsizetype end = length < 0 ? m_text.size() : std::min(m_text.size(), start + length);
    if (start >= end)
        return;
    splitAt(start);
    splitAt(end);
    // After the two cuts each run lies wholly inside or outside the range. One run of 10 with
    // start 2 and length 3 becomes {0,2}, {2,3}, {5,5}, and apply sees only the middle one, once.
    for (Run& r : m_runs)
        if (r.start >= start && r.start + r.length <= end)
            apply(r.attributes);
    coalesce();
}

void AttributedString::set(const Attributes& attributes, qsizetype start, qsizetype length)
{
    // Keys absent from attributes are cleared too, unlike in add.
    forEachRun(start, length, [&](Attributes& a) { a = attributes; });
}

void AttributedString::add(const Attributes& attributes, qsizetype start, qsizetype length)
{
    forEachRun(start, length, [&](Attributes& a) {
        if (attributes.font)
            a.font = attributes.font;
        if (attributes.color)
            a.color = attributes.color;
        if (attributes.paragraphStyle)
            a.paragraphStyle = attributes.paragraphStyle;
        if (attributes.link)
            a.link = attributes.link;
    });
}

void AttributedString::fill(const Attributes& attributes, qsizetype start, qsizetype length)
{
    // Each key is tested by itself, so a run with a font but no color can still receive the color.
    forEachRun(start, length, [&](Attributes& a) {
        if (attributes.font && !a.font)
            a.font = attributes.font;
        if (attributes.color && !a.color)
            a.color = attributes.color;
        if (attributes.paragraphStyle && !a.paragraphStyle)
            a.paragraphStyle = attributes.paragraphStyle;
        if (attributes.link && !a.link)
            a.link = attributes.link;
    });
}

void AttributedString::updateFonts(const std::function<QFont(const QFont&)>& f, qsizetype start,
                                   qsizetype length)
{
    forEachRun(start, length, [&](Attributes& a) {
        if (a.font)
            a.font = f(*a.font);
    });
}

void AttributedString::updateColors(const std::function<QColor(const QColor&)>& f, qsizetype start,
                                    qsizetype length)
{
    forEachRun(start, length, [&](Attributes& a) {
        if (a.color)
            a.color = f(*a.color);
    });
}

void AttributedString::updateParagraphStyles(const std::function<ParagraphStyle(const ParagraphStyle&)>& f,
                                             qsizetype start, qsizetype length)
{
    forEachRun(start, length, [&](Attributes& a) {
        if (a.paragraphStyle)
            a.paragraphStyle = f(*a.paragraphStyle);
    });
}

} // namespace platform::text
