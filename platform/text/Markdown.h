#pragma once

#include <QString>
#include <memory>
#include <vector>

struct cmark_node;

namespace platform::text::markdown {

// CommonMark parsing through cmark with its default options: no smart punctuation, soft breaks
// stay soft, raw HTML stays in HTML nodes (never interpreted).
class Node
{
public:
    enum class Type {
        document,
        blockQuote,
        list,
        item,
        codeBlock,
        htmlBlock,
        customBlock,
        paragraph,
        heading,
        thematicBreak,
        text,
        softBreak,
        lineBreak,
        code,
        htmlInline,
        customInline,
        emphasis,
        strong,
        link,
        image,
        unknown
    };

    explicit Node(cmark_node* node) : m_node(node) {}
    Type type() const;
    QString literal() const;
    QString url() const;
    int headingLevel() const;
    bool isOrderedList() const;
    int listStart() const;
    std::vector<Node> children() const;
    bool hasNextSibling() const;

private:
    cmark_node* m_node;
};

class Document
{
public:
    // None of cmark's failures reach the caller: root() is null when it produced no tree.
    static Document parse(const QString& text);
    const Node* root() const { return m_root.get(); }

private:
    std::shared_ptr<cmark_node> m_tree;
    std::unique_ptr<Node> m_root;
};

} // namespace platform::text::markdown
