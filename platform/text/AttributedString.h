#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace platform::text {

// Characters with a meaning of their own in styled text.
inline constexpr QChar kParagraphSeparator{0x2029};
inline constexpr QChar kLineSeparator{0x2028};

struct TabStop
{
    double location = 0;
    Qt::Alignment alignment = Qt::AlignLeft;
    bool operator==(const TabStop&) const = default;
};

// Paragraph layout in points. tailIndent: positive from the leading edge, zero or negative from
// the trailing edge.
struct ParagraphStyle
{
    double spacingBefore = 0;
    double spacingAfter = 0;
    double lineSpacing = 0;
    double firstLineHeadIndent = 0;
    double headIndent = 0;
    double tailIndent = 0;
    std::vector<TabStop> tabStops;

    // Both head indents and every tab stop moved right by amount.
    ParagraphStyle indented(double amount) const;
    bool operator==(const ParagraphStyle&) const = default;
};

// The attributes of one run; an absent key is "no value" (not a default).
struct Attributes
{
    std::optional<QFont> font;
    std::optional<QColor> color;
    std::optional<ParagraphStyle> paragraphStyle;
    std::optional<QString> link; // the URL text as written

    bool operator==(const Attributes&) const = default;
};

// Text with attributes in runs, the model behind every styled text the application shows.
// Ranges are in UTF-16 code units; ranges outside the text are clipped.
class AttributedString
{
public:
    struct Run
    {
        qsizetype start = 0;
        qsizetype length = 0;
        Attributes attributes;
        bool operator==(const Run&) const = default;
    };

    AttributedString() = default;
    explicit AttributedString(const QString& text, const Attributes& attributes = {});

    const QString& string() const { return m_text; }
    qsizetype length() const { return m_text.size(); }
    bool isEmpty() const { return m_text.isEmpty(); }
    // Adjacent runs with equal attributes are always merged.
    const std::vector<Run>& runs() const { return m_runs; }
    Attributes attributesAt(qsizetype index) const;
    AttributedString substring(qsizetype start, qsizetype length) const;

    void append(const AttributedString& other);
    void append(const QString& text, const Attributes& attributes = {});
    void insert(qsizetype at, const AttributedString& other);

    // set: every attribute of the range replaced by `attributes`.
    void set(const Attributes& attributes, qsizetype start = 0, qsizetype length = -1);
    // add: each key present in `attributes` put over the range, replacing what is there.
    void add(const Attributes& attributes, qsizetype start = 0, qsizetype length = -1);
    // fill: each key present in `attributes` put only where the range has no value for it.
    void fill(const Attributes& attributes, qsizetype start = 0, qsizetype length = -1);
    // update: each present value transformed run by run; gaps stay as they are.
    void updateFonts(const std::function<QFont(const QFont&)>& f, qsizetype start = 0, qsizetype length = -1);
    void updateColors(const std::function<QColor(const QColor&)>& f, qsizetype start = 0,
                      qsizetype length = -1);
    void updateParagraphStyles(const std::function<ParagraphStyle(const ParagraphStyle&)>& f,
                               qsizetype start = 0, qsizetype length = -1);

    bool operator==(const AttributedString&) const = default;

private:
    void forEachRun(qsizetype start, qsizetype length, const std::function<void(Attributes&)>& apply);
    void splitAt(qsizetype index);
    void coalesce();

    QString m_text;
    std::vector<Run> m_runs; // cover the text exactly, in order
};

} // namespace platform::text
