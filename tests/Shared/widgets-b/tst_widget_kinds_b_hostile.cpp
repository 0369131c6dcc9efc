/*
 * Feeds malformed, oversized and wrongly typed settings to drawWidget and checks general rules
 * instead of exact output. The data method combines each widget with four rectangles and with or
 * without an AI state, which makes 54 widgets and 432 rows. The test turns the wanted rectangle
 * back into the widget's relative position and size, then draws once with a real painter on a
 * bitmap and once with a recorder. Both draws add to the same list of hits, so the final loop
 * covers the two of them.
 */
#include "WidgetRenderer.h"
#include "WidgetTestSupport.h"
#include "graphics/Bitmap.h"
#include "graphics/PainterCanvas.h"

#include <cmath>

using namespace widgettest;

// No setting, state or size makes the list, timer or AI cards crash, leak graphics state or
// report a tap target that is not a finite rectangle; a card big enough to draw draws something.
class HostileKindsTest : public QObject
{
    Q_OBJECT
private slots:
    void hostileInputs_data();
    void hostileInputs();
};

void HostileKindsTest::hostileInputs_data()
{
    QTest::addColumn<WidgetInfo>("widget");
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<bool>("withState");

    const QString huge(100000, u'W');
    QString hugeLines;
    for (int i = 0; i < 5000; ++i)
        hugeLines += QStringLiteral("line %1\n").arg(i);
    // These texts stand for minutes. 9223372036854775808 is 2^63, one more than a signed 64-bit
    // integer can hold, and "1,5" has a decimal comma.
    const QStringList numbers{"nan", "inf", "-inf", "1e300", "-1e300", "9223372036854775808", "", "0", "1,5"};
    // Edges of the calendar, a day that does not exist, a fraction of twenty digits, an impossible
    // zone offset and a text that is no date at all.
    const QStringList stamps{"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2026-02-30T10:00:00Z",
                             "2026-12-14T10:00:00.99999999999999999999Z", "2026-12-14T10:00:00+99:99", huge};
    // Each style setting is unusable or odd in itself. They are added to the long-text and
    // many-lines widgets, so bad styles and bad content meet in the same draw.
    const WidgetConfig style{{"bg_color", str("#ZZZ")},
                             {"text_color", str("not a colour")},
                             {"font_scale", str("nan")},
                             {"font_family", JSONValue::string(QString(300, u'x'))}};

    // Adds eight rows per widget: four rectangles, each without and with the AI state. The state
    // goes to the other kinds too, not just to the AI card.
    const auto add = [](const QByteArray& name, WidgetInfo widget) {
        // The huge rectangle runs from -1e9 to 0 on both axes, so its size is extreme.
        for (const auto& [label, rect] : {std::pair{"card", QRectF(10, 10, 300, 160)},
                                          std::pair{"tiny", QRectF(0, 0, 5, 5)},
                                          std::pair{"sliver", QRectF(0, 0, 2000, 4.5)},
                                          std::pair{"huge", QRectF(-1e9, -1e9, 1e9, 1e9)}}) {
            for (const bool state : {false, true})
                QTest::newRow(name + " " + label + (state ? " state" : "")) << widget << rect << state;
        }
    };
    for (const QString& n : numbers) {
        add("pomodoro " + n.toUtf8(),
            makeWidget(QStringLiteral("pomodoro"), WidgetConfig{{"duration_minutes", JSONValue::string(n)}},
                       QStringLiteral("2026-12-14T10:00:00Z")));
        add("agenda " + n.toUtf8(),
            makeWidget(QStringLiteral("agenda"),
                       WidgetConfig{{"total_minutes", JSONValue::string(n)}, {"items", str("a\nb")}},
                       QStringLiteral("2026-12-14T10:00:00Z")));
    }
    for (const QString& stamp : stamps) {
        // Shortened because one of the stamps is 100,000 characters long and would otherwise
        // become the name of a row.
        const QByteArray label = stamp.left(30).toUtf8();
        add("pomodoro start " + label, makeWidget(QStringLiteral("pomodoro"), std::nullopt, stamp));
        add("agenda start " + label,
            makeWidget(QStringLiteral("agenda"), WidgetConfig{{"items", str("a")}}, stamp));
        add("calendar start " + label,
            makeWidget(QStringLiteral("calendar_peek"),
                       WidgetConfig{{"calendar_event_title", str("T")},
                                    {"calendar_event_starts_at", JSONValue::string(stamp)}}));
    }
    for (const char* kind : {"calendar_peek", "question_queue", "hard_stop", "pomodoro", "agenda", "ai_prompt"}) {
        WidgetConfig texts = style;
        for (const char* key : {"calendar_event_title", "calendar_event_starts_at", "questions", "items", "end_time",
                                "provider", "model", "duration_minutes", "total_minutes"})
            texts.insert(QString::fromLatin1(key), JSONValue::string(huge));
        // The long text is also passed as the time of the last update, in addition to each listed
        // setting.
        add(QByteArray(kind) + " huge texts", makeWidget(QString::fromLatin1(kind), texts, huge));
        WidgetConfig lines = style;
        lines.insert(QStringLiteral("questions"), JSONValue::string(hugeLines));
        lines.insert(QStringLiteral("items"), JSONValue::string(hugeLines));
        add(QByteArray(kind) + " many lines", makeWidget(QString::fromLatin1(kind), lines));
        // Settings that are normally text arrive as numbers, a boolean or null, so reading them
        // must cope with the wrong JSON type.
        add(QByteArray(kind) + " wrong types",
            makeWidget(QString::fromLatin1(kind),
                       WidgetConfig{{"end_time", JSONValue::number(NAN)},
                                    {"duration_minutes", JSONValue::number(INFINITY)},
                                    {"questions", JSONValue::boolean(true)},
                                    {"items", JSONValue::null()},
                                    {"provider", JSONValue::number(1e300)}}));
    }
}

void HostileKindsTest::hostileInputs()
{
    QFETCH(WidgetInfo, widget);
    QFETCH(QRectF, rect);
    QFETCH(bool, withState);
    // The same moment as the valid start stamps above, so those timers have just begun.
    FixedNow now(utc("2026-12-14T10:00:00Z"));
    const AIPromptState state(QString(20000, u'x') + QStringLiteral("\n\n\n"),
                              AIResponseState::response(QString(100000, u'y')), true, false, true,
                              QString(5000, u'h'), false);
    QImage image = platform::makeBitmap(QSize(320, 180));
    platform::PainterCanvas canvas(image);
    RecordingCanvas recording(QSizeF(320, 180));
    std::vector<HitRect> hits;
    // Placed so that the widget's rectangle inside the bounds is `rect`.
    const QRectF bounds = canvas.bounds();
    // Reverses the relative placement of widgets. The position counts from the top while the axis
    // points upwards, hence the distance to bounds.bottom(). With bounds of 320 by 180 from the
    // origin, the card (10, 10, 300, 160) gets the position 10/320 and 10/180 and the size 300/320
    // and 160/180. QFETCH made a copy, so the table row stays as it was.
    widget.position = {(rect.left() - bounds.left()) / bounds.width(),
                       (bounds.bottom() - rect.bottom()) / bounds.height()};
    widget.size = {rect.width() / bounds.width(), rect.height() / bounds.height()};
    drawWidget(widget, canvas, bounds, true, hits, withState ? &state : nullptr);
    drawWidget(widget, recording, bounds, true, hits, withState ? &state : nullptr);
    // Each saved graphics state has to be restored by the end; a depth above 0 would let a clip or
    // transform spill into whatever is drawn next.
    QCOMPARE(canvas.gStateDepth(), 0);
    QCOMPARE(recording.gStateDepth(), 0);
    QVERIFY(!recording.ops().empty());
    // NaN makes every ordering comparison false, so a rectangle holding it could not be hit
    // reliably.
    for (const HitRect& hit : hits)
        QVERIFY(std::isfinite(hit.rect.x()) && std::isfinite(hit.rect.y()) && std::isfinite(hit.rect.width()) &&
                std::isfinite(hit.rect.height()));
}

QTEST_MAIN(HostileKindsTest)
#include "tst_widget_kinds_b_hostile.moc"
