/*
 * Feeds the QR encoder, the image and Base64 decoders and the number parsers with accepted and
 * refused input. Functions that can fail return an optional, and the tests first compare whether
 * there is a value and only then look at it. Most functions are driven by tables: a slot ending in
 * _data adds the rows, and the slot of the same name without that ending runs once per row.
 */
#include "graphics/ImageDecoding.h"
#include "graphics/Numbers.h"
#include "graphics/QREncoder.h"

#include <QBuffer>
#include <QTest>
#include <climits>
#include <cmath>

using namespace platform;

// The slot pairs are matched by name alone: renaming one without the other leaves the test without
// its rows.
class HelpersTest : public QObject
{
    Q_OBJECT
private slots:
    void qrMatrixAndImage();
    void qrRejectsEmptyAndOversized();
    void base64Strict_data();
    void base64Strict();
    void imageDecodingIsBounded();
    void parseDouble_data();
    void parseDouble();
    void parseInt_data();
    void parseInt();
    void clampedInt_data();
    void clampedInt();
};

void HelpersTest::qrMatrixAndImage()
{
    const auto matrix = encodeQRCode(QByteArrayLiteral("https://kestrelon.example"));
    QVERIFY(matrix);
    // A QR symbol measures 21 modules at version 1 and grows by 4 per version: 21, 25, 29 and so
    // on.
    QVERIFY(matrix->size >= 21 && (matrix->size - 21) % 4 == 0);
    // Finder patterns: dark 7x7 ring with a light ring inside, at three corners.
    for (auto [ox, oy] : {std::pair{0, 0}, {matrix->size - 7, 0}, {0, matrix->size - 7}}) {
        // Of each finder pattern this checks two opposite corners of the outer ring and the
        // centre; the module at offset (1, 1) belongs to the light ring between them.
        QVERIFY(matrix->dark(ox, oy) && matrix->dark(ox + 6, oy + 6) && matrix->dark(ox + 3, oy + 3));
        QVERIFY(!matrix->dark(ox + 1, oy + 1));
    }
    QVERIFY(!matrix->dark(matrix->size - 1, matrix->size - 1) || matrix->size > 21);

    // At 12 pixels per module with a border of one module, a symbol of 21 modules gives (21 + 2) *
    // 12 = 276 pixels. Pixels 0 to 11 are border, 12 to 23 the first module and 24 to 35 the
    // second.
    const QImage image = qrCodeImage(*matrix, 12, 1);
    QCOMPARE(image.width(), (matrix->size + 2) * 12);
    QCOMPARE(image.height(), image.width());
    QCOMPARE(QColor(image.pixel(11, 11)), QColor(Qt::white)); // quiet zone
    QCOMPARE(QColor(image.pixel(12, 12)), QColor(Qt::black)); // first module
    QCOMPARE(QColor(image.pixel(23, 23)), QColor(Qt::black));
    QCOMPARE(QColor(image.pixel(12 + 12 + 1, 12 + 12 + 1)), QColor(Qt::white)); // light ring

    // More data needs a larger symbol.
    const auto larger = encodeQRCode(QByteArray(300, 'x'));
    QVERIFY(larger && larger->size > matrix->size);
}

void HelpersTest::qrRejectsEmptyAndOversized()
{
    QVERIFY(!encodeQRCode(QByteArray()));
    QVERIFY(!encodeQRCode(QByteArray(4000, 'x'))); // beyond version 40 at level M
    // A default-made matrix has no modules and must give a null image.
    QVERIFY(qrCodeImage(QRMatrix{}, 12, 1).isNull());
}

void HelpersTest::base64Strict_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("padded") << "aGVsbG8=" << true << QByteArray("hello");
    QTest::newRow("no padding needed") << "aGVsbG8h" << true << QByteArray("hello!");
    // Empty text is valid and decodes to no bytes, which differs from a refusal: the optional
    // holds a value.
    QTest::newRow("empty") << "" << true << QByteArray();
    // Qt's own fromBase64 by default ignores missing padding and skips characters outside the
    // alphabet, so it would accept such rows; the strict decoder has to refuse them.
    QTest::newRow("missing padding") << "aGVsbG8" << false << QByteArray();
    QTest::newRow("line break") << "aGVs\nbG8=" << false << QByteArray();
    QTest::newRow("space") << "aGVs bG8=" << false << QByteArray();
    QTest::newRow("url alphabet") << "aGV-bG8_" << false << QByteArray();
    QTest::newRow("padding inside") << "aG=sbG8=" << false << QByteArray();
    QTest::newRow("non-latin") << QString::fromUtf8("aGVsbG\xC3\xA9=") << false << QByteArray();
}

void HelpersTest::base64Strict()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QByteArray, bytes);
    const auto decoded = decodeBase64Strict(text);
    // A mismatch leaves the function here, so the optional is not dereferenced when it is empty.
    QCOMPARE(decoded.has_value(), ok);
    if (ok)
        QCOMPARE(*decoded, bytes);
}

void HelpersTest::imageDecodingIsBounded()
{
    QImage source(300, 200, QImage::Format_RGB32);
    source.fill(Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(source.save(&buffer, "PNG"));

    const auto image = decodeImageBounded(png);
    QVERIFY(image);
    QCOMPARE(image->size(), QSize(300, 200));
    // The source was Format_RGB32, so the decoder has to convert to the premultiplied format.
    QCOMPARE(image->format(), QImage::Format_ARGB32_Premultiplied);

    // The picture has 300 * 200 = 60000 pixels. Here the byte limit is met exactly and the pixel
    // limit of 59700 refuses; in the next line the pixel limit is ample and the byte limit is one
    // short.
    QVERIFY(!decodeImageBounded(png, ImageDecodeLimits{png.size(), 300 * 199}));
    QVERIFY(!decodeImageBounded(png, ImageDecodeLimits{png.size() - 1, 1 << 30}));
    // The first half still starts with a valid header, so the refusal has to come from the missing
    // pixel data.
    QVERIFY(!decodeImageBounded(png.left(png.size() / 2)));
    QVERIFY(!decodeImageBounded(QByteArrayLiteral("not an image")));
    QVERIFY(!decodeImageBounded(QByteArray()));

    // A header claiming 60000 x 60000 pixels is refused before allocation.
    QByteArray huge = png;
    // 0xEA60 is 60000, big-endian as PNG stores it. Width and height start at byte 16, after the
    // 8-byte signature and the length and type of the first chunk, 4 bytes each.
    const char dims[] = {0, 0, char(0xEA), 0x60, 0, 0, char(0xEA), 0x60};
    huge.replace(16, 8, QByteArray(dims, 8));
    QVERIFY(!decodeImageBounded(huge));
}

void HelpersTest::parseDouble_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    const double inf = HUGE_VAL;
    QTest::newRow("integer") << "3" << true << 3.0;
    QTest::newRow("decimal") << "1.25" << true << 1.25;
    QTest::newRow("plus sign") << "+0.5" << true << 0.5;
    QTest::newRow("negative") << "-2" << true << -2.0;
    QTest::newRow("leading point") << ".5" << true << 0.5;
    QTest::newRow("trailing point") << "5." << true << 5.0;
    QTest::newRow("exponent") << "1e3" << true << 1000.0;
    // Values out of range are not errors: too large becomes infinity, too small becomes zero.
    QTest::newRow("overflow") << "1e999" << true << inf;
    QTest::newRow("underflow") << "1e-999" << true << 0.0;
    QTest::newRow("inf") << "inf" << true << inf;
    QTest::newRow("-Infinity") << "-Infinity" << true << -inf;
    // The whole text has to be a number in plain ASCII notation: a decimal comma, blanks at either
    // end and non-Latin digits are refused, not skipped or converted.
    QTest::newRow("comma") << "1,25" << false << 0.0;
    QTest::newRow("leading space") << " 1.25" << false << 0.0;
    QTest::newRow("trailing space") << "1.25 " << false << 0.0;
    QTest::newRow("hex") << "0x10" << false << 0.0;
    QTest::newRow("double sign") << "+-1" << false << 0.0;
    QTest::newRow("sign only") << "-" << false << 0.0;
    QTest::newRow("point only") << "." << false << 0.0;
    QTest::newRow("bare exponent") << "1e" << false << 0.0;
    QTest::newRow("nan payload") << "nan(1)" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("arabic digits") << QString::fromUtf8("\xD9\xA3") << false << 0.0;
}

void HelpersTest::parseDouble()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(double, value);
    // The qualification is needed: inside the class the plain name finds the test slot, not the
    // function under test.
    const auto parsed = platform::parseDouble(text);
    QCOMPARE(parsed.has_value(), ok);
    if (ok)
        QCOMPARE(*parsed, value);
    // NaN is unequal to itself, so it cannot be a row compared by value. This check stands outside
    // the table and repeats with each row.
    QVERIFY(platform::parseDouble(QStringLiteral("NaN")) &&
            std::isnan(*platform::parseDouble(QStringLiteral("NaN"))));
}

void HelpersTest::parseInt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "25" << true << 25;
    QTest::newRow("plus") << "+5" << true << 5;
    QTest::newRow("minus") << "-5" << true << -5;
    // Nothing is rounded or clamped to make it fit: a fraction and a value beyond INT_MAX are both
    // refused.
    QTest::newRow("decimal") << "0.5" << false << 0;
    QTest::newRow("too big") << "99999999999" << false << 0;
    QTest::newRow("space") << " 5" << false << 0;
}

void HelpersTest::parseInt()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    const auto parsed = platform::parseInt(text);
    QCOMPARE(parsed.has_value(), ok);
    if (ok)
        QCOMPARE(*parsed, value);
}

void HelpersTest::clampedInt_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("expected");
    // NaN has no nearest integer, so it gives the fallback, which the test passes as -7.
    // Infinities and huge values go to the nearer end of the int range instead.
    QTest::newRow("nan") << std::nan("") << -7;
    QTest::newRow("inf") << HUGE_VAL << INT_MAX;
    QTest::newRow("-inf") << -HUGE_VAL << INT_MIN;
    QTest::newRow("1e300") << 1e300 << INT_MAX;
    // Truncation is toward zero: -2.9 gives -2, where rounding down would give -3.
    QTest::newRow("truncates") << -2.9 << -2;
    QTest::newRow("int max") << double(INT_MAX) << INT_MAX;
}

void HelpersTest::clampedInt()
{
    QFETCH(double, value);
    QFETCH(int, expected);
    QCOMPARE(platform::clampedInt(value, -7), expected);
}

QTEST_MAIN(HelpersTest)
#include "tst_helpers.moc"
