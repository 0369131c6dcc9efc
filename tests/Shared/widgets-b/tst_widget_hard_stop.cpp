/*
 * Checks the hard-stop card, a countdown to a time of day, in three stages: reading the time text,
 * formatting the seconds left, and the drawing made from both. Each _data method fills the table
 * for the test of the same name, mostly with one row per boundary. The drawing tests fix the clock
 * with FixedNow, let drawHardStop paint into a RecordingCanvas and compare the recorded texts,
 * fills and hit rectangles with positions worked out by hand. FixedNow has to exist before the
 * call under test, because the expected results depend on the current moment.
 */
#include "HardStop.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

#include <limits>

using namespace widgettest;

namespace {

// The date is the same for each call, so "today" means one known day, and local time matches the
// way the card reads its end time.
QDateTime localAt(int h, int m, int s)
{
    return QDateTime(QDate(2026, 3, 10), QTime(h, m, s), Qt::LocalTime);
}

// The three warning colours of the large line: red once the end has passed, orange below one
// minute, amber below five. With more time left, or no usable end time, the line is white.
const QColor kRed = QColor::fromRgbF(1.0f, 0.3f, 0.3f, 1);
const QColor kOrange = QColor::fromRgbF(1.0f, 0.55f, 0.4f, 1);
const QColor kAmber = QColor::fromRgbF(1.0f, 0.85f, 0.4f, 1);

} // namespace

class HardStopTest : public QObject
{
    Q_OBJECT
private slots:
    void parseLocalEndTime_data();
    void parseLocalEndTime();
    void formatRemaining_data();
    void formatRemaining();
    void countdown_data();
    void countdown();
    void layout();
    void minimumSizes();
    void buttonsOnlyWhenInteractive();
};

void HardStopTest::parseLocalEndTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("hour"); // -1: none
    QTest::addColumn<int>("minute");
    QTest::newRow("14:30") << "14:30" << 14 << 30;
    QTest::newRow("9:05") << "9:05" << 9 << 5;
    QTest::newRow("09:05") << "09:05" << 9 << 5;
    // A plus sign is accepted as part of the hour, while the minus sign in "-1:30" gives no time
    // at all.
    QTest::newRow("+9:05") << "+9:05" << 9 << 5;
    // Empty pieces between colons do not count, so "9::30" and ":9:30" both still come down to 9
    // and 30. "9:30:00" has three real pieces and is refused.
    QTest::newRow("empty pieces dropped") << "9::30" << 9 << 30;
    QTest::newRow("leading colon") << ":9:30" << 9 << 30;
    QTest::newRow("midnight") << "0:00" << 0 << 0;
    // 24:00 is refused instead of becoming midnight of the next day. In the refused rows the
    // minute is a filler, because the test returns before it looks at it.
    QTest::newRow("24:00") << "24:00" << -1 << 0;
    QTest::newRow("12:60") << "12:60" << -1 << 0;
    QTest::newRow("-1:30") << "-1:30" << -1 << 0;
    QTest::newRow("seconds") << "9:30:00" << -1 << 0;
    QTest::newRow("dot") << "9.30" << -1 << 0;
    QTest::newRow("words") << "abc" << -1 << 0;
    QTest::newRow("leading space") << " 9:30" << -1 << 0;
    QTest::newRow("empty") << "" << -1 << 0;
    // The hour does not fit into a 32-bit integer. The row asks for no result instead of a
    // wrapped-around hour.
    QTest::newRow("huge hour") << "99999999999:00" << -1 << 0;
}

void HardStopTest::parseLocalEndTime()
{
    QFETCH(QString, text);
    QFETCH(int, hour);
    QFETCH(int, minute);
    // At 08:00 the midnight row lies in the past, which shows that an earlier time stays on the
    // same day.
    FixedNow now(localAt(8, 0, 0));
    // The leading :: is needed because this test method has the same name and would otherwise hide
    // the free function.
    const auto end = ::parseLocalEndTime(text);
    if (hour < 0) {
        QVERIFY(!end);
        return;
    }
    QVERIFY(end);
    QCOMPARE(end->toLocalTime(), localAt(hour, minute, 0)); // today, never tomorrow
}

void HardStopTest::formatRemaining_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    // The fraction is cut off, not rounded: rounding 3599.9 would give 3600 and the text "1h 0m".
    QTest::newRow("just under an hour") << 3599.9 << "59:59";
    QTest::newRow("an hour") << 3600.0 << "1h 0m";
    QTest::newRow("hours and minutes") << 3900.0 << "1h 5m";
    // 247 s is 4 * 60 + 7. The seconds are padded to two digits here, while the minutes in "1h 5m"
    // are not.
    QTest::newRow("minutes and seconds") << 247.0 << "4:07";
    QTest::newRow("seconds") << 42.0 << "42s";
    QTest::newRow("under a second") << 0.9 << "0s";
    // The sign has to be tested before the fraction is cut off, since -0.5 would otherwise turn
    // into 0 and read "0s".
    QTest::newRow("past") << -0.5 << "PAST";
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << "—";
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "∞";
    // Finite, but far beyond a 64-bit integer, where a plain conversion would be undefined in C++.
    // It is expected to read like infinity.
    QTest::newRow("1e300") << 1e300 << "∞";
    // Just below 2^63, about 9.223e18, so it still has to be converted: 9.2e18 / 3600 is
    // 2555555555555555.55 hours, and 0.55 of an hour is 33 whole minutes.
    QTest::newRow("largest 64-bit") << 9.2e18 << "2555555555555555h 33m";
}

void HardStopTest::formatRemaining()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(::formatRemaining(seconds, QStringLiteral("PAST")), text);
}

void HardStopTest::countdown_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("big");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QString>("footnote");
    const auto end = [](JSONValue v) { return std::optional(WidgetConfig{{"end_time", v}}); };
    const QColor white = QColor::fromRgbF(1, 1, 1, 1);
    // 14:30:00 minus 14:25:30 is 270 s, shown as 4:30 and amber because it is below 300 s.
    QTest::newRow("5 min left") << end(str("14:30")) << localAt(14, 25, 30) << "4:30" << kAmber << "ends at 14:30";
    QTest::newRow("30 s left") << end(str("14:30")) << localAt(14, 29, 30) << "30s" << kOrange << "ends at 14:30";
    // Zero seconds left still counts as running. The ended text needs a negative remainder, as one
    // second later in the next row.
    QTest::newRow("at the end") << end(str("14:30")) << localAt(14, 30, 0) << "0s" << kOrange << "ends at 14:30";
    QTest::newRow("ended") << end(str("14:30")) << localAt(14, 30, 1) << "ENDED" << kRed << "ends at 14:30";
    QTest::newRow("hours left") << end(str("14:30")) << localAt(12, 0, 0) << "2h 30m" << white << "ends at 14:30";
    // The colour limits are strict: exactly 300 s is still white, and exactly 60 s is still amber
    // instead of orange.
    QTest::newRow("exactly 5 min") << end(str("14:30")) << localAt(14, 25, 0) << "5:00" << white << "ends at 14:30";
    QTest::newRow("exactly 1 min") << end(str("14:30")) << localAt(14, 29, 0) << "1:00" << kAmber << "ends at 14:30";
    QTest::newRow("late evening") << end(str("23:30")) << localAt(0, 10, 0) << "23h 20m" << white << "ends at 23:30";
    // At 23:50 the end 00:05 is today's, 23 h 45 min ago, and not one that comes in 15 minutes.
    QTest::newRow("no roll-over") << end(str("00:05")) << localAt(23, 50, 0) << "ENDED" << kRed << "ends at 00:05";
    // Text that cannot be read as a time is still quoted in the footnote as it was entered. A
    // missing, empty or non-text setting brings the hint about the dashboard instead.
    QTest::newRow("unparsable quoted") << end(str("24:00")) << localAt(12, 0, 0) << "—" << white << "ends at 24:00";
    // Two blanks are expected before the 9: one belongs to the footnote's wording and one to the
    // setting, which is not trimmed.
    QTest::newRow("leading space quoted") << end(str(" 9:30")) << localAt(12, 0, 0) << "—" << white << "ends at  9:30";
    QTest::newRow("missing") << std::optional<WidgetConfig>() << localAt(12, 0, 0) << "—" << white
                             << "set end_time in dashboard";
    QTest::newRow("empty") << end(str("")) << localAt(12, 0, 0) << "—" << white << "set end_time in dashboard";
    QTest::newRow("number") << end(JSONValue::number(1430)) << localAt(12, 0, 0) << "—" << white
                            << "set end_time in dashboard";
}

void HardStopTest::countdown()
{
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(QDateTime, now);
    QFETCH(QString, big);
    QFETCH(QColor, color);
    QFETCH(QString, footnote);
    FixedNow fixed(now);
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    drawHardStop(makeWidget(QStringLiteral("hard_stop"), config), canvas, kRect, false, hits);
    // The order of drawing is fixed as title, large line, footnote. The two colour checks below
    // rely on it when they pick texts by index.
    QCOMPARE(canvas.texts(), QStringList({QStringLiteral("HARD STOP"), big, footnote}));
    QCOMPARE(textOps(canvas)[1].color, color);
    QCOMPARE(textOps(canvas)[2].color, white(0.65));
}

void HardStopTest::layout()
{
    FixedNow fixed(localAt(14, 0, 0));
    const WidgetInfo widget = makeWidget(
        QStringLiteral("hard_stop"),
        WidgetConfig{{"end_time", str("14:30")}, {"bg_color", str("#102030")}, {"text_color", str("#FF0000")}});
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    drawHardStop(widget, canvas, kRect, false, hits);

    // The card alone carries the shadow.
    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(1));
    QCOMPARE(fills[0].rect, kRect);
    QCOMPARE(fills[0].color, *parseHexColor(QStringLiteral("#102030")));
    QCOMPARE(fills[0].shadow.offset, QPointF(0, -2));
    QCOMPARE(fills[0].shadow.blur, 8.0);
    QCOMPARE(fills[0].shadow.color, QColor::fromRgbF(0, 0, 0, 0.45f));

    // H 200: pad 24, title 36, big 84; text colours are the kind's, not the text-colour setting.
    const auto texts = textOps(canvas);
    QCOMPARE(texts.size(), size_t(3));
    // The vertical axis points upwards, so the card's top edge is 250. The title's baseline is one
    // font size and 4 units below it, at 210.
    QCOMPARE(texts[0].baseline, QPointF(124, 250 - 36 - 4));
    QCOMPARE(texts[0].fontSize, 36.0);
    QVERIFY(texts[0].fontBold);
    QCOMPARE(texts[0].color, widgetColors(QStringLiteral("hard_stop")).fg);
    QCOMPARE(texts[1].text, QStringLiteral("30:00"));
    // The middle of the card is at 150; lowering the baseline by 0.3 * 84 = 25.2 to 124.8 makes
    // the digits look vertically centred.
    QVERIFY(fuzzyPoint(texts[1].baseline, QPointF(124, 150 - 0.3 * 84)));
    QCOMPARE(texts[1].fontSize, 84.0);
    QVERIFY(texts[1].fontBold);
    QCOMPARE(texts[1].color, white());
    QCOMPARE(texts[2].baseline, QPointF(124, 50 + 12));
    QCOMPARE(texts[2].fontSize, 36.0);
    QVERIFY(!texts[2].fontBold);
    for (const Op& op : texts)
        QVERIFY(!op.shadow.color.isValid());
}

void HardStopTest::minimumSizes()
{
    FixedNow fixed(localAt(14, 0, 0));
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    // Scaled down from the card 200 high, a height of 30 would give a title of 5.4, a large line
    // of 12.6, a pad of 3.6 and buttons of 9. The checks expect the lower limits 8, 16, 8 and 16
    // instead.
    const QRectF small(0, 0, 300, 30);
    drawHardStop(makeWidget(QStringLiteral("hard_stop"), WidgetConfig{{"end_time", str("14:30")}}), canvas, small,
                 true, hits);
    const auto texts = textOps(canvas);
    QCOMPARE(texts[0].fontSize, 8.0);
    QCOMPARE(texts[0].baseline, QPointF(8, 30 - 8 - 4));
    QCOMPARE(texts[1].fontSize, 16.0);
    QCOMPARE(texts[2].fontSize, 8.0);
    QCOMPARE(texts[2].baseline, QPointF(8, 4));
    QCOMPARE(hits.size(), size_t(2));
    // The second hit is the plus button. With pad and size at their lower limits it starts at 300
    // - 24 = 276 and 30 - 24 = 6.
    QCOMPARE(hits[1].rect, QRectF(300 - 8 - 16, 30 - 8 - 16, 16, 16));
}

void HardStopTest::buttonsOnlyWhenInteractive()
{
    FixedNow fixed(localAt(14, 0, 0));
    // The glyphs use Helvetica-Bold whatever the widget's font settings.
    const WidgetInfo widget = makeWidget(QStringLiteral("hard_stop"),
                                         WidgetConfig{{"end_time", str("14:30")},
                                                      {"font_family", str("Times")},
                                                      {"font_scale", str("2")}});
    // An entry from another widget is already in the list. Drawing has to append to it, not clear
    // or reorder it, because one list gathers the targets of several widgets.
    const HitRect earlier(QRectF(1, 2, 3, 4), QStringLiteral("other"), QStringLiteral("start_timer"));

    RecordingCanvas plain;
    std::vector<HitRect> kept{earlier};
    drawHardStop(widget, plain, kRect, false, kept);
    QCOMPARE(kept.size(), size_t(1));
    QCOMPARE(plain.ops(OpKind::FillPath).size(), size_t(1)); // the card only

    RecordingCanvas canvas;
    std::vector<HitRect> hits{earlier};
    drawHardStop(widget, canvas, kRect, true, hits);
    // H 200: b 60, pad 24; plus at the top-right corner, minus a quarter of b to its left.
    const QRectF plus(500 - 24 - 60, 250 - 24 - 60, 60, 60);
    // The step to the left is one button plus a quarter, 60 + 15 = 75, so minus starts at 341
    // while plus starts at 416.
    const QRectF minus(plus.left() - 75, plus.top(), 60, 60);
    QCOMPARE(hits.size(), size_t(3));
    QCOMPARE(hits[0].widgetID, QStringLiteral("other"));
    QCOMPARE(hits[1].action, QStringLiteral("shift_end_time_minus"));
    QCOMPARE(hits[1].rect, minus);
    QCOMPARE(hits[1].widgetID, widget.id);
    QCOMPARE(hits[2].action, QStringLiteral("shift_end_time_plus"));
    QCOMPARE(hits[2].rect, plus);
    QCOMPARE(hits[2].widgetID, widget.id);

    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(3));
    QCOMPARE(fills[1].rect, minus); // drawn minus first
    QColor accent = widgetColors(QStringLiteral("hard_stop")).fg;
    accent.setAlphaF(0.85f);
    QCOMPARE(fills[1].color, accent);
    QCOMPARE(fills[2].rect, plus);

    const auto minusGlyph = findText(canvas, QStringLiteral("−"));
    const auto plusGlyph = findText(canvas, QStringLiteral("+"));
    QVERIFY(minusGlyph && plusGlyph);
    QCOMPARE(plusGlyph->fontSize, 0.65 * 60);
    QVERIFY(plusGlyph->fontBold);
    QCOMPARE(plusGlyph->fontName, QStringLiteral("Helvetica-Bold"));
    QCOMPARE(plusGlyph->color, QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1));
    // Only the height is compared exactly, as the horizontal start depends on the font's glyph
    // width. Here it is 196 - 0.34 * 39 = 182.74.
    QVERIFY(fuzzyPoint(QPointF(0, plusGlyph->baseline.y()), QPointF(0, plus.center().y() - 0.34 * 0.65 * 60)));
    // Centred: the glyph's box sits around the button's middle.
    QVERIFY(std::abs(plusGlyph->rect.center().x() - plus.center().x()) < 3);
    QVERIFY(minusGlyph->baseline.x() < plus.left());
}

// The class with Q_OBJECT is declared in a .cpp file, so the generated moc code has to be included
// at the end, after the class is complete.
QTEST_MAIN(HardStopTest)
#include "tst_widget_hard_stop.moc"
