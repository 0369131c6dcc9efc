/*
 * Checks the widget style helpers: colour parsing, colours per kind and per widget, font scale and
 * choice, wrapping and clamping of text, and the removal of fractional seconds. Where a test has a
 * _data slot, that slot fills a table and Qt Test runs the slot of the same name once for each
 * row. The text drawing tests pass a RecordingCanvas and read back the recorded texts, baselines
 * and rectangles instead of pixels. initTestCase runs before the tests and can put the process
 * into a German locale, so the same tables also check that number parsing ignores the locale.
 */
#include "WidgetStyle.h"
#include "graphics/RecordingCanvas.h"

#include <QFontInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>
#include <cstdlib>

using platform::RecordingCanvas;

namespace {

// Sets only id, kind and config; the other members keep the defaults of WidgetInfo.
WidgetInfo widgetWith(const QString& kind, const WidgetConfig& config)
{
    WidgetInfo widget;
    widget.id = QStringLiteral("w");
    widget.kind = kind;
    widget.config = config;
    return widget;
}

// Takes byte channels and scales them to 0..1, so 128 becomes 128 / 255, about 0.502. Leaving out
// the alpha gives an opaque colour.
QColor rgba(int r, int g, int b, int a = 255)
{
    return QColor::fromRgbF(r / 255.f, g / 255.f, b / 255.f, a / 255.f);
}

} // namespace

// Qt Test finds the tests through the meta-object, so a test runs only if it is declared here as a
// private slot. A _data slot must carry the exact name of its test plus the suffix.
class WidgetStyleTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void parseHexColor_data();
    void parseHexColor();
    void kindColors();
    void effectiveColors_data();
    void effectiveColors();
    void fontScale_data();
    void fontScale();
    void widgetFont();
    void wrappedText();
    void wrappedTextStopsAtBottomWithoutEllipsis();
    void wrappedTextEdges();
    void singleLineClamped();
    void stripFractionalSeconds_data();
    void stripFractionalSeconds();

private:
    // A member rather than a local, because LOCPATH points into this directory; it is deleted
    // together with the test object, after the last test.
    QTemporaryDir m_localeDir;
};

void WidgetStyleTest::initTestCase()
{
    // Only the presence of the variable counts; an empty value also turns the German locale on.
    // Without it the tests run in the locale the process started with.
    if (!qEnvironmentVariableIsSet("KESTRELON_TEST_COMMA_LOCALE"))
        return;
    // Build a German locale privately; the system may have none installed.
    QVERIFY(m_localeDir.isValid());
    // Blocks until localedef ends. A program that cannot be started gives a negative result, so a
    // system without localedef also ends in the skip below.
    const int rc =
        QProcess::execute(QStringLiteral("localedef"),
                          {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                           QStringLiteral("UTF-8"), m_localeDir.filePath(QStringLiteral("de_DE.UTF-8"))});
    // A skip in initTestCase skips the whole test object, so the tests do not run and pass in the
    // wrong locale.
    if (rc != 0)
        QSKIP("localedef could not build de_DE.UTF-8");
    // Must come before setlocale, which looks in LOCPATH for a directory with the name of the
    // locale.
    qputenv("LOCPATH", QFile::encodeName(m_localeDir.path()));
    QVERIFY(std::setlocale(LC_ALL, "de_DE.UTF-8"));
    QCOMPARE(std::strtod("1,5", nullptr), 1.5); // the comma locale is really in force
    // QLocale keeps its own default apart from the C library, so both have to be switched. This
    // reaches only QLocale objects that are default-constructed from here on.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

// Six digits give an opaque colour and eight add the alpha. Outer whitespace and one hash are
// dropped before the length counts, which is why three and seven digits fail.
void WidgetStyleTest::parseHexColor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QColor>("color");
    QTest::newRow("#RRGGBBAA") << "#FF000080" << true << rgba(255, 0, 0, 128);
    QTest::newRow("lower case, no hash") << "ff0000" << true << rgba(255, 0, 0);
    QTest::newRow("padded") << " #00FF00\n " << true << rgba(0, 255, 0);
    QTest::newRow("short") << "#FFF" << false << QColor();
    QTest::newRow("two hashes") << "##FF0000" << false << QColor();
    // The leading hex digits are read as one number, not pair by pair: 12345 becomes 0x012345, so
    // the channels are 01, 23 and 45.
    QTest::newRow("leading digits only") << "12345G" << true << rgba(0x01, 0x23, 0x45);
    // The length of eight selects the form with alpha, but the 0x counts as a prefix. The number
    // is 0x00123456, which leaves red at 00 and makes 56 the alpha.
    QTest::newRow("0x prefix in 8") << "0x123456" << true << rgba(0x00, 0x12, 0x34, 0x56);
    // Without a single hex digit the result is a failure, not zero, which would be black.
    QTest::newRow("no digit") << "GGGGGG" << false << QColor();
    QTest::newRow("empty") << "" << false << QColor();
    QTest::newRow("seven") << "#1234567" << false << QColor();
}

void WidgetStyleTest::parseHexColor()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QColor, color);
    // The leading :: is needed: inside this slot the plain name finds the slot itself, which hides
    // the free function.
    const auto parsed = ::parseHexColor(text);
    QCOMPARE(parsed.has_value(), ok);
    // A failed parse holds no value to dereference, so the colour column of those rows is only a
    // filler.
    if (ok)
        QCOMPARE(*parsed, color);
}

void WidgetStyleTest::kindColors()
{
    QCOMPARE(widgetColors(QStringLiteral("hard_stop")).bg,
             QColor::fromRgbF(58 / 255.f, 20 / 255.f, 25 / 255.f, 0.85f));
    QCOMPARE(widgetColors(QStringLiteral("hard_stop")).fg, brandRed());
    QCOMPARE(widgetColors(QStringLiteral("callout")).fg, rgba(79, 142, 247));
    QCOMPARE(widgetColors(QStringLiteral("live_captions")).fg, brandCyan());
    QCOMPARE(widgetColors(QStringLiteral("ai_prompt")).fg, rgba(245, 166, 35));
    // QColor stores 16 bits per channel, so 0.96 reads back as about 0.960006. QCOMPARE is fuzzy
    // for floats and accepts the difference.
    QCOMPARE(widgetColors(QStringLiteral("qr_code")).bg.alphaF(), 0.96f);
    // Exact match: a differently spelled kind gets the default row.
    QCOMPARE(widgetColors(QStringLiteral("Hard_Stop")).bg, QColor::fromRgbF(0.25f, 0.25f, 0.30f, 0.75f));
    QCOMPARE(widgetColors(QStringLiteral("Hard_Stop")).fg, QColor::fromRgbF(0.70f, 0.70f, 0.75f, 1.0f));
    // Compares addresses, not colours: both calls must refer to one and the same object.
    QCOMPARE(&brandBlue(), &brandBlue());
}

void WidgetStyleTest::effectiveColors_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<WidgetConfig>("config");
    QTest::addColumn<QColor>("bg");
    QTest::addColumn<QColor>("text");
    // The fallback rows take their background from the kind's own colours, so they hold even if
    // the callout colour is changed. Text falls back to white, not to the kind's fg.
    const QColor calloutBg = widgetColors(QStringLiteral("callout")).bg;
    const QColor white = QColor::fromRgbF(1, 1, 1, 1);
    QTest::newRow("no settings") << "callout" << WidgetConfig{} << calloutBg << white;
    QTest::newRow("both set") << "callout"
                              << WidgetConfig{{"bg_color", JSONValue::string("#102030")},
                                              {"text_color", JSONValue::string("#ABCDEF80")}}
                              << rgba(0x10, 0x20, 0x30) << rgba(0xAB, 0xCD, 0xEF, 0x80);
    QTest::newRow("empty") << "callout"
                           << WidgetConfig{{"bg_color", JSONValue::string("")},
                                           {"text_color", JSONValue::string("")}}
                           << calloutBg << white;
    // A JSON number is ignored even when its value, such as 0xFF0000, would make a valid colour;
    // only strings are parsed.
    QTest::newRow("numbers") << "callout"
                             << WidgetConfig{{"bg_color", JSONValue::number(0xFF0000)},
                                             {"text_color", JSONValue::number(1)}}
                             << calloutBg << white;
    QTest::newRow("unparseable") << "callout"
                                 << WidgetConfig{{"bg_color", JSONValue::string("red")},
                                                 {"text_color", JSONValue::string("blue")}}
                                 << calloutBg << white;
}

void WidgetStyleTest::effectiveColors()
{
    QFETCH(QString, kind);
    QFETCH(WidgetConfig, config);
    QFETCH(QColor, bg);
    QFETCH(QColor, text);
    const WidgetInfo widget = widgetWith(kind, config);
    QCOMPARE(effectiveBackground(widget), bg);
    QCOMPARE(effectiveTextColor(widget), text);
}

// Parsed values are limited to 0.5..2, so 3 gives 2 and 0.1 gives 0.5. A setting that is no string
// or does not parse in full gives 1.
void WidgetStyleTest::fontScale_data()
{
    QTest::addColumn<JSONValue>("value");
    QTest::addColumn<double>("scale");
    QTest::newRow("3") << JSONValue::string("3") << 2.0;
    QTest::newRow("0.1") << JSONValue::string("0.1") << 0.5;
    QTest::newRow("1.25") << JSONValue::string("1.25") << 1.25;
    QTest::newRow("leading space") << JSONValue::string(" 1.25") << 1.0;
    // Matters most under the German locale, where a parser that follows the locale would read this
    // as 1.25.
    QTest::newRow("comma") << JSONValue::string("1,25") << 1.0;
    QTest::newRow("json number") << JSONValue::number(1.25) << 1.0;
    // NaN compares false with everything, so a limit can easily let it through; here it must end
    // at the lower bound and never reach a font size.
    QTest::newRow("nan") << JSONValue::string("nan") << 0.5;
    QTest::newRow("inf") << JSONValue::string("inf") << 2.0;
    QTest::newRow("-inf") << JSONValue::string("-inf") << 0.5;
    QTest::newRow("1e300") << JSONValue::string("1e300") << 2.0;
    QTest::newRow("empty") << JSONValue::string("") << 1.0;
    QTest::newRow("null") << JSONValue::null() << 1.0;
}

void WidgetStyleTest::fontScale()
{
    QFETCH(JSONValue, value);
    QFETCH(double, scale);
    const WidgetInfo widget = widgetWith(QStringLiteral("callout"), {{"font_scale", value}});
    QCOMPARE(widgetFontScale(widget), scale);
    // The scale multiplies the requested size: a setting of 3 turns 20 into 40.
    QCOMPARE(widgetTextFont(widget, 20, false).size(), 20 * scale);
}

void WidgetStyleTest::widgetFont()
{
    WidgetInfo plain;
    plain.kind = QStringLiteral("callout");
    const platform::Font bold = widgetTextFont(plain, 20, true);
    QCOMPARE(bold.name(), QStringLiteral("Helvetica"));
    QVERIFY(bold.isBold());
    QCOMPARE(bold.size(), 20.0);
    // name() keeps the requested name, while QFontInfo reports the family Qt really picked. This
    // check therefore needs Liberation Sans to be available.
    QCOMPARE(QFontInfo(bold.qfont()).family(), QStringLiteral("Liberation Sans"));

    const WidgetInfo menlo =
        widgetWith(QStringLiteral("callout"), {{"font_family", JSONValue::string("Menlo")}});
    QCOMPARE(widgetTextFont(menlo, 10, false).name(), QStringLiteral("Menlo"));
    QCOMPARE(QFontInfo(widgetTextFont(menlo, 10, false).qfont()).family(), QStringLiteral("Liberation Mono"));
    // A font family that is not a string is ignored and leaves the default font.
    const WidgetInfo numeric = widgetWith(QStringLiteral("callout"), {{"font_family", JSONValue::number(3)}});
    QCOMPARE(widgetTextFont(numeric, 10, false).name(), QStringLiteral("Helvetica"));
}

void WidgetStyleTest::wrappedText()
{
    const platform::Font font = platform::FontTable::font(QStringLiteral("Helvetica"), 20);
    const QString text = QStringLiteral("aaaa bbbb cccc dddd eeee");
    // Wide enough for one word and its space but not for two words, so each of the five words
    // needs a line of its own.
    const double width = platform::TextLine(QStringLiteral("aaaa "), font, Qt::white).width() + 2;
    const double lineHeight = std::ceil(font.ascent() + font.descent() + font.leading());
    // The rectangle spans y 100 to 600 and y grows upwards here, so the text starts at 600 and
    // each baseline lies one line height lower.
    const QRectF rect(10, 100, width, 500);

    RecordingCanvas three;
    drawWrappedText(text, rect, three, font, Qt::white, 3);
    const QStringList lines = three.texts();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0].trimmed(), QStringLiteral("aaaa"));
    QCOMPARE(lines[1].trimmed(), QStringLiteral("bbbb"));
    // The last permitted line takes all the remaining text, from cccc on, and is then shortened to
    // the width with an ellipsis.
    QVERIFY(lines[2].startsWith(u'c'));
    QVERIFY(lines[2].endsWith(QChar(0x2026)));
    QVERIFY(three.ops()[2].rect.width() <= width + 0.01);
    QCOMPARE(three.ops()[0].baseline, QPointF(10, 600 - lineHeight));
    QCOMPARE(three.ops()[1].baseline, QPointF(10, 600 - 2 * lineHeight));

    RecordingCanvas five;
    drawWrappedText(text, rect, five, font, Qt::white, 5);
    // Five lines hold all five words, so nothing is cut and no ellipsis may appear.
    QCOMPARE(five.texts().size(), 5);
    for (const QString& line : five.texts())
        QVERIFY(!line.contains(QChar(0x2026)));
}

void WidgetStyleTest::wrappedTextStopsAtBottomWithoutEllipsis()
{
    const platform::Font font = platform::FontTable::font(QStringLiteral("Helvetica"), 20);
    const double lineHeight = std::ceil(font.ascent() + font.descent() + font.leading());
    const double width = platform::TextLine(QStringLiteral("aaaa "), font, Qt::white).width() + 2;
    RecordingCanvas canvas;
    // Room for two baselines: the third would fall below the rectangle.
    drawWrappedText(QStringLiteral("aaaa bbbb cccc dddd eeee"), QRectF(0, 0, width, 2.5 * lineHeight), canvas,
                    font, Qt::white, 5);
    QCOMPARE(canvas.texts().size(), 2);
    // The baselines lie at 1.5 and 0.5 line heights, and a third would be at -0.5. The ellipsis
    // belongs to the line limit alone; text lost for want of height gets none.
    QVERIFY(!canvas.texts().join(QString()).contains(QChar(0x2026)));
}

void WidgetStyleTest::wrappedTextEdges()
{
    const platform::Font font = platform::FontTable::font(QStringLiteral("Helvetica"), 20);
    // Used again at the end of this test, so the calls with zero lines and with no text must leave
    // it empty.
    RecordingCanvas canvas;
    drawWrappedText(QStringLiteral("hello"), QRectF(0, 0, 200, 100), canvas, font, Qt::white, 0);
    drawWrappedText(QString(), QRectF(0, 0, 200, 100), canvas, font, Qt::white, 3);
    QVERIFY(canvas.ops().empty());
    // Hard line breaks end lines and are not drawn.
    RecordingCanvas breaks;
    // The pair \r\n counts as one break; two breaks would put an empty line between one and two.
    drawWrappedText(QStringLiteral("one\r\ntwo\nthree"), QRectF(0, 0, 500, 200), breaks, font, Qt::white, 5);
    QCOMPARE(breaks.texts(),
             (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
    // The first line is drawn even when the rectangle is lower than one line.
    drawWrappedText(QStringLiteral("hello"), QRectF(0, 0, 200, 2), canvas, font, Qt::white, 3);
    QCOMPARE(canvas.texts(), QStringList{QStringLiteral("hello")});
}

void WidgetStyleTest::singleLineClamped()
{
    const platform::Font font = platform::FontTable::font(QStringLiteral("Helvetica"), 20);
    RecordingCanvas canvas;
    const QRectF rect(5, 50, 120, 40);
    drawSingleLineClamped(QStringLiteral("Short"), rect, canvas, font, Qt::white);
    drawSingleLineClamped(QStringLiteral("A line far wider than the rectangle"), rect, canvas, font,
                          Qt::white);
    QCOMPARE(canvas.texts().size(), 2);
    QCOMPARE(canvas.texts()[0], QStringLiteral("Short"));
    QVERIFY(canvas.texts()[1].endsWith(QChar(0x2026)));
    QVERIFY(canvas.texts()[1].startsWith(QStringLiteral("A line")));
    QVERIFY(canvas.ops()[1].rect.width() <= 120.01);
    // The middle of the rectangle is 50 + 20 = 70. With an ascent of 18 and a descent of 4 the
    // baseline is 70 - 11 + 4 = 63, so the glyph box runs from 59 to 81, centred on 70.
    const double expectedBaseline = 70 - (font.ascent() + font.descent()) / 2 + font.descent();
    QCOMPARE(canvas.ops()[0].baseline, QPointF(5, expectedBaseline));
}

// The first point goes together with the digits right after it, however many there are, even none.
// In 1.2.3 that removes .2 and leaves 1.3.
void WidgetStyleTest::stripFractionalSeconds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fraction") << "2024-05-01T12:00:05.123Z"
                              << "2024-05-01T12:00:05Z";
    QTest::newRow("no point") << "2024-05-01T12:00:05Z"
                              << "2024-05-01T12:00:05Z";
    QTest::newRow("point then letter") << "a.b"
                                       << "ab";
    QTest::newRow("only first point") << "1.2.3"
                                      << "1.3";
    // Digits outside ASCII count as digits too.
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("05.\xD9\xA1\xD9\xA2Z") << "05Z";
    QTest::newRow("point at end") << "05."
                                  << "05";
}

void WidgetStyleTest::stripFractionalSeconds()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(::stripFractionalSeconds(text), expected);
}

// Creates the application object that the font lookups need. The class is declared in this source
// file, so the moc output has to be included after it.
QTEST_MAIN(WidgetStyleTest)
#include "tst_widget_style.moc"
