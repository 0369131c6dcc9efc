/*
 * Renders short Markdown sources through MarkdownRenderer and checks the resulting
 * AttributedString in two ways: its plain text, and the font, colour, link and paragraph style
 * found at a chosen word. Most tests go through render(), which fixes a 13 point font and white
 * text, and then through at(), which turns a word into the position whose attributes are read. The
 * expected sizes and indents are exact figures tied to that font. Two further tests put the result
 * into a TextView, one to bound the time taken and one to save a picture.
 */
#include "MarkdownRenderer.h"
#include "graphics/FontTable.h"
#include "text/FontTraits.h"
#include "text/TextView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>

using platform::text::AttributedString;
using platform::text::FontTrait;
using platform::text::hasTrait;

namespace {

// Separators expected in rendered text: PS stands between paragraphs, LS breaks a line inside one
// paragraph. A paragraph style therefore covers text on both sides of an LS.
const QChar PS(0x2029);
const QChar LS(0x2028);

// The sizes expected below, such as 19 for a first-level heading and 12 for code, hold for this 13
// point size and must change with it.
QFont baseFont()
{
    return platform::FontTable::systemFont(13).qfont();
}

AttributedString render(const QString& markdown)
{
    return MarkdownRenderer::render(markdown, baseFont(), Qt::white);
}

// Gives the first, case-sensitive match, or -1 when the word is absent. A needle must therefore
// not occur earlier in the rendered text, inside another word or in a list marker, or the
// attributes of the wrong run are checked.
qsizetype at(const AttributedString& s, const QString& needle)
{
    const qsizetype i = s.string().indexOf(needle);
    return i;
}

// mkpath creates missing parents and accepts a directory that already exists. Its result is not
// checked here; if the directory can't be made, saving the picture into it fails instead.
QString screenshotDir()
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table for the slot of the same name, which then runs once per
// row. The slots share no member state, so one can be run alone.
class TstMarkdownRenderer : public QObject
{
    Q_OBJECT

private slots:
    void plainText_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("soft break") << "a\nb"
                                    << "a b";
        // Both spellings of a hard break give an LS, so "a" and "b" stay in one paragraph, whereas
        // the soft break in the row above becomes a space.
        QTest::newRow("hard break, spaces") << "a  \nb" << QStringLiteral("a") + LS + "b";
        QTest::newRow("hard break, backslash") << "a\\\nb" << QStringLiteral("a") + LS + "b";
        QTest::newRow("two paragraphs") << "a\n\nb" << QStringLiteral("a") + PS + "b";
        // The rule is a paragraph of its own holding a zero-width space. It ends in a newline
        // instead of PS, so "b" follows that newline directly with no second separator.
        QTest::newRow("thematic break between")
            << "a\n\n---\n\nb" << QStringLiteral("a") + PS + QChar(0x200B) + "\nb";
        // The newline belongs to the rule and stays when nothing follows, unlike PS, which is put
        // only between paragraphs.
        QTest::newRow("thematic break last") << "a\n\n---" << QStringLiteral("a") + PS + QChar(0x200B) + "\n";
        QTest::newRow("ordered list") << "1. a\n2. b" << QStringLiteral("1.\ta") + PS + "2.\tb";
        // Numbering starts from the number in the source and counts on from there.
        QTest::newRow("list from 7") << "7. a\n8. b" << QStringLiteral("7.\ta") + PS + "8.\tb";
        QTest::newRow("nested bullets") << "- a\n  - b" << QStringLiteral("•\ta") + PS + "•\tb";
        // The lines of a block are joined by LS so that one paragraph style covers them, and the
        // newline before the closing fence is dropped.
        QTest::newRow("fenced code") << "```\nx\ny\n```" << QStringLiteral("x") + LS + "y";
        QTest::newRow("inline html literal") << "<b>bold</b> text"
                                             << "<b>bold</b> text";
        QTest::newRow("emphasis and code") << "*a* **b** `c`"
                                           << "a b c";
        QTest::newRow("heading then text") << "# T\n\nx" << QStringLiteral("T") + PS + "x";
        // CommonMark has no tables: the rows stay text, joined by soft breaks.
        QTest::newRow("table stays text") << "| a | b |\n|---|---|\n| 1 | 2 |"
                                          << "| a | b | |---|---| | 1 | 2 |";
        QTest::newRow("image never fetched, alt text shown") << "![a cat](https://example.com/cat.png)"
                                                             << "a cat";
        QTest::newRow("javascript link as text") << "[press](javascript:alert(1))"
                                                 << "press";
    }
    void plainText()
    {
        // QFETCH finds a column by this variable's name and checks its type, so both must match
        // the addColumn calls in the _data slot.
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        QCOMPARE(render(markdown).string(), text);
    }

    void headingsAndEmphasis()
    {
        const AttributedString s = render(QStringLiteral("# Big\n\n### Small `code` *it*\n\n***both***"));
        const QFont h1 = *s.attributesAt(at(s, "Big")).font;
        QCOMPARE(h1.pointSizeF(), 19.0);
        QVERIFY(hasTrait(h1, FontTrait::bold));
        const QFont h3 = *s.attributesAt(at(s, "Small")).font;
        QCOMPARE(h3.pointSizeF(), 15.0);
        // Inline code in a heading: the heading font with the monospace trait.
        const QFont code = *s.attributesAt(at(s, "code")).font;
        QCOMPARE(code.pointSizeF(), 15.0);
        QVERIFY(hasTrait(code, FontTrait::monospace) && hasTrait(code, FontTrait::bold));
        // Emphasis adds its trait to the font already in force, so italic text in a heading stays
        // bold as well.
        const QFont italic = *s.attributesAt(at(s, "it")).font;
        QVERIFY(hasTrait(italic, FontTrait::italic) && hasTrait(italic, FontTrait::bold));
        const QFont both = *s.attributesAt(at(s, "both")).font;
        QVERIFY(hasTrait(both, FontTrait::italic) && hasTrait(both, FontTrait::bold));
        QCOMPARE(both.pointSizeF(), 13.0);
        QCOMPARE(s.attributesAt(at(s, "Big")).paragraphStyle->spacingAfter, 8.0);
        QCOMPARE(s.attributesAt(at(s, "both")).paragraphStyle->lineSpacing, 8.0);
    }

    // The panels' fonts are in pixels at the widget's font scale: headings and code keep their
    // proportion to the body in that unit, rather than a fixed size in points.
    void headingsFollowTheBaseSize_data()
    {
        QTest::addColumn<QFont>("base");
        QTest::addColumn<double>("body");
        QTest::addColumn<double>("h1");
        QTest::addColumn<double>("h3");
        QTest::addColumn<double>("code");
        QTest::newRow("13 pt") << baseFont() << 13.0 << 19.0 << 15.0 << 12.0;
        QFont pixels = baseFont();
        // A QFont holds its size in one unit at a time: setting pixels discards the 13 points, and
        // pointSizeF() then returns -1.
        pixels.setPixelSize(16);
        // Sizes scale by their ratio to 13 and round to whole pixels. For 16 px: 16 * 19 / 13 =
        // 23.4 gives 23, 16 * 15 / 13 = 18.5 gives 18, and 16 * 12 / 13 = 14.8 gives 15.
        QTest::newRow("16 px") << pixels << 16.0 << 23.0 << 18.0 << 15.0;
        pixels.setPixelSize(32);
        // Scaling starts from the base, not from the rounded 16 px results: 32 * 19 / 13 = 46.8
        // gives 47, where doubling 23 would give 46.
        QTest::newRow("32 px, scale 2") << pixels << 32.0 << 47.0 << 37.0 << 30.0;
    }
    void headingsFollowTheBaseSize()
    {
        QFETCH(QFont, base);
        QFETCH(double, body);
        QFETCH(double, h1);
        QFETCH(double, h3);
        QFETCH(double, code);
        // pixelSize() is -1 for a font set in points, so its sign tells which unit the row uses.
        // The rendered fonts are read in that same unit; one converted to the other unit would
        // read as -1 and fail.
        const bool pixels = base.pixelSize() > 0;
        const auto size = [pixels](const QFont& font) {
            return pixels ? double(font.pixelSize()) : font.pointSizeF();
        };
        const AttributedString s =
            MarkdownRenderer::render(QStringLiteral("# Big\n\n### Small\n\nbody `mono`"), base, Qt::white);
        QCOMPARE(size(*s.attributesAt(at(s, "body")).font), body);
        QCOMPARE(size(*s.attributesAt(at(s, "Big")).font), h1);
        QCOMPARE(size(*s.attributesAt(at(s, "Small")).font), h3);
        QCOMPARE(size(*s.attributesAt(at(s, "mono")).font), code);
    }

    void links()
    {
        // QColor equality has no tolerance for RGB colours, so these fractions must give the same
        // stored channels as the renderer's link colour.
        const QColor link = QColor::fromRgbF(0.62f, 0.78f, 1.0f);
        AttributedString s =
            render(QStringLiteral("see [site](https://example.com) and [mail](mailto:a@b.c)"));
        QCOMPARE(s.attributesAt(at(s, "site")).link, QStringLiteral("https://example.com"));
        QCOMPARE(s.attributesAt(at(s, "site")).color, link);
        QCOMPARE(s.attributesAt(at(s, "mail")).link, QStringLiteral("mailto:a@b.c"));
        // A link in a heading takes the heading colour, one in a quote the quote colour; both stay links.
        s = render(QStringLiteral("# [h](https://a.example)\n\n> [q](https://b.example)"));
        QCOMPARE(s.attributesAt(at(s, "h")).color, QColor(Qt::white));
        QCOMPARE(s.attributesAt(at(s, "h")).link, QStringLiteral("https://a.example"));
        // QColor keeps channels in 16 bits, so 0.65 reads back as about 0.650004. QCOMPARE
        // compares floats with a small tolerance and accepts that.
        QCOMPARE(s.attributesAt(at(s, "q")).color->alphaF(), 0.65f);
        QCOMPARE(s.attributesAt(at(s, "q")).link, QStringLiteral("https://b.example"));
        // Untrusted schemes are shown as plain text in the text colour.
        for (const char* md : {"[x](javascript:alert(1))", "[x](file:///etc/passwd)",
                               "[x](kestrelon://auth?token=1)", "![x](file:///home/u/secret.png)"}) {
            s = render(QString::fromLatin1(md));
            // The source doubles as the failure message, which tells which entry of the loop
            // failed. Position 0 is enough because the link text or alt text is the whole output.
            QVERIFY2(!s.attributesAt(0).link, md);
            QCOMPARE(s.attributesAt(0).color, QColor(Qt::white));
        }
    }

    void codeBlockInset()
    {
        const AttributedString s = render(QStringLiteral("```\nx\ny\n```"));
        const auto a = s.attributesAt(0);
        QVERIFY(hasTrait(*a.font, FontTrait::monospace));
        QCOMPARE(a.font->pointSizeF(), 12.0);
        QCOMPARE(a.paragraphStyle->headIndent, 8.0);
        // Both indents must agree for the block to have a straight left edge: this one places the
        // first line, headIndent the lines after it.
        QCOMPARE(a.paragraphStyle->firstLineHeadIndent, 8.0);
        QCOMPARE(a.paragraphStyle->tailIndent, -8.0);
        // The space is set on the block even when it opens the document, as it does here.
        QCOMPARE(a.paragraphStyle->spacingBefore, 16.0);
        // Inline HTML: tags in the code font, the word between them in the body font.
        const AttributedString h = render(QStringLiteral("<b>word</b>"));
        QVERIFY(hasTrait(*h.attributesAt(0).font, FontTrait::monospace));
        QVERIFY(!hasTrait(*h.attributesAt(at(h, "word")).font, FontTrait::monospace));
    }

    void listColumns()
    {
        const QFont base = baseFont();
        // Digits may differ in width, so the marker column is sized for the widest one. That keeps
        // the text column in the same place whichever numbers a list shows.
        double widest = 0;
        for (char d = '0'; d <= '9'; ++d)
            widest = std::max(widest, platform::text::typesetWidth(base, QString(QLatin1Char(d))));
        // The column holds two digits and a full stop, with a gap of 8 before the text. With
        // digits 8 wide and a stop 4 wide, largest is 20 and the text starts at 28.
        const double largest = 2 * widest + platform::text::typesetWidth(base, QStringLiteral("."));
        const double indentation = largest + 8;

        AttributedString s = render(QStringLiteral("1. a\n2. b"));
        auto p = *s.attributesAt(0).paragraphStyle;
        QCOMPARE(p.headIndent, indentation);
        QCOMPARE(p.tabStops.size(), std::size_t(1));
        QCOMPARE(p.tabStops[0].location, indentation);
        // Markers are aligned on their right edge. In the same example "1." is 12 wide, so it
        // starts at 8 and ends at 20, leaving the gap of 8.
        QCOMPARE(p.firstLineHeadIndent, largest - platform::text::typesetWidth(base, QStringLiteral("1.")));
        QCOMPARE(p.spacingBefore, 4.0);
        // The item's own paragraph is indented to the text column.
        QCOMPARE(s.attributesAt(at(s, "a")).paragraphStyle->headIndent, indentation);

        // "100." is wider than two digits: the tab moves right and the first line starts left of it.
        s = render(QStringLiteral("100. wide"));
        p = *s.attributesAt(0).paragraphStyle;
        // With those widths "100." measures 28, so overflow is 8: the tab stop moves from 28 to 36
        // and the first line starts at -8.
        const double overflow = platform::text::typesetWidth(base, QStringLiteral("100.")) - largest;
        QVERIFY(overflow > 0);
        QCOMPARE(p.tabStops[0].location, indentation + overflow);
        QCOMPARE(p.firstLineHeadIndent, -overflow);

        // Nesting accumulates: a list inside a list item inside a quote.
        s = render(QStringLiteral("> - outer\n>   - inner"));
        // The quote adds 10 once and each list level adds a full column. Bullets use the same
        // column width as numbers.
        QCOMPARE(s.attributesAt(at(s, "inner")).paragraphStyle->headIndent, 2 * indentation + 10);
        QCOMPARE(s.attributesAt(at(s, "outer")).paragraphStyle->headIndent, indentation + 10);

        // A one-letter paragraph of an item sits in the item's column like any longer one.
        s = render(QStringLiteral("- a\n\n  b"));
        QCOMPARE(s.attributesAt(at(s, "b")).paragraphStyle->headIndent, indentation);
    }

    // Nesting as deep as a long reply can hold, in time linear in the input (the old walk
    // overflowed the stack here, or took minutes on nested lists). The first ten levels each get
    // a column of their own; deeper items keep their marker in the innermost column.
    void deepNesting_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("levels"); // list items, each with its own column
        const int deep = 10000;
        const int columns = 10;
        QTest::newRow("quotes") << QString(30000, u'>') + QStringLiteral(" x") << QStringLiteral("x") << 0;
        QTest::newRow("emphasis") << QString(30000, u'*') + QStringLiteral("x") + QString(30000, u'*')
                                  << QStringLiteral("x") << 0;
        // All the markers open on one source line, so no PS comes between them. After the tenth, a
        // space replaces the tab.
        QTest::newRow("bullets") << QStringLiteral("- ").repeated(deep) + QStringLiteral("x")
                                 << QStringLiteral("•\t").repeated(columns) +
                                        QStringLiteral("• ").repeated(deep - columns) + QStringLiteral("x")
                                 << columns;
        QTest::newRow("numbered") << QStringLiteral("1. ").repeated(deep) + QStringLiteral("x")
                                  << QStringLiteral("1.\t").repeated(columns) +
                                         QStringLiteral("1. ").repeated(deep - columns) + QStringLiteral("x")
                                  << columns;
        // Line i is indented by 2 * i spaces, exactly where the text of the item above begins,
        // which makes it a child of that item. The indents alone add up to 999,000 characters, so
        // the input is about a million long.
        QString lines;
        for (int i = 0; i < 1000; ++i)
            lines += QString(2 * i, u' ') + QStringLiteral("- item\n");
        QTest::newRow("bullets, a line each") << lines
                                              << (QStringList(columns, QStringLiteral("•\titem")) +
                                                  QStringList(1000 - columns, QStringLiteral("• item")))
                                                     .join(PS)
                                              << columns;
    }
    void deepNesting()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        QFETCH(int, levels);
        const AttributedString s = render(markdown);
        QCOMPARE(s.string(), text);
        // The last character belongs to the deepest text, and the first to the outermost marker.
        // Comparing the two gives the total indent without visiting the levels between.
        const qsizetype last = s.length() - 1;
        const QFont font = *s.attributesAt(last).font;
        if (QTest::currentDataTag() == QLatin1String("emphasis"))
            QVERIFY(hasTrait(font, FontTrait::bold)); // an even run of stars pairs up as strong
        if (QTest::currentDataTag() == QLatin1String("quotes"))
            QCOMPARE(s.attributesAt(last).color->alphaF(), 0.65f);
        if (levels > 0) {
            // The innermost text sits one column further in per level.
            const double step = s.attributesAt(0).paragraphStyle->headIndent;
            QVERIFY(step > 0);
            const double innermost = s.attributesAt(last).paragraphStyle->headIndent;
            // The indent is a sum of fractional widths, so the comparison allows a relative error
            // of one in a million.
            QVERIFY2(qAbs(innermost - levels * step) < 1e-6 * innermost,
                     qPrintable(QString::number(innermost)));
        }
    }

    // The answer view shows a reply of deeply nested bullets on one line in moments: every tab
    // of a line costs more the more tabs it has, and a model can send thousands.
    void deeplyNestedBulletsShowInBoundedTime()
    {
        platform::text::TextView view;
        view.resize(380, 420);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, 30000));
        const AttributedString text = render(QStringLiteral("- ").repeated(20000) + QStringLiteral("x"));
        QElapsedTimer timer;
        // Timing starts after rendering, so the limit covers only what the view does with the
        // finished text.
        timer.start();
        view.setAttributedText(text);
        // Asking for the document size brings layout work that could otherwise be put off into the
        // timed span.
        view.document()->documentLayout()->documentSize();
        view.scrollToEnd();
        QCoreApplication::processEvents();
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
        // Confirms that the text reached the view to its end, with the deepest marker followed by
        // a space and not a tab.
        QVERIFY(view.document()->toPlainText().endsWith(QStringLiteral("• x")));
    }

    void screenshot()
    {
        platform::text::TextView view;
        view.resize(420, 560);
        // The text is rendered in white, so the view needs a dark background for it to show in the
        // picture.
        view.setStyleSheet(QStringLiteral("background: #141A2A;"));
        view.setAttributedText(render(QStringLiteral(
            "# Heading one\n## Heading two\n\nA paragraph with *emphasis*, **strong**, `inline code` and a "
            "[safe link](https://example.com) beside an [unsafe one](javascript:alert(1)).\n\n"
            "1. first\n2. second\n   - nested bullet\n\nBetween the lists.\n\n100. wide number\n\n> A quote "
            "with **bold**.\n\n"
            "```\nlet x = 1\nlet y = 2\n```\n\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
            "![picture](https://example.com/p.png)")));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, 30000));
        const QString path = screenshotDir() + QStringLiteral("/markdown.png");
        // The picture is for looking at: the test passes once it is saved, and no reference image
        // is compared.
        QVERIFY(view.grab().save(path));
    }
};

// Supplies main() and creates the application object before the slots run, which the widgets need.
// The .moc include after it is required because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstMarkdownRenderer)
#include "tst_markdown_renderer.moc"
