/*
 * Checks the callout widget: which texts count as emoji reactions, how the line setting drives the
 * font size, and what is drawn for text, for an image and for unusable input. Two tests call the
 * emoji classifiers directly. The others pass a widget to drawCallout with a RecordingCanvas and
 * compare the recorded fills, texts and images with hand-computed layout. In the rectangles used
 * here the padding is a tenth of the height.
 */
#include "Callout.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

#include <QBuffer>
#include <QTest>

using namespace widgettest;
using platform::RecordingCanvas;

namespace {

// The buffer writes into bytes, which holds the whole PNG once save returns.
QString pngBase64(QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::yellow);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class CalloutTest : public QObject
{
    Q_OBJECT
private slots:
    void emojiCluster_data();
    void emojiCluster();
    void reaction_data();
    void reaction();
    void maxLines_data();
    void maxLines();
    void nothingToShowDrawsNothing_data();
    void nothingToShowDrawsNothing();
    void cardBarAndTextLayout();
    void reactionIsOneLineHigh();
    void imageIsFittedAndReplacesText();
    void badImageFallsBackToText_data();
    void badImageFallsBackToText();
};

// U+263A and U+2764 are shown as text by default, so they count only with U+FE0F, which asks for
// the emoji form. A flag is two code points but one cluster.
void CalloutTest::emojiCluster_data()
{
    QTest::addColumn<QString>("cluster");
    QTest::addColumn<bool>("emoji");
    QTest::newRow("grinning face") << "\U0001F600" << true;
    QTest::newRow("thumbs up with skin tone") << "\U0001F44D\U0001F3FD" << true;
    QTest::newRow("flag") << "\U0001F1E9\U0001F1EA" << true;
    QTest::newRow("text-style smiley") << "\u263A" << false;
    QTest::newRow("text-style smiley with FE0F") << "\u263A\uFE0F" << true;
    QTest::newRow("heart without FE0F") << "\u2764" << false;
    QTest::newRow("heart with FE0F") << "\u2764\uFE0F" << true;
    QTest::newRow("letter") << "a" << false;
    QTest::newRow("digit") << "7" << false;
}

void CalloutTest::emojiCluster()
{
    QFETCH(QString, cluster);
    QFETCH(bool, emoji);
    QCOMPARE(isEmojiCluster(cluster), emoji);
}

// The text is trimmed first, and then at least half of its characters must be emoji: one of two
// passes, one of three fails. Eight emoji pass and nine fail. The joined row has three families
// and three letters, again exactly half.
void CalloutTest::reaction_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("reaction");
    const QString face = QStringLiteral("\U0001F600");
    QTest::newRow("two emoji and a space") << face + " " + face << true;
    QTest::newRow("emoji and a letter: exactly half") << face + "a" << true;
    QTest::newRow("emoji and two letters") << face + "ab" << false;
    QTest::newRow("eight emoji") << face.repeated(8) << true;
    QTest::newRow("nine emoji") << face.repeated(9) << false;
    QTest::newRow("surrounding whitespace trimmed") << "  \n" + face + "\t " << true;
    QTest::newRow("only whitespace") << "   " << false;
    QTest::newRow("empty") << "" << false;
    // Three joined families are three characters, not fifteen code points.
    QTest::newRow("joined sequences count once")
        << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467").repeated(3) + "abc" << true;
    QTest::newRow("words") << "Back in 5" << false;
}

void CalloutTest::reaction()
{
    QFETCH(QString, text);
    QFETCH(bool, reaction);
    QCOMPARE(isEmojiReactionContent(text), reaction);
}

// The line count shows in the font size: (H − 2 × pad) / (lines × 1.2), at H 400 and pad 40.
void CalloutTest::maxLines_data()
{
    QTest::addColumn<JSONValue>("setting");
    QTest::addColumn<int>("lines");
    const auto s = [](const char* text) { return JSONValue::string(QLatin1String(text)); };
    QTest::newRow("missing") << JSONValue::null() << 3;
    // Only strings are read; a JSON number leaves the default of 3.
    QTest::newRow("JSON number 5 ignored") << JSONValue::number(5) << 3;
    QTest::newRow("5") << s("5") << 5;
    QTest::newRow("+7") << s("+7") << 7;
    QTest::newRow("0 gives 1") << s("0") << 1;
    QTest::newRow("-4 gives 1") << s("-4") << 1;
    QTest::newRow("25 gives 10") << s("25") << 10;
    // The value is read as a 64-bit number and then limited to 1..10, so it ends at 10. The next
    // row no longer fits into 64 bits, which makes it unparseable and gives the default of 3.
    QTest::newRow("beyond int, within 64 bits") << s("99999999999") << 10;
    QTest::newRow("beyond 64 bits") << s("99999999999999999999") << 3;
    QTest::newRow("leading space") << s(" 5") << 3;
    QTest::newRow("decimal") << s("2.5") << 3;
    QTest::newRow("empty") << s("") << 3;
    QTest::newRow("double sign") << s("+-2") << 3;
}

void CalloutTest::maxLines()
{
    QFETCH(JSONValue, setting);
    QFETCH(int, lines);
    WidgetConfig config = strings({{"text", QStringLiteral("Back in five minutes")}});
    // A null row stands for a missing setting, so the key is left out instead of being stored as
    // null.
    if (setting.kind() != JSONValue::Kind::Null)
        config.insert(QStringLiteral("max_lines"), setting);
    RecordingCanvas canvas;
    drawCallout(makeWidget(QStringLiteral("callout"), config), canvas, QRectF(0, 0, 2000, 400));
    const auto texts = canvas.ops(OpKind::Text);
    QVERIFY(!texts.empty());
    // With 3 lines the size is 320 / 3.6, about 88.9. Even 10 lines give about 26.7, so the floor
    // of 13 is never reached at this height.
    QVERIFY(qAbs(texts[0].fontSize - std::max(320.0 / (lines * 1.2), 13.0)) < 1e-9);
}

// With neither a usable text nor a usable image setting, not even the card and its bar are drawn.
void CalloutTest::nothingToShowDrawsNothing_data()
{
    QTest::addColumn<std::optional<WidgetConfig>>("config");
    WidgetConfig numbers;
    numbers.insert(QStringLiteral("text"), JSONValue::number(1));
    numbers.insert(QStringLiteral("image_b64"), JSONValue::boolean(true));
    QTest::newRow("no config") << std::optional<WidgetConfig>();
    QTest::newRow("both empty") << std::optional(strings({{"text", QString()}, {"image_b64", QString()}}));
    QTest::newRow("both not strings") << std::optional(numbers);
}

void CalloutTest::nothingToShowDrawsNothing()
{
    QFETCH(std::optional<WidgetConfig>, config);
    RecordingCanvas canvas;
    drawCallout(makeWidget(QStringLiteral("callout"), config), canvas, QRectF(0, 0, 300, 100));
    QVERIFY(canvas.ops().empty());
}

void CalloutTest::cardBarAndTextLayout()
{
    const QRectF rect(100, 200, 500, 100);
    RecordingCanvas canvas;
    drawCallout(makeWidget(QStringLiteral("callout"), strings({{"text", QStringLiteral("Short note")}})), canvas,
                rect);
    const auto fills = canvas.ops(OpKind::FillPath);
    // The card is filled first and the bar on top of it. Only the card casts a shadow.
    QCOMPARE(fills.size(), size_t(2));
    QCOMPARE(fills[0].rect, rect);
    QCOMPARE(fills[0].shadow.blur, 8.0);
    QVERIFY(sameColor(fills[0].color, widgetColors(QStringLiteral("callout")).bg));
    QCOMPARE(fills[1].rect, QRectF(100, 200, 6, 100)); // bar max(0.012 × 500, 3)
    QVERIFY(sameColor(fills[1].color, brandBlue()));
    QCOMPARE(fills[1].shadow.blur, 0.0);

    const auto texts = canvas.ops(OpKind::Text);
    QCOMPARE(texts.size(), size_t(1));
    // The padding is 10 on each side, so the size is (100 - 2 × 10) / (3 × 1.2), about 22.2.
    QVERIFY(qAbs(texts[0].fontSize - 80 / 3.6) < 1e-9);
    // Left edge, bar width and padding add up to 116.
    QCOMPARE(texts[0].baseline.x(), 100 + 6 + 10.0);
    QVERIFY(texts[0].baseline.y() < 300 - 10 && texts[0].baseline.y() > 200 + 10);
    // No text_color is set, so the text is white and not the foreground of the kind.
    QVERIFY(sameColor(texts[0].color, Qt::white));
}

void CalloutTest::reactionIsOneLineHigh()
{
    RecordingCanvas canvas;
    drawCallout(makeWidget(QStringLiteral("callout"), strings({{"text", QStringLiteral("\U0001F389 \U0001F389")}})),
                canvas, QRectF(0, 0, 500, 100));
    // A reaction is sized for a single line: 80 / 1.2, about 66.7, three times the normal size.
    QVERIFY(qAbs(canvas.ops(OpKind::Text)[0].fontSize - 80 / 1.2) < 1e-9);

    // Nine emoji are no reaction: the normal size for three lines.
    canvas.clear();
    // The canvas was cleared first, so index 0 below is the text of this second draw.
    drawCallout(makeWidget(QStringLiteral("callout"), strings({{"text", QStringLiteral("\U0001F389").repeated(9)}})),
                canvas, QRectF(0, 0, 500, 100));
    QVERIFY(qAbs(canvas.ops(OpKind::Text)[0].fontSize - 80 / 3.6) < 1e-9);
}

void CalloutTest::imageIsFittedAndReplacesText()
{
    RecordingCanvas canvas;
    drawCallout(makeWidget(QStringLiteral("callout"),
                           strings({{"text", QStringLiteral("ignored")}, {"image_b64", pngBase64(QSize(10, 5))}})),
                canvas, QRectF(0, 0, 300, 100));
    QVERIFY(canvas.texts().isEmpty());
    // Only the padding is taken off, not the bar, so the image starts at x = 10 + (280 - 160) / 2
    // = 70.
    const auto images = canvas.ops(OpKind::Image);
    QCOMPARE(images.size(), size_t(1));
    // Inner 280 × 80: the 2:1 image is enlarged 16 times and centred.
    QCOMPARE(images[0].rect, QRectF(70, 10, 160, 80));
}

void CalloutTest::badImageFallsBackToText_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("text");
    const QString good = pngBase64(QSize(4, 4));
    // The break falls after a whole group of four base64 characters, so it is the only thing wrong
    // with the data: whitespace is refused, not skipped.
    QTest::newRow("line break in base64") << good.left(4) + "\n" + good.mid(4) << "Fallback";
    QTest::newRow("not an image") << QStringLiteral("aGVsbG8=") << "Fallback";
    // The image setting is not empty, so the card and bar appear although nothing can be shown on
    // them. Two empty settings would draw nothing.
    QTest::newRow("no text: card and bar only") << QStringLiteral("%%%") << "";
}

void CalloutTest::badImageFallsBackToText()
{
    QFETCH(QString, image);
    QFETCH(QString, text);
    RecordingCanvas canvas;
    drawCallout(makeWidget(QStringLiteral("callout"), strings({{"text", text}, {"image_b64", image}})), canvas,
                QRectF(0, 0, 300, 100));
    QVERIFY(canvas.ops(OpKind::Image).empty());
    QCOMPARE(canvas.ops(OpKind::FillPath).size(), size_t(2));
    QCOMPARE(canvas.texts(), text.isEmpty() ? QStringList() : QStringList{text});
}

QTEST_MAIN(CalloutTest)
#include "tst_widget_callout.moc"
