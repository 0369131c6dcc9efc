/*
 * Checks drawAgenda, which shows a header with elapsed and total minutes, a list of items marked
 * done, current or coming, a progress bar and, when interactive, a restart button. The widget's
 * updatedAt serves as the start time, and a FixedNow object pins the renderer's clock to kNow
 * while a test draws. Texts are recorded in a fixed order that the tests index into: the header,
 * then a mark and an item for each row. Fills come as card, track and bar. In these rectangles y
 * grows upwards, so the bar near the smaller y is at the bottom.
 */
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

using namespace widgettest;

namespace {

// The start times are counted back from this instant, so it has to be the one given to FixedNow.
const QDateTime kNow = utc("2026-12-14T10:00:00Z");

// Gives the ISO text of a start that many seconds before kNow: 720 gives 09:48:00. A negative
// number gives a start in the future.
std::optional<QString> startAgo(int seconds)
{
    return kNow.addSecs(-seconds).toString(Qt::ISODate);
}

// An empty total leaves the key out of the config, which is how the default of 30 minutes is
// reached. It is a JSONValue so that a test can also pass a value of the wrong type.
WidgetInfo agenda(const char* items, std::optional<JSONValue> total, std::optional<QString> updatedAt)
{
    WidgetConfig config{{"items", str(items)}};
    if (total)
        config.insert(QStringLiteral("total_minutes"), *total);
    return makeWidget(QStringLiteral("agenda"), config, std::move(updatedAt));
}

} // namespace

class AgendaTest : public QObject
{
    Q_OBJECT
private slots:
    void timing_data();
    void timing();
    void rowStyles();
    void items_data();
    void items();
    void rowsStopAboveTheBar();
    void restartOnlyWhenInteractive();
};

// The current row is the progress times the number of rows, rounded down and held at the last row:
// 12 of 30 minutes is 0.4, and 0.4 × 3 = 1.2 gives row 1. An overrun stops at progress 1 and row
// 2.
void AgendaTest::timing_data()
{
    QTest::addColumn<WidgetInfo>("widget");
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("current");
    QTest::addColumn<double>("progress");
    const char* three = "Intro\nDemo\nQ&A";
    const auto s = [](const char* t) { return std::optional(str(t)); };
    QTest::newRow("12 of 30 min") << agenda(three, s("30"), startAgo(720)) << "AGENDA · 12/30 MIN" << 1 << 0.4;
    QTest::newRow("overrun") << agenda(three, s("30"), startAgo(2700)) << "AGENDA · 45/30 MIN" << 2 << 1.0;
    QTest::newRow("not started") << agenda(three, s("30"), std::nullopt) << "AGENDA · 0/30 MIN" << 0 << 0.0;
    QTest::newRow("future start") << agenda(three, s("30"), startAgo(-600)) << "AGENDA · 0/30 MIN" << 0 << 0.0;
    QTest::newRow("default total") << agenda(three, std::nullopt, startAgo(600)) << "AGENDA · 10/30 MIN" << 1 << 1.0 / 3;
    // A JSON number is not read as a total, so the default of 30 applies and not 45.
    QTest::newRow("json number total") << agenda(three, JSONValue::number(45), startAgo(600)) << "AGENDA · 10/30 MIN"
                                       << 1 << 1.0 / 3;
    // Totals under one minute count as one minute for the progress, while the header still shows
    // the given number without its fraction. After 45 seconds a total of 0.5 shows as 0, with
    // progress 0.75 and row 2.
    QTest::newRow("zero: one minute") << agenda(three, s("0"), startAgo(30)) << "AGENDA · 0/0 MIN" << 1 << 0.5;
    QTest::newRow("negative: one minute") << agenda(three, s("-5"), startAgo(30)) << "AGENDA · 0/-5 MIN" << 1 << 0.5;
    QTest::newRow("half: one minute") << agenda(three, s("0.5"), startAgo(45)) << "AGENDA · 0/0 MIN" << 2 << 0.75;
    QTest::newRow("nan: one minute") << agenda(three, s("nan"), startAgo(30)) << "AGENDA · 0/0 MIN" << 1 << 0.5;
    QTest::newRow("inf") << agenda(three, s("inf"), startAgo(600)) << "AGENDA · 10/∞ MIN" << 0 << 0.0;
    QTest::newRow("1e300") << agenda(three, s("1e300"), startAgo(600)) << "AGENDA · 10/∞ MIN" << 0 << 0.0;
    // The fraction of a second is dropped. With it, 719.1 seconds would have passed, the header
    // would show 11 and the bar would fall short of 0.4.
    QTest::newRow("fractional start") << agenda(three, s("30"), std::optional<QString>("2026-12-14T09:48:00.9Z"))
                                      << "AGENDA · 12/30 MIN" << 1 << 0.4;
    // A start time that cannot be read counts as not started.
    QTest::newRow("space for T") << agenda(three, s("30"), std::optional<QString>("2026-12-14 09:48:00Z"))
                                 << "AGENDA · 0/30 MIN" << 0 << 0.0;
}

void AgendaTest::timing()
{
    QFETCH(WidgetInfo, widget);
    QFETCH(QString, header);
    QFETCH(int, current);
    QFETCH(double, progress);
    // The destructor restores the real clock, also when a failed check leaves the function early.
    FixedNow now(kNow);
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    drawAgenda(widget, canvas, kRect, false, hits);
    QCOMPARE(textOps(canvas)[0].text, header);
    // Marks of the three rows: done, current, coming.
    QStringList marks;
    // Whole texts are compared, so the dot inside the header is not taken for a mark.
    for (const Op& op : textOps(canvas))
        if (op.text == QStringLiteral("✓") || op.text == QStringLiteral("▸") || op.text == QStringLiteral("·"))
            marks << op.text;
    QStringList expected;
    for (int i = 0; i < 3; ++i)
        expected << (i < current ? QStringLiteral("✓") : i == current ? QStringLiteral("▸") : QStringLiteral("·"));
    QCOMPARE(marks, expected);
    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(3)); // card, track, bar
    // The bar is measured against the track rather than the card, because the track is narrower by
    // the padding on both sides. The small tolerance also covers the 1e300 total, whose progress
    // is tiny but not zero.
    QVERIFY(std::abs(fills[2].rect.width() - progress * fills[1].rect.width()) < 1e-6);
}

void AgendaTest::rowStyles()
{
    FixedNow now(kNow);
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    // 12 of 30 minutes makes the middle row current, so one drawing shows a done, a current and a
    // coming row.
    drawAgenda(agenda("Intro\nDemo\nQ&A", str("30"), startAgo(720)), canvas, kRect, false, hits);
    // H 200: pad 10, head 10, item 10; rows every 17 from 250 - 10 - 25 - 17.
    const auto texts = textOps(canvas);
    QCOMPARE(texts.size(), size_t(7));
    QCOMPARE(texts[0].baseline, QPointF(110, 230));
    QCOMPARE(texts[0].color, widgetColors(QStringLiteral("agenda")).fg);
    QVERIFY(texts[0].fontBold);
    const QColor fg = widgetColors(QStringLiteral("agenda")).fg;
    struct Row
    {
        const char* mark;
        QColor markColor;
        const char* text;
        QColor textColor;
        bool bold;
    };
    const Row rows[] = {{"✓", white(0.55), "Intro", white(0.55), false},
                        {"▸", fg, "Demo", white(), true},
                        {"·", white(0.55), "Q&A", white(), false}};
    for (int i = 0; i < 3; ++i) {
        // The header is text 0, so row i has its mark at 1 + 2i and its item at 2 + 2i.
        const Op& mark = texts[size_t(1 + 2 * i)];
        const Op& text = texts[size_t(2 + 2 * i)];
        // Gives 198, 181 and 164 for the three rows.
        const double y = 250 - 10 - 25 - 17 - 17 * i;
        QCOMPARE(mark.text, QString::fromUtf8(rows[i].mark));
        QCOMPARE(mark.color, rows[i].markColor);
        QVERIFY(mark.fontBold);
        QVERIFY(fuzzyPoint(mark.baseline, QPointF(110, y)));
        QCOMPARE(text.text, QString::fromUtf8(rows[i].text));
        QCOMPARE(text.color, rows[i].textColor);
        QCOMPARE(text.fontBold, rows[i].bold);
        QVERIFY(fuzzyPoint(text.baseline, QPointF(122, y)));
    }
    const auto fills = canvas.ops(OpKind::FillPath);
    // The track starts one pad of 10 above the card's lower edge at y = 50 and is 400 − 2 × 10 =
    // 380 wide.
    QCOMPARE(fills[1].rect, QRectF(110, 60, 380, 4));
    QCOMPARE(fills[1].color, white(0.2));
    QCOMPARE(fills[2].color, fg);
}

void AgendaTest::items_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("trimmed and blank dropped") << "  Intro \t\n\n   \n\tDemo" << QStringList{"Intro", "Demo"};
    QTest::newRow("only blanks") << " \n\t\n" << QStringList{};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("crlf is not a break") << "Intro\r\nDemo\nQ&A" << QStringList{"Intro  Demo", "Q&A"}; // one line: breaks draw as spaces
    QTest::newRow("no-break space trimmed") << QString::fromUtf8("\u00a0Intro\u2003") << QStringList{"Intro"};
}

void AgendaTest::items()
{
    QFETCH(QString, items);
    QFETCH(QStringList, rows);
    FixedNow now(kNow);
    WidgetInfo widget = makeWidget(QStringLiteral("agenda"), WidgetConfig{{"items", JSONValue::string(items)}});
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    drawAgenda(widget, canvas, kRect, false, hits);
    QStringList texts = canvas.texts();
    // One header plus a mark and an item for each row. Checking the count first makes sure that
    // the loop below steps over pairs.
    QVERIFY(texts.size() == 1 + 2 * rows.size());
    QStringList drawnRows;
    for (qsizetype i = 2; i < texts.size(); i += 2)
        drawnRows << texts[i];
    QCOMPARE(drawnRows, rows);
    QCOMPARE(canvas.ops(OpKind::FillPath).size(), size_t(3)); // header and bar without rows too
}

void AgendaTest::rowsStopAboveTheBar()
{
    FixedNow now(kNow);
    const char* many = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20";
    std::vector<HitRect> hits;
    // H 200: rows at 198, 181, ..., the last one drawn is the first whose next y falls below 50 + 28.
    RecordingCanvas canvas;
    drawAgenda(agenda(many, str("30"), std::nullopt), canvas, kRect, false, hits);
    // Takes off the header and halves the rest, since a row draws two texts.
    const int rows = (int(canvas.texts().size()) - 1) / 2;
    QCOMPARE(rows, 8); // y = 198 - 17k stays >= 78 for k <= 7
    // A card so low that the first row is already below the limit still shows that row.
    RecordingCanvas low;
    drawAgenda(agenda(many, str("30"), std::nullopt), low, QRectF(0, 0, 300, 40), false, hits);
    // Header, mark and item: the limit is tested after a row is drawn, so the first row appears
    // even when there is no room for it.
    QCOMPARE(low.texts().size(), qsizetype(3));
    QCOMPARE(low.texts()[2], QStringLiteral("1"));
}

void AgendaTest::restartOnlyWhenInteractive()
{
    FixedNow now(kNow);
    const WidgetInfo widget = agenda("Intro", str("30"), std::nullopt);
    // The entry from another widget shows that drawAgenda appends to the list and leaves existing
    // entries alone.
    std::vector<HitRect> hits{HitRect(QRectF(), QStringLiteral("other"), QStringLiteral("x"))};
    RecordingCanvas plain;
    drawAgenda(widget, plain, kRect, false, hits);
    QCOMPARE(hits.size(), size_t(1));
    QVERIFY(!findText(plain, QStringLiteral("↻")));

    RecordingCanvas canvas;
    drawAgenda(widget, canvas, QRectF(100, 50, 400, 300), true, hits);
    QCOMPARE(hits.size(), size_t(2));
    QCOMPARE(hits[1].action, QStringLiteral("start_timer"));
    QCOMPARE(hits[1].widgetID, widget.id);
    // H 300: pad 12, circle 30 in the top-right corner.
    QCOMPARE(hits[1].rect, QRectF(500 - 12 - 30, 350 - 12 - 30, 30, 30));
    const auto glyph = findText(canvas, QStringLiteral("↻"));
    QVERIFY(glyph);
    QCOMPARE(glyph->fontSize, 0.65 * 30);
}

QTEST_MAIN(AgendaTest)
#include "tst_widget_agenda.moc"
