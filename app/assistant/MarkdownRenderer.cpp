#include "MarkdownRenderer.h"

#include "graphics/FontTable.h"
#include "text/FontTraits.h"
#include "text/Markdown.h"
#include "text/TextDocument.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

using platform::text::AttributedString;
using platform::text::Attributes;
using platform::text::FontTrait;
using platform::text::ParagraphStyle;
using platform::text::TabStop;
using Node = platform::text::markdown::Node;

namespace {

struct MarkdownStyle
{
    std::array<QFont, 6> headingFonts; // levels 1 to 6
    QFont body;
    QFont code;
    QFont listPrefix;
    QColor color;
    QColor link;
    QColor quote;
    ParagraphStyle heading;
    ParagraphStyle bodyParagraph;
    ParagraphStyle codeParagraph; // inset by 8
    double largestPrefixWidth = 0;
    double indentation = 0;
};

constexpr double kPrefixGap = 8;
constexpr double kQuoteIndent = 10;
constexpr double kCodeInset = 8;
// Lists and quotes nested deeper than this add no column of their own: a line of text lays out in
// time that grows with the square of its tab stops, and no answer needs more columns than these.
constexpr int kMaxNesting = 10;

// A font of the table at `size` in the base font's unit: points, or pixels for the panels' fonts
// that follow a widget's font scale.
QFont sizedLike(const QFont& base, QFont font, double size)
{
    if (base.pointSizeF() <= 0 && base.pixelSize() > 0)
        font.setPixelSize(std::max(1, int(std::lround(size))));
    return font;
}

MarkdownStyle makeStyle(const QFont& baseFont, const QColor& color)
{
    MarkdownStyle s;
    constexpr double usualBase = 13;
    const double base = baseFont.pointSizeF() > 0  ? baseFont.pointSizeF()
                        : baseFont.pixelSize() > 0 ? baseFont.pixelSize()
                                                   : usualBase;
    // Headings and code keep their proportion to the body at any size (a larger font scale).
    const double proportion = base / usualBase;
    const std::array<double, 6> growth{6, 4, 2, 1, 0, 0};
    for (std::size_t i = 0; i < growth.size(); ++i) {
        const double size = base + growth[i] * proportion;
        s.headingFonts[i] = sizedLike(
            baseFont, platform::FontTable::systemFont(size, platform::FontWeight::Bold).qfont(), size);
    }
    s.body = baseFont;
    const double codeSize = base - proportion;
    s.code =
        sizedLike(baseFont, platform::FontTable::font(QStringLiteral("Menlo"), codeSize).qfont(), codeSize);
    s.code.setFixedPitch(true);
    s.listPrefix = baseFont;
    s.color = color;
    s.link = QColor::fromRgbF(0.62f, 0.78f, 1.0f, 1.0f);
    s.quote = color;
    s.quote.setAlphaF(0.65f);
    s.heading.spacingAfter = 8;
    s.bodyParagraph.spacingBefore = 8;
    s.bodyParagraph.spacingAfter = 8;
    s.bodyParagraph.lineSpacing = 8;
    s.codeParagraph.spacingBefore = 8 + kCodeInset;
    s.codeParagraph.spacingAfter = 8 + kCodeInset;
    s.codeParagraph.firstLineHeadIndent = kCodeInset;
    s.codeParagraph.headIndent = kCodeInset;
    s.codeParagraph.tailIndent = -kCodeInset;
    double widestDigit = 0;
    for (char d = '0'; d <= '9'; ++d)
        widestDigit =
            std::max(widestDigit, platform::text::typesetWidth(s.listPrefix, QString(QLatin1Char(d))));
    s.largestPrefixWidth = 2 * widestDigit + platform::text::typesetWidth(s.listPrefix, QStringLiteral("."));
    s.indentation = s.largestPrefixWidth + kPrefixGap;
    return s;
}

Attributes fontAndColor(const QFont& font, const QColor& color)
{
    Attributes a;
    a.font = font;
    a.color = color;
    return a;
}

bool isParagraphEnd(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == platform::text::kParagraphSeparator;
}

// What the blocks and spans around a run give it, worked out on the way down so that every run is
// styled once: the cost stays linear however deep the nesting.
struct Context
{
    bool italic = false;
    bool bold = false;
    const QFont* headingFont = nullptr;
    std::optional<QColor> color; // the outermost span or block that sets one wins
    std::optional<QString> link;
    const ParagraphStyle* blockStyle = nullptr; // the paragraph or heading the run sits in
    double indent = 0;                          // every enclosing quote and list item
    double quoteIndent = 0;                     // the enclosing quotes alone
    int item = -1;                              // innermost enclosing list item, in m_items
    int nesting = 0;                            // enclosing quotes and list items given a column
};

// Walks cmark's tree with an explicit stack: nesting as deep as the input allows never grows the
// call stack.
class Walker
{
public:
    explicit Walker(const MarkdownStyle& style) : m_style(style) {}

    AttributedString build(const Node& root)
    {
        struct Frame
        {
            Node node;
            std::vector<Node> children;
            std::size_t next = 0;
            Context context;
            qsizetype listIndex = 0; // lists: the next item's number
            bool ownsItem = false;   // items: an entry of m_items was made for it
        };
        std::vector<Frame> stack;
        const auto push = [&](const Node& node, const Context& context) {
            stack.push_back({node, node.children(), 0, context, 0, false});
        };
        push(root, Context{});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.children.size()) {
                leave(top.node, top.context, top.ownsItem);
                stack.pop_back();
                continue;
            }
            const Node child = top.children[top.next++];
            Context context = top.context;
            bool ownColumn = false;
            if (child.type() == Node::Type::item) {
                const Node& list = top.node;
                const QString prefix =
                    list.type() == Node::Type::list && list.isOrderedList()
                        ? QString::number(qint64(list.listStart()) + qint64(top.listIndex)) + QLatin1Char('.')
                        : QStringLiteral("•");
                ++top.listIndex;
                ownColumn = context.nesting < kMaxNesting;
                if (ownColumn)
                    enterItem(prefix, context);
                else // deeper: the marker stays, in the innermost column
                    write(prefix + QLatin1Char(' '), fontAndColor(m_style.listPrefix, m_style.color),
                          context);
            } else if (!enter(child, context)) {
                continue; // a leaf, already written
            }
            push(child, context);
            stack.back().ownsItem = ownColumn;
        }
        return std::move(m_out);
    }

private:
    struct ItemFrame
    {
        ParagraphStyle leading;
        ParagraphStyle trailing;
        double outerIndent = 0;
        qsizetype endsBefore = 0; // paragraph ends written before the item began
    };

    // Writes a leaf and returns false, or narrows the context for the node's children.
    bool enter(const Node& node, Context& context)
    {
        switch (node.type()) {
        case Node::Type::text:
            write(node.literal(), fontAndColor(m_style.body, m_style.color), context);
            return false;
        case Node::Type::softBreak:
            write(QStringLiteral(" "), {}, context);
            return false;
        case Node::Type::lineBreak:
            write(QString(platform::text::kLineSeparator), {}, context);
            return false;
        case Node::Type::code:
        case Node::Type::htmlInline:
            write(node.literal(), fontAndColor(m_style.code, m_style.color), context);
            return false;
        case Node::Type::emphasis:
            context.italic = true;
            return true;
        case Node::Type::strong:
            context.bold = true;
            return true;
        case Node::Type::link:
        case Node::Type::image: {
            const QString url = node.url();
            // Model output is untrusted: only links the user may safely open become links.
            if (!url.isEmpty() && platform::text::isOpenableLink(url)) {
                if (!context.link)
                    context.link = url;
                if (!context.color)
                    context.color = m_style.link;
            }
            return true;
        }
        case Node::Type::paragraph:
            context.blockStyle = &m_style.bodyParagraph;
            return true;
        case Node::Type::heading: {
            const int level = node.headingLevel();
            context.headingFont =
                &m_style.headingFonts[std::size_t(level >= 2 && level <= 6 ? level - 1 : 0)];
            if (!context.color)
                context.color = m_style.color;
            context.blockStyle = &m_style.heading;
            return true;
        }
        case Node::Type::codeBlock:
        case Node::Type::htmlBlock:
            codeBlock(node, context);
            return false;
        case Node::Type::thematicBreak: {
            Attributes a;
            a.paragraphStyle = ParagraphStyle{};
            write(QString(QChar(0x200B)) + QLatin1Char('\n'), a, context);
            return false;
        }
        case Node::Type::blockQuote:
            if (!context.color)
                context.color = m_style.quote;
            if (context.nesting < kMaxNesting) {
                ++context.nesting;
                context.indent += kQuoteIndent;
                context.quoteIndent += kQuoteIndent;
            }
            return true;
        default:
            return true;
        }
    }

    void enterItem(const QString& prefix, Context& context)
    {
        const double indentation = m_style.indentation;
        auto width = m_prefixWidths.constFind(prefix);
        if (width == m_prefixWidths.constEnd())
            width = m_prefixWidths.insert(prefix, platform::text::typesetWidth(m_style.listPrefix, prefix));
        const double prefixWidth = *width;
        ItemFrame item;
        item.leading.spacingBefore = 4;
        item.leading.spacingAfter = 8;
        item.leading.firstLineHeadIndent = m_style.largestPrefixWidth - prefixWidth;
        item.leading.tabStops = {
            TabStop{indentation + std::max(0.0, prefixWidth - m_style.largestPrefixWidth)}};
        item.leading.headIndent = indentation;
        item.trailing.spacingBefore = 4;
        item.trailing.spacingAfter = 8;
        item.trailing.firstLineHeadIndent = indentation;
        item.trailing.headIndent = indentation;
        item.outerIndent = context.indent;
        item.endsBefore = m_paragraphEnds;
        m_items.push_back(std::move(item));
        context.item = int(m_items.size()) - 1;
        ++context.nesting;
        context.indent += indentation;
        write(prefix + QLatin1Char('\t'), fontAndColor(m_style.listPrefix, m_style.color), context);
    }

    // Block separators, written once the node's children are.
    void leave(const Node& node, const Context& context, bool ownsItem)
    {
        switch (node.type()) {
        case Node::Type::paragraph:
        case Node::Type::heading:
        case Node::Type::blockQuote:
        case Node::Type::list:
            separate(node, context);
            break;
        case Node::Type::item:
            separate(node, context);
            if (ownsItem)
                m_items.pop_back();
            break;
        default:
            break;
        }
    }

    void separate(const Node& node, const Context& context)
    {
        if (node.hasNextSibling())
            write(QString(platform::text::kParagraphSeparator), {}, context);
    }

    void codeBlock(const Node& node, const Context& context)
    {
        QString literal = node.literal();
        while (!literal.isEmpty() &&
               (literal.front() == QLatin1Char('\n') || literal.front() == QLatin1Char('\r')))
            literal.remove(0, 1);
        while (!literal.isEmpty() &&
               (literal.back() == QLatin1Char('\n') || literal.back() == QLatin1Char('\r')))
            literal.chop(1);
        literal.replace(QStringLiteral("\r\n"), QString(platform::text::kLineSeparator));
        literal.replace(QLatin1Char('\n'), platform::text::kLineSeparator);
        literal.replace(QLatin1Char('\r'), platform::text::kLineSeparator);
        if (node.hasNextSibling())
            literal += platform::text::kParagraphSeparator;
        Attributes a = fontAndColor(m_style.code, m_style.color);
        a.paragraphStyle = m_style.codeParagraph;
        // Its own font, colour and paragraph style replace the spans' (a code block has none).
        Context block = context;
        block.blockStyle = nullptr;
        write(literal, a, block);
    }

    // Appends text, cut after each paragraph end: a list item styles its first paragraph apart.
    void write(const QString& text, const Attributes& own, const Context& context)
    {
        qsizetype start = 0;
        while (start < text.size()) {
            qsizetype end = start;
            while (end < text.size() && !isParagraphEnd(text[end]))
                ++end;
            const qsizetype length = std::min(end + 1, text.size()) - start;
            writePiece(text.mid(start, length), end < text.size(), own, context);
            start += length;
        }
    }

    void writePiece(const QString& piece, bool endsParagraph, const Attributes& own, const Context& context)
    {
        Attributes a = own;
        if (a.font) {
            QFont f = *a.font;
            if (context.italic)
                f = platform::text::withTrait(f, FontTrait::italic);
            if (context.bold)
                f = platform::text::withTrait(f, FontTrait::bold);
            if (context.headingFont) {
                QFont h = *context.headingFont;
                for (FontTrait t : {FontTrait::monospace, FontTrait::italic, FontTrait::bold})
                    if (platform::text::hasTrait(f, t) && !platform::text::hasTrait(h, t))
                        h = platform::text::withTrait(h, t);
                f = h;
            }
            a.font = f;
        }
        if (context.color)
            a.color = context.color;
        if (context.link)
            a.link = context.link;
        if (context.blockStyle)
            a.paragraphStyle = *context.blockStyle;

        // A paragraph end right after another is a paragraph of its own, which list items leave alone.
        const bool lone = endsParagraph && piece.size() == 1 && m_lastWasParagraphEnd;
        if (a.paragraphStyle) {
            const double indent = lone ? context.quoteIndent : context.indent;
            if (indent != 0)
                a.paragraphStyle = a.paragraphStyle->indented(indent);
        } else if (context.item >= 0 && !lone) {
            const ItemFrame& item = m_items[std::size_t(context.item)];
            const bool first = m_paragraphEnds == item.endsBefore;
            a.paragraphStyle = (first ? item.leading : item.trailing).indented(item.outerIndent);
        }
        m_out.append(piece, a);
        if (endsParagraph)
            ++m_paragraphEnds;
        if (!piece.isEmpty())
            m_lastWasParagraphEnd = endsParagraph;
    }

    const MarkdownStyle& m_style;
    AttributedString m_out;
    std::vector<ItemFrame> m_items;
    QHash<QString, double> m_prefixWidths; // measuring text is slow: "•" and "1." recur
    qsizetype m_paragraphEnds = 0;
    bool m_lastWasParagraphEnd = false;
};

} // namespace

namespace MarkdownRenderer {

AttributedString render(const QString& markdown, const QFont& baseFont, const QColor& color)
{
    const MarkdownStyle style = makeStyle(baseFont, color);
    const auto document = platform::text::markdown::Document::parse(markdown);
    if (!document.root() || document.root()->type() != Node::Type::document)
        return AttributedString(markdown, fontAndColor(baseFont, color));
    Walker walker(style);
    return walker.build(*document.root());
}

} // namespace MarkdownRenderer
