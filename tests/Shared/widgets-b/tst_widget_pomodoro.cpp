/*
 * Checks the timer card, whose look follows from a configured length, a start stamp and the
 * current time. The table of states covers waiting, running, done and ready again, together with
 * odd stamps and lengths, and draws each row twice: without controls, then with them. Two further
 * tests check the geometry of a running and of a finished card. The tests read the hits by index,
 * so the duration chip has to be reported before the start control.
 */
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

using namespace widgettest;

namespace {

// Kept in UTC so that stamps with a zone give the same elapsed time on any machine.
const QDateTime kNow = utc("2026-12-14T10:00:00Z");

// The UTC time is written with a trailing Z, which the card needs in order to accept the stamp. A
// negative argument gives a start in the future.
QString startAgo(int seconds)
{
    return kNow.addSecs(-seconds).toString(Qt::ISODate);
}

} // namespace

class PomodoroTest : public QObject
{
    Q_OBJECT
private slots:
    void states_data();
    void states();
    void runningLayout();
    void finishedLayout();
};

void PomodoroTest::states_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<std::optional<QString>>("updatedAt");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("big");
    QTest::addColumn<double>("bigAlpha");
    QTest::addColumn<double>("progress"); // of the bar when not interactive
    QTest::addColumn<QString>("chip");
    QTest::addColumn<QString>("button"); // empty: the restart circle instead

    const std::optional<WidgetConfig> none;
    const auto minutes = [](JSONValue v) { return std::optional(WidgetConfig{{"duration_minutes", v}}); };
    const auto ago = [](int s) { return std::optional<QString>(startAgo(s)); };
    const std::optional<QString> noStart;
    const QString focus = QStringLiteral("FOCUS"), ready = QStringLiteral("FOCUS · READY");

    QTest::newRow("defaults") << none << noStart << focus << "25:00" << 1.0 << 0.0 << "25 MIN" << "";
    // 600 of 1500 s have gone: 900 s are left, shown as 15:00, and the bar stands at 600 / 1500 =
    // 0.4.
    QTest::newRow("10 min in") << none << ago(600) << focus << "15:00" << 1.0 << 0.4 << "25 MIN" << "";
    QTest::newRow("30 min in: done") << none << ago(1800) << focus << "DONE" << 1.0 << 1.0 << "25 MIN" << "RESTART";
    // 3000 s is the 1500 s run plus another 1500 s. Up to and including that moment the card says
    // DONE; one second later it offers a new start in a dimmed line.
    QTest::newRow("50 min in: still done") << none << ago(3000) << focus << "DONE" << 1.0 << 1.0 << "25 MIN"
                                           << "RESTART";
    QTest::newRow("50 min 1 s in: ready") << none << ago(3001) << ready << "25:00" << 0.55 << 0.0 << "25 MIN"
                                          << "START";
    // A start in the future counts as no time elapsed, so the display does not exceed the full
    // 25:00.
    QTest::newRow("future start") << none << ago(-300) << focus << "25:00" << 1.0 << 0.0 << "25 MIN" << "";
    // The start's fraction has to be dropped. With it, 599.75 s would have elapsed and the bar
    // would be about 0.06 units short of 0.4, far more than the tolerance of 1e-6.
    QTest::newRow("fractional seconds") << none << std::optional<QString>("2026-12-14T09:50:00.250Z") << focus
                                        << "15:00" << 1.0 << 0.4 << "25 MIN" << "";
    // 11:50 at two hours ahead of UTC is 09:50 UTC, ten minutes before the fixed moment.
    QTest::newRow("offset zone") << none << std::optional<QString>("2026-12-14T11:50:00+02:00") << focus
                                 << "15:00" << 1.0 << 0.4 << "25 MIN" << "";
    QTest::newRow("space for T: not started") << none << std::optional<QString>("2026-12-14 09:50:00Z") << focus
                                              << "25:00" << 1.0 << 0.0 << "25 MIN" << "";
    QTest::newRow("no zone: not started") << none << std::optional<QString>("2026-12-14T09:50:00") << focus
                                          << "25:00" << 1.0 << 0.0 << "25 MIN" << "";
    QTest::newRow("90 min") << minutes(str("90")) << noStart << focus << "1h 30m" << 1.0 << 0.0 << "90 MIN" << "";
    // Lengths that do not read as a number, " 30" with its leading blank among them, fall back to
    // 25 minutes. So does a JSON number, because the setting has to be text.
    QTest::newRow("words") << minutes(str("abc")) << noStart << focus << "25:00" << 1.0 << 0.0 << "25 MIN" << "";
    QTest::newRow("empty") << minutes(str("")) << noStart << focus << "25:00" << 1.0 << 0.0 << "25 MIN" << "";
    QTest::newRow("padded") << minutes(str(" 30")) << noStart << focus << "25:00" << 1.0 << 0.0 << "25 MIN" << "";
    QTest::newRow("json number") << minutes(JSONValue::number(30)) << noStart << focus << "25:00" << 1.0 << 0.0
                                 << "25 MIN" << "";
    // No time has elapsed, but that already exceeds a length of -5 minutes, so the card is done
    // without a start. The bar still stays at 0 instead of taking a negative share.
    QTest::newRow("negative: done at once") << minutes(str("-5")) << noStart << focus << "DONE" << 1.0 << 0.0
                                            << "-5 MIN" << "RESTART";
    // The countdown uses the exact 30 s, whereas the chip cuts 0.5 down to whole minutes and shows
    // 0.
    QTest::newRow("half a minute") << minutes(str("0.5")) << noStart << focus << "30s" << 1.0 << 0.0 << "0 MIN"
                                   << "";
    QTest::newRow("1e300") << minutes(str("1e300")) << ago(600) << focus << "∞" << 1.0 << 0.0 << "∞ MIN" << "";
    QTest::newRow("inf") << minutes(str("inf")) << ago(600) << focus << "∞" << 1.0 << 0.0 << "∞ MIN" << "";
    // NaN is not treated as unreadable text: there is no fallback to 25, and the card goes
    // straight to DONE with an empty bar although a start is set.
    QTest::newRow("nan: no run") << minutes(str("nan")) << ago(600) << focus << "DONE" << 1.0 << 0.0 << "0 MIN"
                                 << "RESTART";
}

void PomodoroTest::states()
{
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(std::optional<QString>, updatedAt);
    QFETCH(QString, header);
    QFETCH(QString, big);
    QFETCH(double, bigAlpha);
    QFETCH(double, progress);
    QFETCH(QString, chip);
    QFETCH(QString, button);
    FixedNow now(kNow);
    const WidgetInfo widget = makeWidget(QStringLiteral("pomodoro"), config, updatedAt);

    // The camera's draw: header, large line and the bar, never a control.
    RecordingCanvas plain;
    std::vector<HitRect> none;
    drawPomodoro(widget, plain, kRect, false, none);
    QVERIFY(none.empty());
    QCOMPARE(plain.texts(), QStringList({header, big}));
    QCOMPARE(textOps(plain)[1].color, white(bigAlpha));
    const auto fills = plain.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(3)); // card, track, bar
    // The card is 400 wide with a pad of 24 on both sides, which leaves 352. At a progress of 0.4
    // the bar is 140.8 wide.
    const double track = 400 - 2 * 24;
    QCOMPARE(fills[1].rect, QRectF(124, 62, track, 10));
    QCOMPARE(fills[1].color, white(0.2));
    QVERIFY2(std::abs(fills[2].rect.width() - progress * track) < 1e-6, qPrintable(QString::number(fills[2].rect.width())));
    QCOMPARE(fills[2].color, widgetColors(QStringLiteral("pomodoro")).fg);

    // The HUD's draw: the chip, then the restart circle or the START / RESTART button.
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    drawPomodoro(widget, canvas, kRect, true, hits);
    QVERIFY(findText(canvas, chip));
    QCOMPARE(hits.size(), size_t(2));
    QCOMPARE(hits[0].action, QStringLiteral("cycle_duration"));
    QCOMPARE(hits[1].action, QStringLiteral("start_timer"));
    if (button.isEmpty()) {
        QVERIFY(findText(canvas, QStringLiteral("↻")));
        // Equal sides tell the round restart control from the wide button, which reports the same
        // action.
        QCOMPARE(hits[1].rect.width(), hits[1].rect.height());
    } else {
        QVERIFY(findText(canvas, button));
        QVERIFY(!findText(canvas, QStringLiteral("↻")));
        QCOMPARE(canvas.ops(OpKind::FillPath).size(), size_t(3)); // card, chip, button: no bar
    }
}

void PomodoroTest::runningLayout()
{
    FixedNow now(kNow);
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    drawPomodoro(makeWidget(QStringLiteral("pomodoro"), WidgetConfig{{"font_family", str("Times")}}, startAgo(600)),
                 canvas, kRect, true, hits);
    // H 200: pad 24, title 36, big 84, circle 60, chip 44 x 114.4 a quarter of the circle left of it.
    const auto texts = textOps(canvas);
    QCOMPARE(texts[0].baseline, QPointF(124, 250 - 36 - 4));
    QCOMPARE(texts[0].fontSize, 36.0);
    QVERIFY(fuzzyPoint(texts[1].baseline, QPointF(124, 150 - 0.3 * 84)));
    QCOMPARE(texts[1].fontSize, 84.0);
    // The card's right and top edges are 500 and 250, so the circle starts at 416 and 166.
    const QRectF circle(500 - 24 - 60, 250 - 24 - 60, 60, 60);
    // The chip is 2.6 * 44 = 114.4 wide and ends 15 units before the circle, so it starts at
    // 286.6. Its top edge, not its centre, is level with the circle's.
    const QRectF chip(circle.left() - 15 - 2.6 * 44, 250 - 24 - 44, 2.6 * 44, 44);
    QVERIFY(fuzzyRect(hits[0].rect, chip));
    QCOMPARE(hits[1].rect, circle);
    QCOMPARE(hits[0].widgetID, QStringLiteral("w-pomodoro"));
    QCOMPARE(hits[1].widgetID, QStringLiteral("w-pomodoro"));

    const auto strokes = canvas.ops(OpKind::StrokePath);
    QCOMPARE(strokes.size(), size_t(1));
    QVERIFY(fuzzyRect(strokes[0].rect, chip));
    QColor ring = widgetColors(QStringLiteral("pomodoro")).fg;
    ring.setAlphaF(0.7f);
    QCOMPARE(strokes[0].color, ring);
    // Chip label: Helvetica-Bold whatever the widget's font, centred on the chip.
    const auto label = findText(canvas, QStringLiteral("25 MIN"));
    QVERIFY(label);
    QCOMPARE(label->fontName, QStringLiteral("Helvetica-Bold"));
    QCOMPARE(label->fontSize, 22.0);
    // The chip's centre is at 228; 0.32 * 22 = 7.04 below it puts the baseline at 220.96.
    QVERIFY(std::abs(label->baseline.y() - (chip.center().y() - 0.32 * 22)) < 1e-6);
    // The width of the recorded text depends on the font, so centring is checked with some
    // tolerance.
    QVERIFY(std::abs(label->rect.center().x() - chip.center().x()) < 3);
}

void PomodoroTest::finishedLayout()
{
    FixedNow now(kNow);
    RecordingCanvas canvas;
    std::vector<HitRect> hits;
    drawPomodoro(makeWidget(QStringLiteral("pomodoro"), std::nullopt, startAgo(1800)), canvas, kRect, true, hits);
    // Done: the chip moves to the right edge and the button takes the bar's place.
    const QRectF chip(500 - 24 - 2.6 * 44, 250 - 24 - 44, 2.6 * 44, 44);
    // Starts where the bar would, at 124 and 62, and has the same width of 352, but is 52 high so
    // that it can be tapped.
    const QRectF button(124, 62, 400 - 48, 52);
    QVERIFY(fuzzyRect(hits[0].rect, chip));
    QCOMPARE(hits[1].rect, button);
    const auto fills = canvas.ops(OpKind::FillPath);
    // The button is the last fill, so nothing filled later can cover it.
    QCOMPARE(fills.back().rect, button);
    QCOMPARE(fills.back().color, widgetColors(QStringLiteral("pomodoro")).fg);
    const auto label = findText(canvas, QStringLiteral("RESTART"));
    QVERIFY(label);
    QCOMPARE(label->fontSize, 0.55 * 52);
    QCOMPARE(label->color, QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1));
}

QTEST_MAIN(PomodoroTest)
#include "tst_widget_pomodoro.moc"
