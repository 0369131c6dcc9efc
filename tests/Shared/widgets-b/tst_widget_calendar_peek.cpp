/*
 * Checks the card for the next meeting in two parts: the footer sentence worked out from a start
 * time, and the drawn texts with their sizes and positions. The footer is tested directly through
 * calendarPeekFooter, the rest by drawing on a recording canvas and reading the operations back.
 * Results depend on the clock and on the default locale, so each test fixes the time and
 * initTestCase sets the locale before any of them run. As y grows upwards, a card's bottom() is
 * its upper edge on screen.
 */
#include "CalendarPeek.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

#include <QLocale>

using namespace widgettest;

namespace {

// 13:00 in Berlin, where the footer's clock is read.
const QDateTime kNow = utc("2026-12-14T12:00:00Z");

// Builds a start time relative to kNow. Qt::ISODate writes a UTC time with a trailing Z, and the
// footer needs that zone: a time without one gives no footer.
QString startIn(qint64 seconds)
{
    return kNow.addSecs(seconds).toString(Qt::ISODate);
}

} // namespace

class CalendarPeekTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void footer_data();
    void footer();
    void withoutTitle();
    void withTitle();
    void longTitleIsShortened();
    void aNarrowCardWrapsTheNoMeetingLine();
};

void CalendarPeekTest::initTestCase()
{
    // Qt Test calls this slot once before the others. The expected clock texts use the English
    // 12-hour form with AM and PM, which would otherwise follow the machine's settings.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void CalendarPeekTest::footer_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("footer");
    // The count-down begins only beyond 60 seconds: 61 reads "in 1 min", while exactly 60 still
    // reads "starting now".
    QTest::newRow("61 s ahead") << startIn(61) << "in 1 min · 1:01 PM";
    QTest::newRow("60 s ahead") << startIn(60) << "starting now · 1:01 PM";
    // Minutes are rounded but the clock is cut: 1771 s is 29.5 minutes and reads 30, yet 13:29:31
    // shows as 1:29.
    QTest::newRow("29 min 31 s ahead") << startIn(29 * 60 + 31) << "in 30 min · 1:29 PM";
    // The choice of hours follows rounding: 59.5 minutes becomes 60 and is written as 1h, never as
    // "60 min".
    QTest::newRow("59 min 31 s ahead: hours") << startIn(59 * 60 + 31) << "in 1h · 1:59 PM";
    QTest::newRow("90 min ahead") << startIn(90 * 60) << "in 1h 30m · 2:30 PM";
    QTest::newRow("120 min ahead") << startIn(120 * 60) << "in 2h · 3:00 PM";
    QTest::newRow("now") << startIn(0) << "starting now · 1:00 PM";
    QTest::newRow("29 s ago") << startIn(-29) << "starting now · 12:59 PM";
    // Half a minute rounds up to 1, so this is the first second that counts as started; 29 s still
    // rounds to 0.
    QTest::newRow("30 s ago") << startIn(-30) << "started 1 min ago · 12:59 PM";
    QTest::newRow("59.4 min ago") << startIn(-3564) << "started 59 min ago · 12:00 PM";
    // 3576 s is 59.6 minutes and rounds to 60, where the minute count gives way to "underway".
    // 3564 s rounds to 59 and keeps it.
    QTest::newRow("59.6 min ago") << startIn(-3576) << "underway · 12:00 PM";
    QTest::newRow("fractional seconds") << "2026-12-14T12:30:00.999Z"
                                        << "in 30 min · 1:30 PM";
    // 15:30 at +03:00 is 12:30 UTC, half an hour ahead, and 13:30 in Berlin.
    QTest::newRow("offset zone") << "2026-12-14T15:30:00+03:00"
                                 << "in 30 min · 1:30 PM";
    // From here on the start is not accepted as a full date, T, time and zone, and the footer is
    // empty instead of a guess.
    QTest::newRow("no zone") << "2026-12-14T12:30:00"
                             << "";
    QTest::newRow("space for T") << "2026-12-14 12:30:00Z"
                                 << "";
    QTest::newRow("date only") << "2026-12-14"
                               << "";
    QTest::newRow("words") << "soon"
                           << "";
    QTest::newRow("empty") << ""
                           << "";
}

void CalendarPeekTest::footer()
{
    QFETCH(QString, start);
    QFETCH(QString, footer);
    FixedNow now(kNow);
    QCOMPARE(calendarPeekFooter(start), footer);
}

void CalendarPeekTest::withoutTitle()
{
    FixedNow now(kNow);
    // No config, an empty title and a title of the wrong type all count as no meeting. The second
    // has a valid start time, which must not bring up a footer by itself.
    for (const auto& config :
         {std::optional<WidgetConfig>(),
          std::optional(WidgetConfig{{"calendar_event_title", str("")},
                                     {"calendar_event_starts_at", str("2026-12-14T12:30:00Z")}}),
          std::optional(WidgetConfig{{"calendar_event_title", JSONValue::number(3)}})}) {
        RecordingCanvas canvas;
        drawCalendarPeek(makeWidget(QStringLiteral("calendar_peek"), config), canvas, kRect);
        // H 200: pad 20, header 26, placeholder 36 below the middle.
        QCOMPARE(canvas.texts(),
                 QStringList({QStringLiteral("NEXT UP"), QStringLiteral("No upcoming meeting")}));
        const auto texts = textOps(canvas);
        QCOMPARE(texts[0].baseline, QPointF(120, 250 - 26 - 20));
        QCOMPARE(texts[0].fontSize, 26.0);
        QVERIFY(texts[0].fontBold);
        QCOMPARE(texts[0].color, widgetColors(QStringLiteral("calendar_peek")).fg);
        // The baseline lies 0.4 of the font size below the middle: 150 - 14.4 = 135.6.
        QVERIFY(fuzzyPoint(texts[1].baseline, QPointF(120, 150 - 0.4 * 36)));
        QCOMPARE(texts[1].fontSize, 36.0);
        QCOMPARE(texts[1].color, white(0.55));
    }
}

void CalendarPeekTest::withTitle()
{
    FixedNow now(kNow);
    RecordingCanvas canvas;
    drawCalendarPeek(makeWidget(QStringLiteral("calendar_peek"),
                                WidgetConfig{{"calendar_event_title", str("Standup")},
                                             {"calendar_event_starts_at", str("2026-12-14T12:05:00Z")}}),
                     canvas, kRect);
    QCOMPARE(canvas.texts(), QStringList({QStringLiteral("NEXT UP"), QStringLiteral("Standup"),
                                          QStringLiteral("in 5 min · 1:05 PM")}));
    const auto texts = textOps(canvas);
    // Title 48 bold, centred in (120, 250 - 26 - 40 - 48, 360, 57.6).
    QCOMPARE(texts[1].fontSize, 48.0);
    QVERIFY(texts[1].fontBold);
    QCOMPARE(texts[1].color, white());
    // The title's box starts at y 136 and is 1.2 × 48 = 57.6 high, so its middle is 136 + 28.8 =
    // 164.8.
    const double middle = 250 - 26 - 40 - 48 + 0.6 * 48;
    QVERIFY(std::abs(texts[1].rect.center().y() - middle) < 1e-6);
    QCOMPARE(texts[2].baseline, QPointF(120, 70));
    QCOMPARE(texts[2].fontSize, 32.0);
    QCOMPARE(texts[2].color, white(0.55));

    // The card: rounded with the shadow, radius from the height.
    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(1));
    QCOMPARE(fills[0].color, widgetColors(QStringLiteral("calendar_peek")).bg);
    QCOMPARE(fills[0].shadow.blur, 8.0);

    // A start that does not parse: the title without a footer.
    RecordingCanvas bad;
    drawCalendarPeek(makeWidget(QStringLiteral("calendar_peek"),
                                WidgetConfig{{"calendar_event_title", str("Standup")},
                                             {"calendar_event_starts_at", str("2026-12-14T12:05:00")}}),
                     bad, kRect);
    QCOMPARE(bad.texts(), QStringList({QStringLiteral("NEXT UP"), QStringLiteral("Standup")}));
}

void CalendarPeekTest::longTitleIsShortened()
{
    FixedNow now(kNow);
    RecordingCanvas canvas;
    const QString title = QStringLiteral("Quarterly business review with the whole leadership team");
    drawCalendarPeek(makeWidget(QStringLiteral("calendar_peek"),
                                WidgetConfig{{"calendar_event_title", JSONValue::string(title)}}),
                     canvas, kRect);
    const Op shown = textOps(canvas)[1];
    QVERIFY(shown.text.endsWith(QStringLiteral("…")));
    // With the ellipsis taken off, the rest must be the unchanged beginning of the title.
    QVERIFY(title.startsWith(shown.text.chopped(1)));
    QVERIFY(shown.rect.right() <= 500 - 20 + 1e-6); // within the card's padding
}

// The HUD column's card at large type: too narrow for "No upcoming meeting" on one line, it wraps
// into the room below instead of ending in "…", every line inside the card's padding.
void CalendarPeekTest::aNarrowCardWrapsTheNoMeetingLine()
{
    FixedNow now(kNow);
    const QRectF narrow(1058, 20, 296, 175);
    RecordingCanvas canvas;
    drawCalendarPeek(makeWidget(QStringLiteral("calendar_peek"), WidgetConfig{{"font_scale", str("2")}}),
                     canvas, narrow);
    const QStringList texts = canvas.texts();
    // More than two texts means the header plus at least two lines of the message.
    QVERIFY2(texts.size() > 2, qPrintable(texts.join(u'|')));
    QCOMPARE(texts.mid(1).join(u' ').simplified(), QStringLiteral("No upcoming meeting"));
    // The padding is a tenth of the height, 17.5 here, and is used on the sides as well.
    const double pad = 0.10 * narrow.height();
    for (const Op& line : textOps(canvas)) {
        QVERIFY2(line.rect.left() >= narrow.left() + pad - 1e-6 &&
                     line.rect.right() <= narrow.right() - pad + 1,
                 qPrintable(line.text));
        // top() is the lower edge on screen, so this keeps the last wrapped line from running out
        // of the card.
        QVERIFY2(line.baseline.y() >= narrow.top() + pad - 1e-6, qPrintable(line.text));
    }
    // The first line stands where the one line would.
    const double size = 0.18 * narrow.height();
    QVERIFY(fuzzyPoint(textOps(canvas)[1].baseline,
                       QPointF(narrow.left() + pad, narrow.center().y() - 0.4 * size)));
}

QTEST_MAIN(CalendarPeekTest)
#include "tst_widget_calendar_peek.moc"
