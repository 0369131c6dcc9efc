/*
 * Checks the company logo and QR code widgets: when they fall back to the generic card, how the
 * image is fitted into the widget, the optional tile behind a logo, and the caption of a code. The
 * drawing tests build a widget, draw it on a RecordingCanvas and compare the recorded fills,
 * images and texts with hand-computed rectangles. Only the cache test calls decodeLogoImage
 * directly, and there the order of lookups matters, since each part relies on what the earlier
 * calls left in the cache.
 */
#include "CompanyLogo.h"
#include "QRCode.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

#include <QBuffer>
#include <QTest>

using namespace widgettest;
using platform::RecordingCanvas;

namespace {

// Another size or colour gives another string, which the cache test uses to make distinct logos.
QString pngBase64(QSize size, QColor color = Qt::red)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// The generic card is recognised by its first text, the kind in capitals. The check for an empty
// list must come first, as first() needs an element.
bool isGenericCard(const RecordingCanvas& canvas, const QString& kind)
{
    return !canvas.texts().isEmpty() && canvas.texts().first() == kind.toUpper();
}

} // namespace

class LogoAndQRTest : public QObject
{
    Q_OBJECT
private slots:
    void logoFallsBackToGenericCard_data();
    void logoFallsBackToGenericCard();
    void logoAspectFit_data();
    void logoAspectFit();
    void logoTile_data();
    void logoTile();
    void logoCacheHitsAndStaysBounded();
    void qrFallsBackToGenericCard_data();
    void qrFallsBackToGenericCard();
    void qrLayout_data();
    void qrLayout();
};

void LogoAndQRTest::logoFallsBackToGenericCard_data()
{
    QTest::addColumn<WidgetConfig>("config");
    const QString good = pngBase64(QSize(4, 4));
    WidgetConfig number;
    number.insert(QStringLiteral("logo_b64"), JSONValue::number(1));
    QTest::newRow("missing") << WidgetConfig{};
    QTest::newRow("not a string") << number;
    QTest::newRow("empty") << strings({{"logo_b64", QString()}});
    // Eight characters are two whole base64 groups, so only the line break makes this invalid.
    QTest::newRow("line break inside") << strings({{"logo_b64", good.left(8) + QLatin1Char('\n') + good.mid(8)}});
    QTest::newRow("not an image") << strings({{"logo_b64", QStringLiteral("aGVsbG8gd29ybGQ=")}});
    // The cut is made in the decoded bytes and the rest is encoded again, so the base64 is valid.
    // Forty bytes keep the PNG signature and header but lose the pixels, so the failure has to
    // come from the image decoder.
    QTest::newRow("truncated image") << strings({{"logo_b64", QString::fromLatin1(QByteArray::fromBase64(good.toLatin1()).left(40).toBase64())}});
}

void LogoAndQRTest::logoFallsBackToGenericCard()
{
    QFETCH(WidgetConfig, config);
    // Every row also gets a company, which must show up as a text on the card.
    config.insert(QStringLiteral("company"), JSONValue::string(QStringLiteral("Acme")));
    RecordingCanvas canvas;
    drawCompanyLogo(makeWidget(QStringLiteral("company_logo"), config), canvas, QRectF(0, 0, 200, 100));
    QVERIFY(isGenericCard(canvas, QStringLiteral("company_logo")));
    QVERIFY(canvas.texts().contains(QStringLiteral("Acme")));
    QVERIFY(canvas.ops(OpKind::Image).empty());
}

void LogoAndQRTest::logoAspectFit_data()
{
    QTest::addColumn<QSize>("image");
    QTest::addColumn<QRectF>("widget");
    QTest::addColumn<QRectF>("drawn");
    // Inset max(0.05 × min(W, H), 2): 10 in a 200 square.
    QTest::newRow("2:1 in a square: full width, centred vertically")
        << QSize(40, 20) << QRectF(0, 0, 200, 200) << QRectF(10, 55, 180, 90);
    // The inner square is 180 wide, so a 1:2 image is 90 × 180 and starts at x = 10 + (180 - 90) /
    // 2 = 55.
    QTest::newRow("1:2 in a square: full height, centred horizontally")
        << QSize(20, 40) << QRectF(0, 0, 200, 200) << QRectF(55, 10, 90, 180);
    // 0.05 × 20 is 1, so the floor of 2 applies and leaves 26 × 16. The square image grows to 16
    // and starts at x = 102 + (26 - 16) / 2 = 107.
    QTest::newRow("small image is enlarged; inset floor 2")
        << QSize(3, 3) << QRectF(100, 100, 30, 20) << QRectF(107, 102, 16, 16);
}

void LogoAndQRTest::logoAspectFit()
{
    QFETCH(QSize, image);
    QFETCH(QRectF, widget);
    QFETCH(QRectF, drawn);
    RecordingCanvas canvas;
    drawCompanyLogo(makeWidget(QStringLiteral("company_logo"), strings({{"logo_b64", pngBase64(image)}})), canvas,
                    widget);
    const auto images = canvas.ops(OpKind::Image);
    QCOMPARE(images.size(), size_t(1));
    QCOMPARE(images[0].rect, drawn);
    // The canvas gets the image in its own pixel size; only the target rectangle is scaled.
    QCOMPARE(images[0].imageSize, image);
    QCOMPARE(images[0].shadow.blur, 8.0);
    QVERIFY(canvas.texts().isEmpty());
}

void LogoAndQRTest::logoTile_data()
{
    QTest::addColumn<WidgetConfig>("config");
    QTest::addColumn<QColor>("tile"); // invalid: no tile
    QTest::newRow("no bg_color") << WidgetConfig{} << QColor();
    QTest::newRow("hex tile") << strings({{"bg_color", QStringLiteral("#00FF0080")}})
                              << QColor::fromRgbF(0, 1, 0, 128 / 255.0f);
    QTest::newRow("unparseable") << strings({{"bg_color", QStringLiteral("green")}}) << QColor();
}

void LogoAndQRTest::logoTile()
{
    QFETCH(WidgetConfig, config);
    QFETCH(QColor, tile);
    // The logo has to decode, or the generic card would be drawn instead.
    config.insert(QStringLiteral("logo_b64"), JSONValue::string(pngBase64(QSize(8, 8))));
    RecordingCanvas canvas;
    const QRectF rect(0, 0, 100, 100);
    drawCompanyLogo(makeWidget(QStringLiteral("company_logo"), config), canvas, rect);
    const auto fills = canvas.ops(OpKind::FillPath);
    // The tile depends on bg_color alone: a missing or unparseable colour draws none and does not
    // fall back to the colour of the kind.
    QCOMPARE(fills.size(), size_t(tile.isValid() ? 1 : 0));
    if (tile.isValid()) {
        QCOMPARE(fills[0].rect, rect);
        QVERIFY(sameColor(fills[0].color, tile));
        QCOMPARE(fills[0].shadow.blur, 0.0);
    }
}

// A cached image comes back sharing its pixels (same cache key); a fresh decode does not.
void LogoAndQRTest::logoCacheHitsAndStaysBounded()
{
    const QString first = pngBase64(QSize(5, 5), Qt::blue);
    const auto a = decodeLogoImage(first);
    QVERIFY(a);
    const auto b = decodeLogoImage(first);
    QVERIFY(b);
    QCOMPARE(b->cacheKey(), a->cacheKey());

    QVERIFY(!decodeLogoImage(QStringLiteral("not base64!")));

    // Enough other logos to push the first one out of the bounded cache.
    for (int i = 0; i < kLogoImageCacheCapacity; ++i)
        QVERIFY(decodeLogoImage(pngBase64(QSize(6 + i, 6), QColor(i, 0, 0))));
    // The first logo was pushed out, so it is decoded again and gets a new key. The copy in a is
    // still alive, so its key can be compared.
    const auto again = decodeLogoImage(first);
    QVERIFY(again);
    QVERIFY(again->cacheKey() != a->cacheKey());
    QCOMPARE(again->pixelColor(0, 0), QColor(Qt::blue));

    // Recently used logos stay while older ones go.
    const QString kept = pngBase64(QSize(7, 7), Qt::green);
    const qint64 keptKey = decodeLogoImage(kept)->cacheKey();
    // The kept logo and these others together do not exceed the capacity, so it never has to
    // leave. Its lookup in each round must return the same pixels, not a fresh decode.
    for (int i = 0; i < kLogoImageCacheCapacity - 1; ++i) {
        QVERIFY(decodeLogoImage(pngBase64(QSize(6, 6 + i), QColor(0, i, 0))));
        QCOMPARE(decodeLogoImage(kept)->cacheKey(), keptKey);
    }
}

void LogoAndQRTest::qrFallsBackToGenericCard_data()
{
    QTest::addColumn<WidgetConfig>("config");
    QTest::addColumn<QString>("content");
    WidgetConfig number;
    number.insert(QStringLiteral("url"), JSONValue::number(7));
    QTest::newRow("no url") << WidgetConfig{} << QString();
    // A url that is blank after trimming counts as missing, and the card then shows the label as
    // its content.
    QTest::newRow("url of spaces") << strings({{"url", QStringLiteral("   \n ")}, {"label", QStringLiteral("Site")}})
                                   << "Site";
    QTest::newRow("number url") << number << QString();
    // Lower-case letters need byte mode, where the largest QR code holds fewer than 3000
    // characters. The card then shows the url itself.
    QTest::newRow("too long for a code") << strings({{"url", QString(5000, QLatin1Char('x'))}})
                                         << QString(5000, QLatin1Char('x'));
}

void LogoAndQRTest::qrFallsBackToGenericCard()
{
    QFETCH(WidgetConfig, config);
    QFETCH(QString, content);
    RecordingCanvas canvas;
    drawQRCode(makeWidget(QStringLiteral("qr_code"), config), canvas, QRectF(0, 0, 200, 200));
    QVERIFY(isGenericCard(canvas, QStringLiteral("qr_code")));
    QVERIFY(canvas.ops(OpKind::Image).empty());
    // The card has two texts without content; content adds a third, drawn last.
    QCOMPARE(canvas.texts().size(), content.isEmpty() ? 2 : 3);
    if (!content.isEmpty())
        QCOMPARE(canvas.texts().last(), content);
}

void LogoAndQRTest::qrLayout_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QRectF>("code");
    // 200 × 240 widget: inset max(0.06 × 200, 4) = 12, inner 176 × 216.
    QTest::newRow("no label: whole inner square") << QString() << QRectF(12, 32, 176, 176);
    // The width limits the side to 176, and the code is centred in the height: y = 12 + (216 -
    // 176) / 2 = 32.
    QTest::newRow("label of spaces: no caption") << QStringLiteral("  \t") << QRectF(12, 32, 176, 176);
    // Label strip max(0.14 × 216, 12) = 30.24 high at the bottom of the inner rectangle.
    QTest::newRow("label") << QStringLiteral(" Scan me ") << QRectF(12, 12 + 30.24 + (185.76 - 176) / 2, 176, 176);
}

void LogoAndQRTest::qrLayout()
{
    QFETCH(QString, label);
    // With a label, the strip leaves 216 - 30.24 = 185.76 of height, still more than 176. The code
    // keeps its size and only moves up, to y = 47.12.
    QFETCH(QRectF, code);
    const QRectF rect(0, 0, 200, 240);
    RecordingCanvas canvas;
    drawQRCode(makeWidget(QStringLiteral("qr_code"),
                          strings({{"url", QStringLiteral("  https://example.com/a\n")}, {"label", label}})),
               canvas, rect);

    const auto fills = canvas.ops(OpKind::FillPath);
    QCOMPARE(fills.size(), size_t(1));
    QCOMPARE(fills[0].rect, rect);
    QVERIFY(sameColor(fills[0].color, QColor::fromRgbF(1, 1, 1, 0.96f)));

    const auto images = canvas.ops(OpKind::Image);
    QCOMPARE(images.size(), size_t(1));
    QVERIFY(qAbs(images[0].rect.x() - code.x()) < 1e-9 && qAbs(images[0].rect.y() - code.y()) < 1e-9);
    QCOMPARE(images[0].rect.size(), code.size());
    // Smoothing would blur the edges between the dark and light squares when the code is scaled.
    QVERIFY(!images[0].imageInterpolation);
    // The trimmed URL is what is encoded.
    QCOMPARE(images[0].imageSize, makeQRCode(QStringLiteral("https://example.com/a"))->size());
    QCOMPARE(images[0].imageSize.width() % 12, 0);

    // The caption is trimmed as well, so a label of blanks draws no text at all.
    const QString caption = label.trimmed();
    QCOMPARE(canvas.texts(), caption.isEmpty() ? QStringList() : QStringList{caption});
    if (!caption.isEmpty()) {
        const Op text = canvas.ops(OpKind::Text)[0];
        QCOMPARE(text.fontName, QStringLiteral("HelveticaNeue-Medium"));
        // The font size is 0.65 of the strip height, about 19.66.
        QVERIFY(qAbs(text.fontSize - 0.65 * 30.24) < 1e-9);
        // Centred horizontally in the strip; the caption sits below the code.
        QVERIFY(qAbs(text.rect.center().x() - 100) < 4);
        // With y growing upwards, top() is the lower edge, so a smaller value means the caption
        // starts below the code.
        QVERIFY(text.rect.top() < code.top());
    }
}

QTEST_MAIN(LogoAndQRTest)
#include "tst_widget_logo_qr.moc"
