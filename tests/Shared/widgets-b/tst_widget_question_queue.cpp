/*
 * Checks a card that lists queued questions, one per line of a single text setting. The tests draw
 * into a RecordingCanvas and read the texts back in drawing order: the header with the count, then
 * a number and an item for each row. They cover how the text is split, where the rows stand, and
 * what happens when there are more or longer items than the card can show.
 */
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

using namespace widgettest;

class QuestionQueueTest : public QObject
{
    Q_OBJECT
private slots:
    void items_data();
    void items();
    void rowLayout();
    void overflowStillCountsEveryItem();
};

void QuestionQueueTest::items_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("rows");
    const auto q = [](JSONValue v) { return std::optional(WidgetConfig{{"questions", v}}); };
    // Each line is trimmed of blanks and tabs, and a line with nothing left is not counted.
    QTest::newRow("trimmed, blanks dropped") << q(str(" Why? \n\n\t\nHow?\t")) << "QUESTIONS · 2"
                                             << QStringList{"Why?", "How?"};
    // A carriage return followed by a line feed does not separate items. Each of the two
    // characters is drawn as a blank, hence the two blanks in the expected row.
    QTest::newRow("crlf is one item") << q(str("Why?\r\nHow?")) << "QUESTIONS · 1" << QStringList{"Why?  How?"};
    QTest::newRow("missing") << std::optional<WidgetConfig>() << "QUESTIONS · 0" << QStringList{};
    QTest::newRow("only blanks") << q(str("  \n \t ")) << "QUESTIONS · 0" << QStringList{};
    QTest::newRow("not a string") << q(JSONValue::boolean(true)) << "QUESTIONS · 0" << QStringList{};
}

void QuestionQueueTest::items()
{
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(QString, header);
    QFETCH(QStringList, rows);
    RecordingCanvas canvas;
    drawQuestionQueue(makeWidget(QStringLiteral("question_queue"), config), canvas, kRect);
    QStringList expected{header};
    // With no items a hint is drawn below the header in place of rows.
    if (rows.isEmpty()) {
        expected << QStringLiteral("No questions queued — add some on the dashboard.");
    } else {
        for (qsizetype i = 0; i < rows.size(); ++i)
            expected << QString::number(i + 1) + u'.' << rows[i];
    }
    QCOMPARE(canvas.texts(), expected);
}

void QuestionQueueTest::rowLayout()
{
    RecordingCanvas canvas;
    drawQuestionQueue(makeWidget(QStringLiteral("question_queue"), WidgetConfig{{"questions", str("One\nTwo")}}),
                      canvas, QRectF(100, 50, 400, 400));
    // H 400: pad 16, header 20, rows of s 22 every 35.2 from 450 - 20 - 40.
    const auto texts = textOps(canvas);
    QCOMPARE(texts[0].baseline, QPointF(116, 450 - 20 - 16));
    QVERIFY(texts[0].fontBold);
    QCOMPARE(texts[0].color, widgetColors(QStringLiteral("question_queue")).fg);
    // The rows are 35.2 apart and the number column is 39.6 wide, so the items start at 155.6
    // whatever the width of the number itself.
    const double s = 22, rowHeight = 1.6 * s, numberWidth = 1.8 * s;
    for (int i = 0; i < 2; ++i) {
        // The axis points upwards, so later rows have smaller values: 354.8 for the first and
        // 319.6 for the second.
        const double y = 450 - 20 - 40 - rowHeight * (i + 1);
        // Index 0 is the header. Row i then takes two entries, its number at 1 + 2i and its item
        // at 2 + 2i.
        const Op& number = texts[size_t(1 + 2 * i)];
        const Op& item = texts[size_t(2 + 2 * i)];
        QVERIFY(fuzzyPoint(number.baseline, QPointF(116, y)));
        QVERIFY(number.fontBold);
        QCOMPARE(number.fontSize, s);
        QCOMPARE(number.color, widgetColors(QStringLiteral("question_queue")).fg);
        QCOMPARE(item.baseline.x(), 116 + numberWidth);
        QVERIFY(std::abs(item.rect.center().y() - (y - 0.2 * s + rowHeight / 2)) < 1e-6); // centred in its row
        QVERIFY(!item.fontBold);
        QCOMPARE(item.color, white());
    }
}

void QuestionQueueTest::overflowStillCountsEveryItem()
{
    QString many;
    // Each line ends with a line feed, so an empty piece follows the last one. It must not turn
    // the 30 into 31.
    for (int i = 1; i <= 30; ++i)
        many += QStringLiteral("Question number %1, which is far too long to fit on one row of this rather narrow card\n").arg(i);
    RecordingCanvas canvas;
    drawQuestionQueue(makeWidget(QStringLiteral("question_queue"), WidgetConfig{{"questions", JSONValue::string(many)}}),
                      canvas, kRect);
    // H 200: rows of 17.6 from 250 - 10 - 25; they stop before falling under 50 + 10.
    const QStringList texts = canvas.texts();
    QCOMPARE(texts.first(), QStringLiteral("QUESTIONS · 30"));
    // The header is taken off and the rest halved, as a row has two texts. Row 8 is at 215 - 140.8
    // = 74.2, while row 9 would be at 56.6, below the limit of 60.
    QCOMPARE((texts.size() - 1) / 2, qsizetype(8)); // row k at 215 - 17.6 k stays >= 60 for k <= 8
    for (const Op& op : textOps(canvas)) {
        QVERIFY(op.baseline.y() >= 60);
        QVERIFY2(op.rect.right() <= 500 - 10 + 1e-6, qPrintable(op.text)); // shortened within the card
    }
    // Entry 2 is the first item, which is too long for its row and has to end in an ellipsis.
    QVERIFY(texts[2].endsWith(QStringLiteral("…")));
}

QTEST_MAIN(QuestionQueueTest)
#include "tst_widget_question_queue.moc"
