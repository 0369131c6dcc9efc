/*
 * Checks the text layer from attributed strings up to a live view. Strings are given attributes,
 * edited by range and read back, then turned into QTextDocument blocks whose breaks, indents and
 * link anchors are inspected. One case sends real mouse clicks to a shown window, and another
 * walks a parsed Markdown tree. The cases build their own objects, but the link opener is set on
 * the view class, so the case that installs one also clears it.
 */
#include "text/AttributedString.h"
#include "text/FontTraits.h"
#include "text/Markdown.h"
#include "text/TextDocument.h"
#include "text/TextView.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using namespace platform::text;

namespace {
Attributes colored(const char* name)
{
    Attributes a;
    a.color = QColor(QLatin1String(name));
    return a;
}
} // namespace

class TstText : public QObject
{
    Q_OBJECT

private slots:
    void applyingAttributes()
    {
        // "abc" red, "def" without colour; a font over "cd".
        AttributedString s(QStringLiteral("abc"), colored("red"));
        s.append(QStringLiteral("def"));
        Attributes font;
        font.font = QFont(QStringLiteral("Inter"), 13);
        // The range is start and length, so 2, 2 covers "c" and "d". That splits the text into
        // "ab" red, "c" red with font, "d" font only and "ef" plain, hence four runs.
        s.add(font, 2, 2);
        QCOMPARE(s.runs().size(), std::size_t(4));
        QCOMPARE(s.attributesAt(2).color, QColor(Qt::red));
        QVERIFY(s.attributesAt(3).font && !s.attributesAt(3).color);

        // fill puts blue only where there is no colour yet.
        s.fill(colored("blue"));
        QCOMPARE(s.attributesAt(0).color, QColor(Qt::red));
        QCOMPARE(s.attributesAt(5).color, QColor(Qt::blue));

        // update leaves gaps alone: only runs with a font become bold.
        s.updateFonts([](const QFont& f) { return withTrait(f, FontTrait::bold); });
        QVERIFY(!s.attributesAt(0).font);
        QVERIFY(hasTrait(*s.attributesAt(2).font, FontTrait::bold));

        // set replaces everything; equal neighbours merge into one run.
        s.set(colored("green"));
        QCOMPARE(s.runs().size(), std::size_t(1));
        QCOMPARE(s.runs()[0].length, qsizetype(6));
        QVERIFY(!s.attributesAt(2).font);

        // Ranges past the end are clipped; an insert keeps both sides' attributes.
        s.add(colored("red"), 4, 100);
        // Unlike fill, add replaces a colour that is already set: green at 4 and 5 turns red.
        QCOMPARE(s.attributesAt(5).color, QColor(Qt::red));
        s.insert(0, AttributedString(QStringLiteral(">"), colored("blue")));
        QCOMPARE(s.string(), QStringLiteral(">abcdef"));
        QCOMPARE(s.attributesAt(0).color, QColor(Qt::blue));
        // The name "green" is the darker SVG colour, not Qt::green, so the expected value is built
        // from the name too. The inserted ">" moves "a" to position 1 and "d" to 4.
        QCOMPARE(s.attributesAt(1).color, QColor(QLatin1String("green")));
        QCOMPARE(s.substring(4, 2).string(), QStringLiteral("de"));
    }

    void indentingMovesTabStops()
    {
        ParagraphStyle p;
        p.firstLineHeadIndent = 2;
        p.headIndent = 10;
        p.tabStops = {{10, Qt::AlignLeft}};
        // The shifts add up: 2 + 5 + 5 = 12 and 10 + 5 + 5 = 20. The tab stop moves by the same
        // amount, which keeps it level with the head indent.
        const ParagraphStyle q = p.indented(5).indented(5);
        QCOMPARE(q.firstLineHeadIndent, 12.0);
        QCOMPARE(q.headIndent, 20.0);
        QCOMPARE(q.tabStops.at(0).location, 20.0);
    }

    void traitsMerge()
    {
        QFont f(QStringLiteral("Inter"), 13);
        f = withTrait(withTrait(f, FontTrait::italic), FontTrait::bold);
        QVERIFY(hasTrait(f, FontTrait::bold) && hasTrait(f, FontTrait::italic));
        const QFont mono = withTrait(f, FontTrait::monospace);
        QVERIFY(hasTrait(mono, FontTrait::monospace));
        QVERIFY(hasTrait(mono, FontTrait::bold) && hasTrait(mono, FontTrait::italic));
        QCOMPARE(mono.pointSizeF(), 13.0);
    }

    void paragraphsAndLineBreaks()
    {
        AttributedString s(QStringLiteral("one") + kLineSeparator + QStringLiteral("two") +
                           kParagraphSeparator + QStringLiteral("three\nfour"));
        ParagraphStyle indented;
        indented.headIndent = 24;
        Attributes a;
        a.paragraphStyle = indented;
        // Each separator counts as one character, so "one", "two" and their breaks fill 0 to 7 and
        // "three" starts at 8.
        s.add(a, 8, 5); // "three"
        QTextDocument doc;
        setDocumentContent(doc, s);
        // The line separator stays inside its block, while the paragraph separator and the newline
        // each start a new one. The indent set on "three" must not spread to "four".
        QCOMPARE(doc.blockCount(), 3);
        QCOMPARE(doc.firstBlock().text(),
                 QStringLiteral("one") + QChar(QChar::LineSeparator) + QStringLiteral("two"));
        QCOMPARE(doc.findBlockByNumber(1).blockFormat().leftMargin(), 24.0);
        QCOMPARE(doc.findBlockByNumber(2).blockFormat().leftMargin(), 0.0);
        QCOMPARE(plainText(doc, 0, 7), QStringLiteral("one\ntwo"));
    }

    void onlyOpenableLinksBecomeAnchors_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("anchor");
        QTest::newRow("https") << "https://example.com/a?b=c" << true;
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("mailto") << "mailto:someone@example.com" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("own scheme") << "kestrelon://auth?token=x" << false;
        QTest::newRow("relative") << "notes/today.md" << false;
        // A matching scheme alone is not enough: a web address needs a host and a mail link an
        // addressee.
        QTest::newRow("http without host") << "http:/etc/passwd" << false;
        QTest::newRow("empty mailto") << "mailto:" << false;
    }
    void onlyOpenableLinksBecomeAnchors()
    {
        QFETCH(QString, url);
        QFETCH(bool, anchor);
        Attributes a;
        a.link = url;
        AttributedString s(QStringLiteral("click"), a);
        QTextDocument doc;
        setDocumentContent(doc, s);
        const QTextCharFormat f = doc.firstBlock().begin().fragment().charFormat();
        QCOMPARE(f.isAnchor(), anchor);
        // A refused link must leave no address behind in the format, not just lack the anchor
        // flag.
        QCOMPARE(f.anchorHref().isEmpty(), !anchor);
    }

    // A real click on the shown link: only the openable one reaches the opener.
    void clickOpensOnlySafeLinks()
    {
        QList<QUrl> opened;
        TextView::setLinkOpener([&](const QUrl& url) { opened << url; });
        TextView view;
        view.resize(400, 200);
        Attributes safe;
        safe.link = QStringLiteral("https://example.com/");
        Attributes unsafe;
        unsafe.link = QStringLiteral("file:///etc/passwd");
        AttributedString s(QStringLiteral("safe link"), safe);
        s.append(QString(kParagraphSeparator));
        s.append(QStringLiteral("unsafe link"), unsafe);
        view.setAttributedText(s);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, 30000));
        const auto clickAt = [&](int position) {
            QTextCursor c(view.document());
            c.setPosition(position);
            // cursorRect is in viewport coordinates, so the click goes to the viewport and not to
            // the view itself.
            const QPoint p = view.cursorRect(c).center();
            QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, p);
        };
        // The first line takes positions 0 to 8 and the separator 9, so 13 is three characters
        // into the second line. It is clicked first, while the list must still be empty.
        clickAt(13); // inside "unsafe link"
        QVERIFY(opened.isEmpty());
        clickAt(3);
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/"))});
        QVERIFY(!view.loadResource(QTextDocument::ImageResource,
                                   QUrl(QStringLiteral("https://example.com/x.png")))
                     .isValid());
        // The opener belongs to the class, not to this view, and its lambda refers to the local
        // list, so it is replaced before that list goes out of scope.
        TextView::setLinkOpener({});
    }

    void markdownTree()
    {
        const auto doc =
            markdown::Document::parse(QStringLiteral("# Title\n\n7. a\n8. b\n\n<div>\nx\n</div>"));
        QVERIFY(doc.root());
        const auto blocks = doc.root()->children();
        QCOMPARE(blocks.size(), std::size_t(3));
        QCOMPARE(blocks[0].type(), markdown::Node::Type::heading);
        QCOMPARE(blocks[0].headingLevel(), 1);
        QVERIFY(blocks[1].isOrderedList());
        QCOMPARE(blocks[1].listStart(), 7);
        QCOMPARE(blocks[2].type(), markdown::Node::Type::htmlBlock);
        // The literal ends in a newline although the source text does not.
        QCOMPARE(blocks[2].literal(), QStringLiteral("<div>\nx\n</div>\n"));
        QVERIFY(!blocks[2].hasNextSibling());
    }
};

QTEST_MAIN(TstText)
#include "tst_text.moc"
