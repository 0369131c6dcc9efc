/*
 * Checks how drawNameCard lays out the name_card widget, by drawing into a RecordingCanvas and
 * comparing the recorded fills and texts instead of pixels. Two tests are driven by tables: the
 * _data slot builds the rows and the slot of the same name runs once per row. The other tests
 * build a config for one look and compare exact positions. In these rectangles y grows upwards, so
 * the larger y is the top edge, and the expected numbers are worked out from the rectangle's width
 * and height.
 */
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

#include <QTest>

using namespace widgettest;
using platform::RecordingCanvas;

class NameCardTest : public QObject
{
    Q_OBJECT
private slots:
    void templateChoice_data();
    void templateChoice();
    void minimumSizes_data();
    void minimumSizes();
    void broadcastTagAndBlocks();
    void minimalDetailLineWithOnlyPronouns();
    void cardPillIsCappedButTextStaysWhole();
};

// The exact lower-case strings "minimal" and "broadcast" leave the card look. A missing config, a
// number, a boolean, another spelling or an unknown name falls back to the card.
void NameCardTest::templateChoice_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<int>("fills");     // backgrounds: card 1, broadcast 2, minimal 0
    QTest::addColumn<bool>("rounded");  // card: the single fill is the whole rounded rectangle

    const QString name = QStringLiteral("Ada");
    // The key is present here with a value of the wrong type, which is a different case from a
    // missing key.
    WidgetConfig numberTemplate;
    numberTemplate.insert(QStringLiteral("template"), JSONValue::number(1));
    numberTemplate.insert(QStringLiteral("name"), JSONValue::string(name));
    WidgetConfig boolTemplate;
    boolTemplate.insert(QStringLiteral("template"), JSONValue::boolean(true));

    QTest::newRow("no config: card") << std::optional<WidgetConfig>() << 1 << true;
    QTest::newRow("empty config: card") << std::optional<WidgetConfig>(WidgetConfig{}) << 1 << true;
    QTest::newRow("number template: card") << std::optional(numberTemplate) << 1 << true;
    QTest::newRow("bool template: card") << std::optional(boolTemplate) << 1 << true;
    QTest::newRow("capitalised Minimal: card")
        << std::optional(strings({{"template", QStringLiteral("Minimal")}, {"name", name}})) << 1 << true;
    QTest::newRow("unknown: card") << std::optional(strings({{"template", QStringLiteral("fancy")}})) << 1 << true;
    QTest::newRow("minimal") << std::optional(strings({{"template", QStringLiteral("minimal")}, {"name", name}}))
                             << 0 << false;
    QTest::newRow("broadcast")
        << std::optional(strings({{"template", QStringLiteral("broadcast")}, {"name", name}})) << 2 << false;
}

void NameCardTest::templateChoice()
{
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(int, fills);
    QFETCH(bool, rounded);

    const QRectF rect(100, 100, 400, 100);
    const WidgetInfo widget = makeWidget(QStringLiteral("name_card"), config);
    RecordingCanvas canvas;
    drawNameCard(widget, canvas, rect);

    const auto fillOps = canvas.ops(OpKind::FillPath);
    // A failed QCOMPARE returns from the test, so fillOps[0] below is reached only when the fill
    // count matched.
    QCOMPARE(int(fillOps.size()), fills);
    if (rounded) {
        QCOMPARE(fillOps[0].rect, rect);
        QVERIFY(sameColor(fillOps[0].color, widgetColors(QStringLiteral("name_card")).bg));
        QCOMPARE(fillOps[0].shadow.blur, 8.0);
    }
    // Texts never carry the card's shadow; the minimal look's texts carry the text shadow.
    for (const Op& op : canvas.ops(OpKind::Text))
        QCOMPARE(op.shadow.blur, fills == 0 ? 6.0 : 0.0);
    // The rows that lack a name give no role, company or pronouns either, so not even a
    // placeholder text may be recorded.
    if (!config || !config->contains(QStringLiteral("name")))
        QVERIFY(canvas.ops(OpKind::Text).empty());
}

void NameCardTest::minimumSizes_data()
{
    QTest::addColumn<QString>("templ");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("size");
    QTest::addColumn<bool>("bold");

    // The same four values land in different places: minimal joins role, company and pronouns on
    // one line, broadcast moves the role into an upper-case tag, and card moves the pronouns into
    // a pill.
    QTest::newRow("minimal name") << "minimal" << "Ada" << 16.0 << true;
    QTest::newRow("minimal detail") << "minimal" << "Engineer \u00B7 Acme \u00B7 she/her" << 11.0 << false;
    QTest::newRow("broadcast name") << "broadcast" << "Ada" << 14.0 << true;
    QTest::newRow("broadcast detail") << "broadcast" << "Acme \u00B7 she/her" << 10.0 << false;
    QTest::newRow("broadcast tag") << "broadcast" << "ENGINEER" << 11.0 << true;
    QTest::newRow("card name") << "card" << "Ada" << 14.0 << true;
    QTest::newRow("card detail") << "card" << "Engineer \u00B7 Acme" << 10.0 << false;
    QTest::newRow("card pill") << "card" << "she/her" << 8.0 << true;
}

void NameCardTest::minimumSizes()
{
    QFETCH(QString, templ);
    QFETCH(QString, text);
    QFETCH(double, size);
    QFETCH(bool, bold);

    const WidgetInfo widget = makeWidget(
        QStringLiteral("name_card"), strings({{"template", templ}, {"name", QStringLiteral("Ada")},
                                              {"role", QStringLiteral("Engineer")}, {"company", QStringLiteral("Acme")},
                                              {"pronouns", QStringLiteral("she/her")}}));
    RecordingCanvas canvas;
    // The low height pushes the proportional sizes under their floors. The minimal name is 42 at
    // height 100, which would give 12.6 at height 30, so a result of 16 shows the floor at work.
    drawNameCard(widget, canvas, QRectF(0, 0, 300, 30));
    const Op* op = findText(canvas, text);
    QVERIFY2(op, qPrintable(canvas.texts().join(QLatin1Char('|'))));
    QCOMPARE(op->fontSize, size);
    QCOMPARE(op->fontBold, bold);
}

void NameCardTest::broadcastTagAndBlocks()
{
    const QRectF rect(0, 0, 500, 100);
    RecordingCanvas canvas;
    drawNameCard(makeWidget(QStringLiteral("name_card"),
                            strings({{"template", QStringLiteral("broadcast")}, {"role", QStringLiteral("host")},
                                     {"name", QStringLiteral("Ada")}})),
                 canvas, rect);
    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(2));
    QCOMPARE(fills[0].rect, QRectF(0, 0, 140, 100));  // tag block, 0.28 × W
    QCOMPARE(fills[1].rect, QRectF(140, 0, 360, 100)); // main block
    QCOMPARE(fills[0].color.alphaF(), 0.92f);
    const Op* tag = findText(canvas, QStringLiteral("HOST"));
    QVERIFY(tag);
    // Both blocks indent their text by 12, so the tag starts at 0 + 12 and the name at 140 + 12 =
    // 152.
    QCOMPARE(tag->baseline, QPointF(12, 50 - 15));
    QCOMPARE(findText(canvas, QStringLiteral("Ada"))->baseline, QPointF(152, 100 - 42 - 18));

    // The canvas adds to its record with each drawing, so without clearing it the next fill count
    // would include the first two blocks.
    canvas.clear();
    drawNameCard(makeWidget(QStringLiteral("name_card"), strings({{"template", QStringLiteral("broadcast")}})), canvas,
                 rect);
    QCOMPARE(canvas.ops(OpKind::FillPath).size(), size_t(2));
    QVERIFY(canvas.texts().isEmpty()); // no role: no tag
}

// With role and company missing, the detail line holds the pronouns alone, without a separator,
// and keeps its place under the empty name: 100 − 42 − 24 − 4 = 30.
void NameCardTest::minimalDetailLineWithOnlyPronouns()
{
    RecordingCanvas canvas;
    drawNameCard(makeWidget(QStringLiteral("name_card"),
                            strings({{"template", QStringLiteral("minimal")}, {"pronouns", QStringLiteral("they/them")}})),
                 canvas, QRectF(0, 0, 400, 100));
    QCOMPARE(canvas.texts(), QStringList{QStringLiteral("they/them")});
    // Below the empty name line: maxY − nameSize − detailSize − 4.
    QCOMPARE(canvas.ops(OpKind::Text)[0].baseline, QPointF(0, 100 - 42 - 24 - 4));
}

// The pill's width is estimated from the character count and then limited to the card's inner
// width. Here 29 characters at size 16 give 29 × 16 × 0.65 + 16 = 317.6, which is cut to 200 − 2 ×
// 10 = 180, while the text itself is drawn whole.
void NameCardTest::cardPillIsCappedButTextStaysWhole()
{
    const QString pronouns = QStringLiteral("she/her/hers/they/them/theirs");
    RecordingCanvas canvas;
    const QRectF rect(10, 20, 200, 100);
    drawNameCard(makeWidget(QStringLiteral("name_card"), strings({{"pronouns", pronouns}})), canvas, rect);
    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(2));
    const double pad = 10;
    // fills[0] is the card. The pill sits in its lower left, one pad in from the side and half a
    // pad up from the bottom edge.
    QCOMPARE(fills[1].rect, QRectF(10 + pad, 20 + pad / 2, 200 - 2 * pad, 16 + 8));
    const Op* text = findText(canvas, pronouns);
    QVERIFY(text);
    QVERIFY(text->rect.width() > fills[1].rect.width() - 8); // not shortened to fit
    QVERIFY(sameColor(text->color, widgetColors(QStringLiteral("name_card")).fg));

    // A short pronoun text gets a pill sized from its character count.
    canvas.clear();
    drawNameCard(makeWidget(QStringLiteral("name_card"), strings({{"pronouns", QStringLiteral("he/him")}})), canvas, rect);
    // Six characters give 62.4 + 16 = 78.4, which is under the cap of 180, so the estimate stands.
    QCOMPARE(canvas.ops(OpKind::FillPath)[1].rect.width(), 16 * 6 * 0.65 + 16);
}

QTEST_MAIN(NameCardTest)
#include "tst_widget_name_card.moc"
