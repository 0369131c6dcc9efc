// The HUD canvas: column placement, taps on the renderer's targets at flipped positions, and the
// local overrides they make.
#include "HUDCanvasView.h"
#include "HUDTestSupport.h"
#include "WidgetClock.h"
#include "core/Json.h"

#include <QApplication>
#include <QTest>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Searches the rectangles of the most recent render(), so a view that has not been drawn yet has
// no targets. The first match wins whatever widget it belongs to. The result is a copy and
// survives the next render.
std::optional<HitRect> target(const HUDCanvasView& view, const QString& action)
{
    for (const HitRect& hit : view.lastHitRects())
        if (hit.action == action)
            return hit;
    return std::nullopt;
}

// Where a bottom-left point lies in the widget's own (top-left) coordinates.
QPoint flipped(const HUDCanvasView& view, QPointF bottomLeft)
{
    // The renderer counts y from the bottom and Qt's mouse events from the top. In a view 160
    // high, a target centre at y = 40 is clicked at 160 - 40 = 120.
    return QPoint(int(bottomLeft.x()), int(view.height() - bottomLeft.y()));
}

} // namespace

// Works on views that are never shown: render() draws into an image and records the tap targets,
// and a click or handleAction() turns a target's action into a local override. applyOverrides()
// then returns the widget as it would be drawn, leaving the configured one untouched. Two clocks
// are involved, the ManualClock given to a view and the widget time set in init(), and a test has
// to move them separately.
class TestHUDCanvas : public QObject
{
    Q_OBJECT
private slots:
    // The widget time is global, so it is fixed before each test and handed back in cleanup().
    void init() { setWidgetNowForTesting(QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC)); }
    void cleanup() { setWidgetNowForTesting(std::nullopt); }

    // The next duration is the first preset above the current value, not the one after the nearest
    // preset, so 27 gives 30. From 90 upwards it wraps to the smallest, 5.
    void durationCycle_data()
    {
        QTest::addColumn<double>("current");
        QTest::addColumn<double>("next");
        QTest::newRow("25") << 25.0 << 30.0;
        QTest::newRow("30") << 30.0 << 45.0;
        QTest::newRow("60") << 60.0 << 90.0;
        QTest::newRow("90 wraps") << 90.0 << 5.0;
        QTest::newRow("27 between presets") << 27.0 << 30.0;
        QTest::newRow("120 beyond") << 120.0 << 5.0;
        QTest::newRow("0") << 0.0 << 5.0;
    }
    void durationCycle()
    {
        QFETCH(double, current);
        QFETCH(double, next);
        QCOMPARE(HUDCanvasView::nextDuration(current), next);
    }

    // The setting is read only from a JSON string that is a number from first to last character. A
    // JSON number, a leading blank or trailing words all lead to the default of 25 minutes.
    void durationSetting_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<double>("minutes");
        QTest::newRow("missing") << QVariant() << 25.0;
        QTest::newRow("string") << QVariant(QStringLiteral("45")) << 45.0;
        QTest::newRow("decimal") << QVariant(QStringLiteral("2.5")) << 2.5;
        QTest::newRow("JSON number counts as absent") << QVariant(45.0) << 25.0;
        QTest::newRow("leading blank") << QVariant(QStringLiteral(" 45")) << 25.0;
        QTest::newRow("words") << QVariant(QStringLiteral("45 min")) << 25.0;
    }
    void durationSetting()
    {
        QFETCH(QVariant, value);
        QFETCH(double, minutes);
        WidgetConfig config;
        // Chooses the JSON type from the row's type, which lets 45 as text and 45 as a number give
        // different results. An invalid value adds no key at all.
        if (value.typeId() == QMetaType::QString)
            config.insert(QStringLiteral("duration_minutes"), JSONValue::string(value.toString()));
        else if (value.isValid())
            config.insert(QStringLiteral("duration_minutes"), JSONValue::number(value.toDouble()));
        QCOMPARE(HUDCanvasView::durationMinutes(hudWidget("p", "pomodoro", 0.3, config)), minutes);
    }

    // Shifts stay within the day: 00:10 minus 15 would be 23:55 of the day before and becomes
    // 00:00, and 23:50 plus 15 would be 00:05 and becomes 23:59. Empty parts between colons are
    // skipped, but three real parts, hour 24 or other text give no result.
    void endTimes_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("result"); // empty: the shift does nothing
        QTest::newRow("plus") << "15:00" << 15 << "15:15";
        QTest::newRow("9:5 reads as 09:05") << "9:5" << 15 << "09:20";
        QTest::newRow("12::30 reads as 12:30") << "12::30" << -15 << "12:15";
        QTest::newRow("clamped at midnight") << "00:10" << -15 << "00:00";
        QTest::newRow("clamped before the next day") << "23:50" << 15 << "23:59";
        QTest::newRow("seconds") << "12:30:00" << 15 << "";
        QTest::newRow("24:00") << "24:00" << 15 << "";
        QTest::newRow("3pm") << "3pm" << 15 << "";
    }
    void endTimes()
    {
        QFETCH(QString, base);
        QFETCH(int, minutes);
        QFETCH(QString, result);
        const std::optional<QString> shifted = HUDCanvasView::shiftedEndTime(base, minutes);
        // Turns "no result" into an empty string, which is how the rows write it.
        QCOMPARE(shifted.value_or(QString()), result);
    }

    void theColumnStacksEnabledWidgetsWithinItsMargins()
    {
        HUDCanvasView view;
        // Makes the view record tap targets whatever its layout; without targets the test would
        // have nothing to measure.
        view.forceInteractive = true;
        // A canvas 100 points tall holds one widget of 76 points: its targets lie inside 12..88.
        view.widgets = {hudWidget("off", "pomodoro", 0.3, {}, false), hudWidget("p", "pomodoro", 1.0)};
        // The widget asks for the full height of 100 but gets 100 - 2 * 12 = 76. The limits 12 and
        // 88 mirror each other, so the check holds whether y is counted from the top or the
        // bottom.
        view.render(QSizeF(320, 100));
        QVERIFY(!view.lastHitRects().empty());
        for (const HitRect& hit : view.lastHitRects()) {
            QCOMPARE(hit.widgetID, QStringLiteral("p")); // the disabled one is neither drawn nor tappable
            QVERIFY(hit.rect.top() >= 12 && hit.rect.bottom() <= 88);
        }
        // Under 72 points nothing fits.
        view.render(QSizeF(320, 71));
        QVERIFY(view.lastHitRects().empty());
        // The panel_right HUD window is not interactive; the movable one is.
        view.forceInteractive = false;
        view.layout = HudLayout{HudLayout::panelRight};
        view.render(QSizeF(320, 300));
        QVERIFY(view.lastHitRects().empty());
        view.layout = HudLayout{HudLayout::movable};
        view.render(QSizeF(320, 300));
        QVERIFY(target(view, QStringLiteral("start_timer")));
    }

    void theWindowShowsOnlyWhatTheWidgetsCover()
    {
        HUDCanvasView view;
        view.widgets = {hudWidget("a", "qr_code", 0.1), hudWidget("b", "time", 0.5)};
        // Column: 12-point margins, 8-point gaps, at least 60 points tall.
        QCOMPARE(view.coveredRegion(QSizeF(320, 300)), QRegion(12, 12, 296, 60) + QRegion(12, 80, 296, 150));
        // Free placement: the widgets' own frames (top-left based), here in a 1000 x 500 view.
        view.layout = HudLayout{HudLayout::freeform};
        view.widgets = {hudWidget("a", "qr_code", 0.2)};
        // The frame scales with the view: the height is 0.2 of 500 = 100, and no column margin or
        // minimum height is applied.
        QCOMPARE(view.coveredRegion(QSizeF(1000, 500)), QRegion(100, 50, 500, 100));
    }

    // The hard-stop card with its −/+ buttons, ended and running, pictured for a look.
    void theHardStopCardIsPictured()
    {
        for (const char* end : {"00:00", "23:59"}) {
            HUDCanvasView view;
            view.forceInteractive = true;
            view.resize(280, 120);
            view.widgets = {
                hudWidget("stop", "hard_stop", 1.0,
                          {{QStringLiteral("end_time"), JSONValue::string(QString::fromLatin1(end))}})};
            const QImage card = view.render(QSizeF(view.size()));
            QVERIFY(target(view, QStringLiteral("shift_end_time_plus")));
            // The colon is taken out of the time for the file name, so "23:59" is saved as
            // hard-stop-card-2359.
            saveHUDScreenshot(card,
                              QStringLiteral("hard-stop-card-") + QString::fromLatin1(end).remove(u':'));
        }
    }

    void aClickOnTheStartTargetAtTheFlippedPositionStartsTheTimer()
    {
        ManualClock clock(QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
        HUDCanvasView view(nullptr, clock);
        view.forceInteractive = true;
        // The view gets a real size because the click position is computed from its height.
        // Rendering at that same size keeps targets and mouse positions in agreement.
        view.resize(320, 160);
        view.widgets = {
            hudWidget("focus", "pomodoro", 1.0,
                      {{QStringLiteral("duration_minutes"), JSONValue::string(QStringLiteral("25"))}})};
        const QImage before = view.render(QSizeF(view.size()));
        saveHUDScreenshot(before, QStringLiteral("pomodoro-card-before"));
        const std::optional<HitRect> start = target(view, QStringLiteral("start_timer"));
        QVERIFY(start);

        // A click at the unflipped position (the mirror row) misses the target.
        clock.advance(60s);
        const QPointF centre = start->rect.center();
        // The miss can be tested only if the mirrored point really lies outside the target. A
        // target across the middle row would contain both points, and the check is skipped.
        if (!start->rect.contains(QPointF(centre.x(), view.height() - centre.y()))) {
            QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(int(centre.x()), int(centre.y())));
            QCOMPARE(view.applyOverrides(view.widgets[0]).updatedAt, std::nullopt);
        }

        QTest::mouseClick(&view, Qt::LeftButton, {}, flipped(view, centre));
        // The start time comes from the view's clock, 60 seconds after nine, and not from the
        // widget time, which is still 9:00.
        QCOMPARE(view.applyOverrides(view.widgets[0]).updatedAt, std::optional(isoDateString(clock.now())));
        // The renderer reads the widget time, so this moves it to 65 seconds after the start. The
        // running card then has to differ from the one drawn before the click.
        setWidgetNowForTesting(clock.now().addSecs(65));
        const QImage after = view.render(QSizeF(view.size()));
        saveHUDScreenshot(after, QStringLiteral("pomodoro-card-running"));
        QVERIFY(after != before);
    }

    void cyclingRestartsTheTimerAndOverridesOutliveNewConfigurations()
    {
        ManualClock clock;
        HUDCanvasView view(nullptr, clock);
        view.widgets = {
            hudWidget("focus", "pomodoro"),
            hudWidget("stop", "hard_stop", 0.3, {{QStringLiteral("end_time"), JSONValue::string("17:30")}}),
            hudWidget("bad", "hard_stop", 0.3, {{QStringLiteral("end_time"), JSONValue::string("3pm")}})};
        // No duration is configured, so the cycle begins at the default of 25. Each step builds on
        // the previous override: 30, 45, 60, 90 and then 5. The clock moves a second each time,
        // which gives every restart its own time stamp.
        for (double expected : {30.0, 45.0, 60.0, 90.0, 5.0}) {
            clock.advance(1s);
            view.handleAction(QStringLiteral("cycle_duration"), QStringLiteral("focus"));
            const WidgetInfo shown = view.applyOverrides(view.widgets[0]);
            QCOMPARE(shown.configString(QStringLiteral("duration_minutes")),
                     std::optional(QString::number(expected)));
            QCOMPARE(shown.updatedAt, std::optional(isoDateString(clock.now())));
        }
        view.handleAction(QStringLiteral("shift_end_time_plus"), QStringLiteral("stop"));
        view.handleAction(QStringLiteral("shift_end_time_plus"), QStringLiteral("stop"));
        // "3pm" cannot be shifted, so no override is stored and the widget must later come back
        // unchanged.
        view.handleAction(QStringLiteral("shift_end_time_plus"), QStringLiteral("bad"));
        // The ID is not in the list, yet the action is kept under it: a widget with this ID made
        // further down gets 15:00 + 15 = 15:15.
        view.handleAction(QStringLiteral("shift_end_time_plus"), QStringLiteral("no such widget"));
        // The dashboard sends a new end time: the moved one still wins.
        view.widgets[1].config->insert(QStringLiteral("end_time"), JSONValue::string("18:00"));
        QCOMPARE(view.applyOverrides(view.widgets[1]).configString(QStringLiteral("end_time")),
                 std::optional(QStringLiteral("18:00")));
        QCOMPARE(view.applyOverrides(view.widgets[2]), view.widgets[2]);
        // Without a configured end time the base is 15:00.
        WidgetInfo unset = hudWidget("no such widget", "hard_stop");
        QCOMPARE(view.applyOverrides(unset).configString(QStringLiteral("end_time")),
                 std::optional(QStringLiteral("15:15")));
    }

    // The list is a public container that the test edits directly, so refreshRedrawTimer() has to
    // be called after each change for the timer to follow.
    void theRedrawTimerRunsOnlyWithClockLikeWidgets()
    {
        ManualClock clock;
        HUDCanvasView view(nullptr, clock);
        view.widgets = {hudWidget("q", "qr_code")};
        view.refreshRedrawTimer();
        QVERIFY(!view.isRedrawTimerRunning());
        view.widgets.push_back(hudWidget("t", "time", 0.3, {}, false)); // disabled ones count
        view.refreshRedrawTimer();
        QVERIFY(view.isRedrawTimerRunning());
        // A running timer holds exactly one pending entry in the clock.
        QCOMPARE(clock.pendingCount(), 1);
        view.widgets.pop_back();
        view.refreshRedrawTimer();
        QVERIFY(!view.isRedrawTimerRunning());
        // Moves on after the stop to show that nothing re-arms itself and the clock is left with
        // no entries.
        clock.advance(2s);
        QCOMPARE(clock.pendingCount(), 0);
    }
};

QTEST_MAIN(TestHUDCanvas)
#include "tst_hud_canvas.moc"
