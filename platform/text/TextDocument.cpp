/*
 * Fills a QTextDocument from an attributed string and reads ranges of it back as plain text.
 * setDocumentContent walks the string paragraph by paragraph, turning the paragraph's style into a
 * block format and the attributes of its runs into char formats. Links pass through isOpenableLink
 * on the way, so a link with another scheme is laid out as ordinary text. The runs must be sorted
 * by start, because the run index only moves forward.
 */
#include "text/TextDocument.h"

#include "text/FontTraits.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

namespace platform::text {

bool isOpenableLink(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    // A mailto URL carries its address in the path and has no host, so it is judged by its path:
    // "mailto:" alone is refused, as is a web address without a host.
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool isOpenableLink(const QString& url)
{
    // StrictMode makes a malformed string an invalid QUrl, which the other overload refuses, where
    // the tolerant mode would try to repair it.
    return isOpenableLink(QUrl(url.trimmed(), QUrl::StrictMode));
}

namespace {

bool isParagraphEnd(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == kParagraphSeparator;
}

QTextBlockFormat blockFormat(const std::optional<ParagraphStyle>& style)
{
    QTextBlockFormat f;
    if (!style)
        return f;
    f.setTopMargin(style->spacingBefore);
    f.setBottomMargin(style->spacingAfter);
    f.setLeftMargin(style->headIndent);
    // Qt counts the text indent from the left margin: a head indent of 20 with a first line at 5
    // gives a margin of 20 and an indent of -15, a hanging indent.
    f.setTextIndent(style->firstLineHeadIndent - style->headIndent);
    // A tail indent of zero or less is an inset from the right edge, so -10 becomes a right margin
    // of 10. A positive one leaves the margin unset.
    if (style->tailIndent <= 0)
        f.setRightMargin(-style->tailIndent);
    if (style->lineSpacing > 0)
        f.setLineHeight(style->lineSpacing, QTextBlockFormat::LineDistanceHeight);
    QList<QTextOption::Tab> tabs;
    for (const TabStop& t : style->tabStops) {
        // Qt measures tab positions from where the paragraph's first line starts.
        const QTextOption::TabType type = t.alignment & Qt::AlignRight     ? QTextOption::RightTab
                                          : t.alignment & Qt::AlignHCenter ? QTextOption::CenterTab
                                                                           : QTextOption::LeftTab;
        tabs.append(QTextOption::Tab(t.location - style->firstLineHeadIndent, type));
    }
    if (!tabs.isEmpty())
        f.setTabPositions(tabs);
    return f;
}

QTextCharFormat charFormat(const Attributes& a)
{
    QTextCharFormat f;
    if (a.font)
        f.setFont(screenFont(*a.font), QTextCharFormat::FontPropertiesAll);
    if (a.color)
        f.setForeground(*a.color);
    if (a.link && isOpenableLink(*a.link)) {
        f.setAnchor(true);
        f.setAnchorHref(a.link->trimmed());
        f.setToolTip(a.link->trimmed());
    }
    return f;
}

} // namespace

void setDocumentContent(QTextDocument& document, const AttributedString& text)
{
    // One edit block: the view lays the document out once, not after every insertion. Runs and
    // paragraphs are both in text order, so one pass over each keeps a long answer linear.
    const bool undo = document.isUndoRedoEnabled();
    document.setUndoRedoEnabled(false);
    document.clear();
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    const QString& s = text.string();
    const std::vector<AttributedString::Run>& runs = text.runs();
    std::size_t run = 0;
    // Moves `run` past the runs that end at or before `index`, so indexes must not decrease from
    // call to call. An index that no run covers gets default attributes.
    const auto attributesAt = [&](qsizetype index) {
        while (run < runs.size() && runs[run].start + runs[run].length <= index)
            ++run;
        return run < runs.size() && runs[run].start <= index ? runs[run].attributes : Attributes();
    };
    bool firstBlock = true;
    qsizetype paragraphStart = 0;
    // The comparison is <= so that text ending in a separator gets a last, empty paragraph: "a\n"
    // has size 2, its second pass starts at 2 and takes its style from index 1. Empty text still
    // formats one block.
    while (paragraphStart <= s.size()) {
        qsizetype end = paragraphStart;
        while (end < s.size() && !isParagraphEnd(s[end]))
            ++end;
        const QTextBlockFormat format = blockFormat(
            attributesAt(paragraphStart < s.size() ? paragraphStart : std::max<qsizetype>(0, s.size() - 1))
                .paragraphStyle);
        // A cleared document already holds one block. Inserting another for the first paragraph
        // would leave an empty line on top.
        if (firstBlock)
            cursor.setBlockFormat(format);
        else
            cursor.insertBlock(format);
        firstBlock = false;
        // Uses an index of its own because a run may reach into the next paragraph, which must
        // find it again. A run over 0 to 10 is clipped to 4 to 7 for a paragraph at 4 to 7.
        for (std::size_t i = run; i < runs.size() && runs[i].start < end; ++i) {
            const qsizetype a = std::max(runs[i].start, paragraphStart);
            const qsizetype b = std::min(runs[i].start + runs[i].length, end);
            if (a < b)
                cursor.insertText(s.mid(a, b - a), charFormat(runs[i].attributes));
        }
        if (end >= s.size())
            break;
        paragraphStart = end + 1;
    }
    cursor.endEditBlock();
    document.setUndoRedoEnabled(undo);
}

QString plainText(const QTextDocument& document, int start, int end)
{
    // QTextCursor takes only a non-const document. The cursor here just selects and reads, so the
    // document keeps its content.
    QTextCursor cursor(const_cast<QTextDocument*>(&document));
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    QString t = cursor.selectedText();
    t.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    t.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return t;
}

} // namespace platform::text
