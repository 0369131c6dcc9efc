#include "MarkdownRenderer.h"

#include "graphics/FontTable.h"
#include "text/FontTraits.h"
#include "text/Markdown.h"
#include "text/TextDocument.h"

#include <algorithm>
#include <array>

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

QFont systemBold(double size)
{
    return platform::FontTable::systemFont(size, platform::FontWeight::Bold).qfont();
}

MarkdownStyle makeStyle(const QFont& baseFont, const QColor& color)
{
    MarkdownStyle s;
    const double base = baseFont.pointSizeF() > 0 ? baseFont.pointSizeF() : 13;
    const std::array<double, 6> growth{6, 4, 2, 1, 0, 0};
    for (std::size_t i = 0; i < growth.size(); ++i)
        s.headingFonts[i] = systemBold(base + growth[i]);
    s.body = baseFont;
    s.code = platform::FontTable::font(QStringLiteral("Menlo"), base - 1).qfont();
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

class Walker
{
public:
    explicit Walker(const MarkdownStyle& style) : m_style(style) {}

    AttributedString build(const Node& node)
    {
        switch (node.type()) {
        case Node::Type::text:
            return AttributedString(node.literal(), fontAndColor(m_style.body, m_style.color));
        case Node::Type::softBreak:
            return AttributedString(QStringLiteral(" "));
        case Node::Type::lineBreak:
            return AttributedString(QString(platform::text::kLineSeparator));
        case Node::Type::code:
        case Node::Type::htmlInline:
            return AttributedString(node.literal(), fontAndColor(m_style.code, m_style.color));
        case Node::Type::emphasis:
            return withFonts(children(node), FontTrait::italic);
        case Node::Type::strong:
            return withFonts(children(node), FontTrait::bold);
        case Node::Type::link:
        case Node::Type::image: {
            AttributedString s = children(node);
            const QString url = node.url();
            // Model output is untrusted: only links the user may safely open become links.
            if (!url.isEmpty() && platform::text::isOpenableLink(url)) {
                Attributes a;
                a.link = url;
                a.color = m_style.link;
                s.add(a);
            }
            return s;
        }
        case Node::Type::paragraph: {
            AttributedString s = separated(children(node), node);
            Attributes a;
            a.paragraphStyle = m_style.bodyParagraph;
            s.add(a);
            return s;
        }
        case Node::Type::heading:
            return heading(node);
        case Node::Type::codeBlock:
        case Node::Type::htmlBlock:
            return codeBlock(node);
        case Node::Type::thematicBreak: {
            AttributedString s(QString(QChar(0x200B)) + QLatin1Char('\n'));
            Attributes a;
            a.paragraphStyle = ParagraphStyle{};
            s.add(a);
            return s;
        }
        case Node::Type::blockQuote: {
            AttributedString s = separated(children(node), node);
            s.updateParagraphStyles([](const ParagraphStyle& p) { return p.indented(kQuoteIndent); });
            Attributes a;
            a.color = m_style.quote;
            s.add(a);
            return s;
        }
        case Node::Type::list:
            return list(node);
        case Node::Type::item:
            return item(node);
        case Node::Type::document:
            return children(node);
        default:
            return children(node);
        }
    }

private:
    AttributedString children(const Node& node)
    {
        AttributedString s;
        for (const Node& child : node.children())
            s.append(build(child));
        return s;
    }

    static AttributedString separated(AttributedString s, const Node& node)
    {
        if (node.hasNextSibling())
            s.append(QString(platform::text::kParagraphSeparator));
        return s;
    }

    static AttributedString withFonts(AttributedString s, FontTrait trait)
    {
        s.updateFonts([trait](const QFont& f) { return platform::text::withTrait(f, trait); });
        return s;
    }

    AttributedString heading(const Node& node)
    {
        AttributedString s = separated(children(node), node);
        const int level = node.headingLevel();
        const QFont& headingFont =
            m_style.headingFonts[std::size_t(level >= 2 && level <= 6 ? level - 1 : 0)];
        s.updateFonts([&](const QFont& runFont) {
            QFont f = headingFont;
            for (FontTrait t : {FontTrait::monospace, FontTrait::italic, FontTrait::bold})
                if (platform::text::hasTrait(runFont, t) && !platform::text::hasTrait(f, t))
                    f = platform::text::withTrait(f, t);
            return f;
        });
        Attributes a;
        a.color = m_style.color;
        a.paragraphStyle = m_style.heading;
        s.add(a);
        return s;
    }

    AttributedString codeBlock(const Node& node)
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
        AttributedString s = separated(AttributedString(literal), node);
        Attributes a = fontAndColor(m_style.code, m_style.color);
        a.paragraphStyle = m_style.codeParagraph;
        s.set(a);
        return s;
    }

    AttributedString list(const Node& node)
    {
        const std::vector<Node> items = node.children();
        std::vector<QString> prefixes;
        for (std::size_t i = 0; i < items.size(); ++i)
            prefixes.push_back(node.isOrderedList()
                                   ? QString::number(qint64(node.listStart()) + qint64(i)) + QLatin1Char('.')
                                   : QStringLiteral("•"));
        m_prefixes.push_back({std::move(prefixes), 0});
        AttributedString s;
        for (const Node& child : items)
            s.append(build(child));
        m_prefixes.pop_back();
        return separated(std::move(s), node);
    }

    QString nextPrefix()
    {
        if (m_prefixes.empty())
            return QStringLiteral("•");
        auto& [sequence, next] = m_prefixes.back();
        return next < sequence.size() ? sequence[next++] : QStringLiteral("•");
    }

    AttributedString item(const Node& node)
    {
        const QString prefix = nextPrefix();
        AttributedString s = children(node);
        s.insert(
            0, AttributedString(prefix + QLatin1Char('\t'), fontAndColor(m_style.listPrefix, m_style.color)));
        s = separated(std::move(s), node);

        const double indentation = m_style.indentation;
        const double prefixWidth = platform::text::typesetWidth(m_style.listPrefix, prefix);
        ParagraphStyle leading;
        leading.spacingBefore = 4;
        leading.spacingAfter = 8;
        leading.firstLineHeadIndent = m_style.largestPrefixWidth - prefixWidth;
        leading.tabStops = {TabStop{indentation + std::max(0.0, prefixWidth - m_style.largestPrefixWidth)}};
        leading.headIndent = indentation;
        ParagraphStyle trailing;
        trailing.spacingBefore = 4;
        trailing.spacingAfter = 8;
        trailing.firstLineHeadIndent = indentation;
        trailing.headIndent = indentation;

        const QString& text = s.string();
        bool first = true;
        qsizetype start = 0;
        while (start < text.size()) {
            qsizetype end = start;
            while (end < text.size() && !isParagraphEnd(text[end]))
                ++end;
            const qsizetype length = std::min(end + 1, text.size()) - start; // with its separator
            if (length > 1) {
                s.updateParagraphStyles([&](const ParagraphStyle& p) { return p.indented(indentation); },
                                        start, length);
                Attributes a;
                a.paragraphStyle = first ? leading : trailing;
                s.fill(a, start, length);
                first = false;
            }
            start = end + 1;
        }
        return s;
    }

    const MarkdownStyle& m_style;
    std::vector<std::pair<std::vector<QString>, std::size_t>> m_prefixes;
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
