/*
 * Parses Markdown with cmark and presents the resulting tree through Qt types. Document::parse
 * builds the tree and holds it, while a Node only points into it and asks cmark for each value
 * when called. Nodes must therefore not be used after the tree is freed.
 */
#include "text/Markdown.h"

#include <cmark.h>

namespace platform::text::markdown {

Node::Type Node::type() const
{
    switch (cmark_node_get_type(m_node)) {
    case CMARK_NODE_DOCUMENT:
        return Type::document;
    case CMARK_NODE_BLOCK_QUOTE:
        return Type::blockQuote;
    case CMARK_NODE_LIST:
        return Type::list;
    case CMARK_NODE_ITEM:
        return Type::item;
    case CMARK_NODE_CODE_BLOCK:
        return Type::codeBlock;
    case CMARK_NODE_HTML_BLOCK:
        return Type::htmlBlock;
    case CMARK_NODE_CUSTOM_BLOCK:
        return Type::customBlock;
    case CMARK_NODE_PARAGRAPH:
        return Type::paragraph;
    case CMARK_NODE_HEADING:
        return Type::heading;
    case CMARK_NODE_THEMATIC_BREAK:
        return Type::thematicBreak;
    case CMARK_NODE_TEXT:
        return Type::text;
    case CMARK_NODE_SOFTBREAK:
        return Type::softBreak;
    case CMARK_NODE_LINEBREAK:
        return Type::lineBreak;
    case CMARK_NODE_CODE:
        return Type::code;
    case CMARK_NODE_HTML_INLINE:
        return Type::htmlInline;
    case CMARK_NODE_CUSTOM_INLINE:
        return Type::customInline;
    case CMARK_NODE_EMPH:
        return Type::emphasis;
    case CMARK_NODE_STRONG:
        return Type::strong;
    case CMARK_NODE_LINK:
        return Type::link;
    case CMARK_NODE_IMAGE:
        return Type::image;
    // Also covers node types that cmark may report beyond those listed.
    default:
        return Type::unknown;
    }
}

QString Node::literal() const
{
    const char* s = cmark_node_get_literal(m_node);
    // cmark returns null for node types that carry no literal text; the result is then a null
    // string.
    return s ? QString::fromUtf8(s) : QString();
}

QString Node::url() const
{
    const char* s = cmark_node_get_url(m_node);
    return s ? QString::fromUtf8(s) : QString();
}

int Node::headingLevel() const
{
    // cmark answers 0 for a node that is not a heading.
    return cmark_node_get_heading_level(m_node);
}

bool Node::isOrderedList() const
{
    return cmark_node_get_list_type(m_node) == CMARK_ORDERED_LIST;
}

int Node::listStart() const
{
    return cmark_node_get_list_start(m_node);
}

// Direct children only, in document order; deeper levels need a call on each child.
std::vector<Node> Node::children() const
{
    std::vector<Node> out;
    for (cmark_node* c = cmark_node_first_child(m_node); c; c = cmark_node_next(c))
        out.emplace_back(c);
    return out;
}

bool Node::hasNextSibling() const
{
    return cmark_node_next(m_node) != nullptr;
}

Document Document::parse(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    Document d;
    // The size is in bytes, not QString units: "é" counts as 2.
    cmark_node* tree = cmark_parse_document(utf8.constData(), size_t(utf8.size()), CMARK_OPT_DEFAULT);
    // Without a tree the document is returned with neither tree nor root set.
    if (!tree)
        return d;
    // cmark_node_free on the root releases all nodes below it, so this one deleter serves the
    // whole tree.
    d.m_tree = std::shared_ptr<cmark_node>(tree, cmark_node_free);
    d.m_root = std::make_unique<Node>(tree);
    return d;
}

} // namespace platform::text::markdown
