/*
 * Checks the time, weather and stock_quote widgets in their card and minimal looks. Most tests
 * draw into a RecordingCanvas and compare texts, sizes, colours and baselines; one paints a real
 * image and measures the contrast of its glyphs. The time tests first replace the renderer's clock
 * through setWidgetNowForTesting, a setting shared by the whole process, and cleanup takes it back
 * after each test. Expected times also depend on the process's system zone and on the default
 * locale set in initTestCase. In drawing coordinates y grows upwards, while image pixels count
 * from the top.
 */
#include "WidgetClock.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "GlyphContrast.h"
#include "WidgetTestSupport.h"

#include "graphics/PainterCanvas.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <sys/stat.h>

using namespace widgettest;
using platform::RecordingCanvas;

namespace {
// Both instants have the same UTC time of day, so a difference in the displayed hour comes from
// daylight saving alone: 18:05 UTC is 12:05 PM in Chicago in January and 1:05 PM in July.
const QDateTime kWinter(QDate(2026, 1, 15), QTime(18, 5), Qt::UTC);
const QDateTime kSummer(QDate(2026, 7, 15), QTime(18, 5), Qt::UTC);
// The translucent white that the minimal look uses for the weather's loading text and for the zone
// abbreviation under the time.
const QColor kLoadingWhite = QColor::fromRgbF(1, 1, 1, 0.85f);

} // namespace

// Runs with TZ=Asia/Tokyo, so the system zone differs from every zone named here.
class TimeWeatherQuoteTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void localTimeZone_data();
    void localTimeZone();
    void zoneNameCannotOpenOtherFiles();
    void localTimeFollowsTheClock();
    void localTimeCardLayout();
    void localTimeMinimalLayout();
    void localTimeCardTextReads_data();
    void localTimeCardTextReads();
    void weather_data();
    void weather();
    void stockQuoteRuns_data();
    void stockQuoteRuns();
    void stockQuoteLooks();
};

// QTest runs this once before the first test. With the C locale as default, text formatted through
// it, such as AM and PM, does not vary with the machine's language.
void TimeWeatherQuoteTest::initTestCase()
{
    QLocale::setDefault(QLocale::c());
}

// QTest runs this after each test function and each data row, also after a failed check has
// returned early, so a fixed time cannot leak into the next test.
void TimeWeatherQuoteTest::cleanup()
{
    setWidgetNowForTesting(std::nullopt);
}

// There are two different fallbacks. A missing or non-string timezone means Chicago, while a
// string that does not name a usable zone means the system zone, which shows as JST. With 18:05
// UTC the first gives 12:05 PM in winter and the second 3:05 AM of the next day.
void TimeWeatherQuoteTest::localTimeZone_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("abbr");

    WidgetConfig numberZone;
    numberZone.insert(QStringLiteral("timezone"), JSONValue::number(5));
    QTest::newRow("no config: Chicago, winter") << std::optional<WidgetConfig>() << kWinter << "12:05 PM" << "CST";
    QTest::newRow("no config: Chicago, summer") << std::optional<WidgetConfig>() << kSummer << "1:05 PM" << "CDT";
    QTest::newRow("number zone: Chicago") << std::optional(numberZone) << kWinter << "12:05 PM" << "CST";
    QTest::newRow("named zone") << std::optional(strings({{"timezone", QStringLiteral("Europe/Berlin")}})) << kWinter
                                << "7:05 PM" << "CET";
    // Names of this kind have the sign reversed by convention: Etc/GMT+5 lies five hours behind
    // UTC, so 18:05 becomes 1:05 PM and the abbreviation is "-05".
    QTest::newRow("offset zone") << std::optional(strings({{"timezone", QStringLiteral("Etc/GMT+5")}})) << kWinter
                                 << "1:05 PM" << "-05";
    QTest::newRow("path outside the zone folder: system zone")
        << std::optional(strings({{"timezone", QStringLiteral("../../../etc/localtime")}})) << kWinter << "3:05 AM"
        << "JST";
    // This names a real zone file, yet the result must be JST and not Berlin's CET, so the name is
    // not treated as a file path.
    QTest::newRow("absolute path: system zone")
        << std::optional(strings({{"timezone", QStringLiteral("/usr/share/zoneinfo/Europe/Berlin")}})) << kWinter
        << "3:05 AM" << "JST";
    QTest::newRow("unknown zone: system zone")
        << std::optional(strings({{"timezone", QStringLiteral("Mars/Olympus_Mons")}})) << kWinter << "3:05 AM"
        << "JST";
}

void TimeWeatherQuoteTest::localTimeZone()
{
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(QDateTime, now);
    QFETCH(QString, time);
    QFETCH(QString, abbr);
    setWidgetNowForTesting(now);
    RecordingCanvas canvas;
    drawLocalTime(makeWidget(QStringLiteral("time"), config), canvas, QRectF(0, 0, 300, 100));
    // Comparing the whole list also fixes the drawing order and rules out extra texts.
    QCOMPARE(canvas.texts(), (QStringList{QStringLiteral("LOCAL TIME"), time, abbr}));
}

// A zone name leading out of the zone folder to a FIFO used to block the draw for good.
void TimeWeatherQuoteTest::zoneNameCannotOpenOtherFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("zone"));
    // Opening a FIFO for reading waits until something opens it for writing. Nothing does so here,
    // so a renderer that opened this path would hang instead of failing a check.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    setWidgetNowForTesting(kWinter);
    RecordingCanvas canvas;
    drawLocalTime(makeWidget(QStringLiteral("time"),
                             strings({{"timezone", QStringLiteral("../../../../../..") + fifo}})),
                  canvas, QRectF(0, 0, 300, 100));
    QVERIFY(findText(canvas, QStringLiteral("JST")));
}

// Draws the same widget twice with the clock moved on by 3660 seconds, from 18:05 to 19:06. Both
// results stay in the one canvas, so a time kept from the first drawing would leave "7:06 PM"
// missing.
void TimeWeatherQuoteTest::localTimeFollowsTheClock()
{
    const WidgetInfo widget = makeWidget(QStringLiteral("time"), strings({{"timezone", QStringLiteral("UTC")}}));
    RecordingCanvas canvas;
    setWidgetNowForTesting(kWinter);
    drawLocalTime(widget, canvas, QRectF(0, 0, 300, 100));
    setWidgetNowForTesting(kWinter.addSecs(60 * 60 + 60));
    drawLocalTime(widget, canvas, QRectF(0, 0, 300, 100));
    QVERIFY(findText(canvas, QStringLiteral("6:05 PM")));
    QVERIFY(findText(canvas, QStringLiteral("7:06 PM")));
}

void TimeWeatherQuoteTest::localTimeCardLayout()
{
    setWidgetNowForTesting(kWinter);
    const QRectF rect(100, 50, 300, 100);
    RecordingCanvas canvas;
    // The capitalised template name is not recognised, so this draws the card, and without a
    // timezone it shows Chicago time.
    drawLocalTime(makeWidget(QStringLiteral("time"), strings({{"template", QStringLiteral("Minimal")}})), canvas, rect);

    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(1));
    QCOMPARE(fills[0].rect, rect);
    QCOMPARE(fills[0].shadow.blur, 8.0);
    const Op* label = findText(canvas, QStringLiteral("LOCAL TIME"));
    // The kind's colour, lightened to read on the card.
    const QColor fg = widgetColors(QStringLiteral("time")).fg;
    // Each channel moves 40% of the way to white; a channel of 0.5, for example, becomes 0.5 + 0.5
    // × 0.4 = 0.7.
    QVERIFY(sameColor(label->color, QColor::fromRgbF(fg.redF() + (1 - fg.redF()) * 0.4f,
                                                     fg.greenF() + (1 - fg.greenF()) * 0.4f,
                                                     fg.blueF() + (1 - fg.blueF()) * 0.4f, 1)));
    // The label hangs from the top edge at y = 150: its size of 18 and a gap of 4 put the baseline
    // at 128.
    QCOMPARE(label->baseline, QPointF(110, 150 - 18 - 4));
    QCOMPARE(label->fontSize, 18.0);
    const Op* time = findText(canvas, QStringLiteral("12:05 PM"));
    // The time is centred on the card's middle, y = 100, by lowering the baseline 0.32 of its size
    // of 46, to 85.28.
    QCOMPARE(time->baseline, QPointF(110, 100 - 0.32 * 46));
    QCOMPARE(time->shadow.blur, 0.0);
    // The abbreviation ends at the right padding.
    const Op* abbr = findText(canvas, QStringLiteral("CST"));
    QCOMPARE(abbr->baseline.y(), 50 + 6.0);
    // The text's width depends on the font, so its right end is compared with 390 within a
    // tolerance of 3 instead of exactly.
    QVERIFY(qAbs(abbr->baseline.x() + abbr->rect.width() - (400 - 10)) < 3);
    QVERIFY(sameColor(abbr->color, QColor::fromRgbF(1, 1, 1, 0.92f)));
}

void TimeWeatherQuoteTest::localTimeMinimalLayout()
{
    setWidgetNowForTesting(kWinter);
    RecordingCanvas canvas;
    drawLocalTime(makeWidget(QStringLiteral("time"), strings({{"template", QStringLiteral("minimal")},
                                                              {"text_color", QStringLiteral("#FF0000")}})),
                  canvas, QRectF(0, 0, 300, 20));
    QVERIFY(canvas.ops(OpKind::FillPath).empty());
    QCOMPARE(canvas.texts(), (QStringList{QStringLiteral("12:05 PM"), QStringLiteral("CST")}));
    const auto texts = canvas.ops(OpKind::Text);
    QCOMPARE(texts[0].fontSize, 16.0); // floors at a low height
    // Positions are counted down from the top edge and are not held inside the rectangle: the time
    // sits at 20 − 16 = 4, and the abbreviation below it at 20 − 16 − 10 − 4 = −10.
    QCOMPARE(texts[0].baseline, QPointF(0, 20 - 16));
    QVERIFY(sameColor(texts[0].color, Qt::red));
    QCOMPARE(texts[1].fontSize, 10.0);
    QCOMPARE(texts[1].baseline, QPointF(0, 20 - 16 - 10 - 4));
    // The configured text_color applies to the time alone; the abbreviation keeps its translucent
    // white.
    QVERIFY(sameColor(texts[1].color, kLoadingWhite));
    for (const Op& op : texts)
        QCOMPARE(op.shadow.blur, 6.0);
}

void TimeWeatherQuoteTest::localTimeCardTextReads_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("scale");
    QTest::newRow("HUD column card") << QSize(296, 64) << 1.0;
    QTest::newRow("HUD column card, 2x") << QSize(296, 64) << 2.0;
    QTest::newRow("taller card") << QSize(300, 100) << 1.0;
}

// The card's small texts, "LOCAL TIME" and the zone, read at 4.5:1 on the card where it stands
// over a dark window (the HUD's translucent cards lie over whatever is behind them).
void TimeWeatherQuoteTest::localTimeCardTextReads()
{
    QFETCH(QSize, size);
    QFETCH(double, scale);
    setWidgetNowForTesting(kWinter);
    // The image has size × scale pixels and the canvas is scaled to match, so the widget is drawn
    // in the same logical units at 1x and 2x. The 296 × 64 card fills 592 × 128 pixels at 2x.
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    {
        // The block ends the canvas's life before the image is saved and measured below.
        platform::PainterCanvas canvas(image);
        canvas.scale(scale, scale);
        drawLocalTime(
            makeWidget(QStringLiteral("time"), strings({{"timezone", QStringLiteral("Europe/London")}})),
            canvas, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    // Size and scale are part of the name, so the rows do not overwrite one another's picture, as
    // in time-card-296x64-x2.png.
    image.save(dir +
               QStringLiteral("/time-card-%1x%2-x%3.png").arg(size.width()).arg(size.height()).arg(scale));
    // These repeat the card's proportions and floors to find where its texts lie, and must change
    // together with the layout. At height 64 the pad is 8 instead of 6.4, the label 11.52 and the
    // abbreviation 12.8.
    const double h = size.height();
    const double pad = std::max(0.10 * h, 8.0);
    const double labelSize = std::max(0.18 * h, 8.0);
    const double abbrSize = std::max(0.20 * h, 9.0);
    // Boxes around each text, in the image's top-left pixels.
    const QRectF label(pad, 2, size.width() / 2.0 - pad, labelSize + 6);
    // The box is four font sizes wide and ends at the right pad. For the 296 × 64 card it starts
    // at x = 296 − 8 − 51.2 = 236.8 and y = 64 − 4.8 − 12.8 − 2 = 44.4.
    const QRectF abbr(size.width() - pad - 4 * abbrSize, h - 0.6 * pad - abbrSize - 2, 4 * abbrSize,
                      abbrSize + 4);
    // QRect's second point belongs to the rectangle, hence the − 1. The label box of the small
    // card runs from 8 to 148, which at 2x gives the pixel columns 16 to 295.
    const auto pixels = [scale](const QRectF& r) {
        return QRect(QPoint(int(r.left() * scale), int(r.top() * scale)),
                     QPoint(int(r.right() * scale) - 1, int(r.bottom() * scale) - 1));
    };
    const double labelRatio = glyphs::contrast(image, pixels(label));
    const double abbrRatio = glyphs::contrast(image, pixels(abbr));
    qInfo("LOCAL TIME at %.2f:1, zone at %.2f:1", labelRatio, abbrRatio);
    QVERIFY2(labelRatio >= 4.5, qPrintable(QStringLiteral("LOCAL TIME at %1:1").arg(labelRatio, 0, 'f', 2)));
    QVERIFY2(abbrRatio >= 4.5, qPrintable(QStringLiteral("zone at %1:1").arg(abbrRatio, 0, 'f', 2)));
}

// A weather_text that is missing or not a string shows the loading text. Its colour depends on the
// look: the kind's own colour on the card and translucent white in minimal.
void TimeWeatherQuoteTest::weather_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("pill");
    QTest::addColumn<QColor>("color");

    const QColor fg = widgetColors(QStringLiteral("weather")).fg;
    WidgetConfig numberText;
    numberText.insert(QStringLiteral("weather_text"), JSONValue::number(21));
    WidgetConfig numberMinimal = numberText;
    numberMinimal.insert(QStringLiteral("template"), JSONValue::string(QStringLiteral("minimal")));

    QTest::newRow("no config: card, loading") << std::optional<WidgetConfig>() << "Loading\u2026" << true << fg;
    QTest::newRow("number text: loading") << std::optional(numberText) << "Loading\u2026" << true << fg;
    QTest::newRow("minimal loading") << std::optional(numberMinimal) << "Loading\u2026" << false << kLoadingWhite;
    QTest::newRow("card text") << std::optional(strings({{"weather_text", QStringLiteral("21°C Sunny")}}))
                               << "21°C Sunny" << true << QColor(Qt::white);
    // The colour is given without a leading "#" and must still be understood.
    QTest::newRow("minimal text colour")
        << std::optional(strings({{"weather_text", QStringLiteral("Rain")}, {"template", QStringLiteral("minimal")},
                                  {"text_color", QStringLiteral("00FF00")}}))
        << "Rain" << false << QColor(Qt::green);
}

void TimeWeatherQuoteTest::weather()
{
    QFETCH(std::optional<WidgetConfig>, config);
    QFETCH(QString, text);
    QFETCH(bool, pill);
    QFETCH(QColor, color);
    const QRectF rect(0, 0, 300, 50);
    RecordingCanvas canvas;
    drawWeather(makeWidget(QStringLiteral("weather"), config), canvas, rect);
    QCOMPARE(canvas.ops(OpKind::FillPath).size(), size_t(pill ? 1 : 0));
    const auto texts = canvas.ops(OpKind::Text);
    QCOMPARE(texts.size(), size_t(1));
    QCOMPARE(texts[0].text, text);
    QVERIFY(sameColor(texts[0].color, color));
    // The sizes are 0.46 and 0.55 of the height of 50. The baseline lies 0.32 of the size under
    // the middle, so 17.64 on the card and 16.2 in minimal.
    const double size = pill ? 23 : 27.5;
    QCOMPARE(texts[0].fontSize, size);
    QCOMPARE(texts[0].baseline, QPointF(pill ? 10 : 0, 25 - 0.32 * size));
    QCOMPARE(texts[0].shadow.blur, pill ? 0.0 : 6.0);
}

// The ticker is upper-cased, and the gaps between runs are two spaces inside the ticker and price
// runs themselves. The arrow and its colour follow the exact words "up" and "down"; another
// spelling gives a dot in the text colour.
void TimeWeatherQuoteTest::stockQuoteRuns_data()
{
    QTest::addColumn<WidgetConfig>("config");
    QTest::addColumn<QStringList>("runs");
    QTest::addColumn<QColor>("changeColor");

    const QString up = QStringLiteral("up");
    QTest::newRow("up") << strings({{"ticker", QStringLiteral("aapl")}, {"stock_price", QStringLiteral("189.20")},
                                    {"stock_change_percent", QStringLiteral("+1.2%")}, {"stock_direction", up}})
                        << QStringList{"AAPL  ", "189.20  ", "\u25B2 +1.2%"} << QColor::fromRgbF(0.20f, 0.85f, 0.45f);
    QTest::newRow("down") << strings({{"ticker", QStringLiteral("msft")}, {"stock_price", QStringLiteral("400")},
                                      {"stock_change_percent", QStringLiteral("-3%")},
                                      {"stock_direction", QStringLiteral("down")}})
                          << QStringList{"MSFT  ", "400  ", "\u25BC -3%"} << QColor::fromRgbF(0.95f, 0.40f, 0.40f);
    QTest::newRow("capitalised UP is neutral")
        << strings({{"ticker", QStringLiteral("X")}, {"stock_price", QStringLiteral("1")},
                    {"stock_change_percent", QStringLiteral("0%")}, {"stock_direction", QStringLiteral("UP")},
                    {"text_color", QStringLiteral("#0000FF")}})
        << QStringList{"X  ", "1  ", "\u00B7 0%"} << QColor(Qt::blue);
    // An empty change drops the third run together with its arrow, even though a direction is set.
    // The invalid QColor in this row is a filler that is not compared.
    QTest::newRow("empty change: two runs")
        << strings({{"ticker", QStringLiteral("X")}, {"stock_price", QStringLiteral("1")},
                    {"stock_change_percent", QString()}, {"stock_direction", up}})
        << QStringList{"X  ", "1  "} << QColor();
    QTest::newRow("missing values: dashes") << WidgetConfig{} << QStringList{"\u2014  ", "\u2014  "} << QColor();
}

void TimeWeatherQuoteTest::stockQuoteRuns()
{
    QFETCH(WidgetConfig, config);
    QFETCH(QStringList, runs);
    QFETCH(QColor, changeColor);
    RecordingCanvas canvas;
    drawStockQuote(makeWidget(QStringLiteral("stock_quote"), config), canvas, QRectF(0, 0, 400, 50));
    QCOMPARE(canvas.texts(), runs);
    const auto texts = canvas.ops(OpKind::Text);
    // One line: a shared baseline, each run starting where the previous one ends.
    for (size_t i = 1; i < texts.size(); ++i) {
        QCOMPARE(texts[i].baseline.y(), texts[0].baseline.y());
        QCOMPARE(texts[i].baseline.x(), texts[i - 1].baseline.x() + texts[i - 1].rect.width());
    }
    if (texts.size() == 3)
        QVERIFY(sameColor(texts[2].color, changeColor));
}

void TimeWeatherQuoteTest::stockQuoteLooks()
{
    const QRectF rect(0, 0, 400, 50);
    WidgetConfig config = strings({{"ticker", QStringLiteral("abc")}, {"stock_price", QStringLiteral("9")},
                                   {"stock_change_percent", QStringLiteral("1%")}});
    RecordingCanvas card;
    drawStockQuote(makeWidget(QStringLiteral("stock_quote"), config), card, rect);
    QCOMPARE(card.ops(OpKind::FillPath).size(), size_t(1));
    auto texts = card.ops(OpKind::Text);
    QCOMPARE(texts[0].fontSize, 19.0);
    QCOMPARE(texts[1].fontSize, 23.0);
    QCOMPARE(texts[2].fontSize, 18.0);
    // The shared baseline is derived from the price, the largest run, and not from the ticker: 25
    // − 0.32 × 23 = 17.64. In minimal the price has size 26, which gives 16.68.
    QCOMPARE(texts[0].baseline, QPointF(10, 25 - 0.32 * 23));
    QCOMPARE(texts[0].shadow.blur, 0.0);

    // The same config is drawn again with just the template changed, so the differences in size,
    // indent and shadow come from the look.
    config.insert(QStringLiteral("template"), JSONValue::string(QStringLiteral("minimal")));
    RecordingCanvas minimal;
    drawStockQuote(makeWidget(QStringLiteral("stock_quote"), config), minimal, rect);
    QVERIFY(minimal.ops(OpKind::FillPath).empty());
    texts = minimal.ops(OpKind::Text);
    QCOMPARE(texts[0].fontSize, 21.0);
    QCOMPARE(texts[1].fontSize, 26.0);
    QCOMPARE(texts[2].fontSize, 20.0);
    QCOMPARE(texts[0].baseline, QPointF(0, 25 - 0.32 * 26));
    QCOMPARE(texts[2].shadow.blur, 6.0);
}

QTEST_MAIN(TimeWeatherQuoteTest)
#include "tst_widget_time_weather_quote.moc"
