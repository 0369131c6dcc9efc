/*
 * Checks how font names resolve to installed families and how lines of text are measured,
 * shortened and broken. Each test asks FontTable for a font, then inspects the resolved QFont or
 * lays out a TextLine with it. The results depend on the families installed on the machine, so
 * several tests check first or explicitly that the expected family is there. Widths and heights
 * are in pixels, and the font cache is shared by the whole process, so one test empties it before
 * counting.
 */
#include "graphics/FontTable.h"
#include "graphics/TextLine.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QTest>

using namespace platform;

// Slots ending in _data supply the rows for the slot of the same name; the others run once.
class TextTest : public QObject
{
    Q_OBJECT
private slots:
    void fontTableResolvesToInstalledFamilies_data();
    void fontTableResolvesToInstalledFamilies();
    void fallbackFamiliesAreInstalled();
    void fontSizeIsPixelSize();
    void boldAndWeights();
    void fontsAreCached();
    void fontCacheStaysBounded();
    void monospacedDigitsShareAdvance();
    void measuring();
    void truncation_data();
    void truncation();
    void lineBreaks_data();
    void lineBreaks();
};

void TextTest::fontTableResolvesToInstalledFamilies_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("bold");
    QTest::newRow("Helvetica") << "Helvetica"
                               << "Liberation Sans" << false;
    QTest::newRow("Helvetica-Bold") << "Helvetica-Bold"
                                    << "Liberation Sans" << true;
    QTest::newRow("HelveticaNeue-Medium") << "HelveticaNeue-Medium"
                                          << "Liberation Sans" << false;
    QTest::newRow("Arial") << "Arial"
                           << "Liberation Sans" << false;
    QTest::newRow("Menlo") << "Menlo"
                           << "Liberation Mono" << false;
    QTest::newRow("Times New Roman") << "Times New Roman"
                                     << "Liberation Serif" << false;
    // An unknown family and an unknown style both end at the default sans family in regular
    // weight, not at an error.
    QTest::newRow("unknown family") << "NoSuchFamily"
                                    << "Liberation Sans" << false;
    QTest::newRow("unknown style") << "Helvetica-Wobbly"
                                   << "Liberation Sans" << false;
    QTest::newRow("Apple Color Emoji") << "Apple Color Emoji"
                                       << "Noto Color Emoji" << false;
}

void TextTest::fontTableResolvesToInstalledFamilies()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(bool, bold);
    QCOMPARE(FontTable::resolvedFamily(name), family);
    // Checked before the font is made, so that a missing package is reported by name and not as a
    // puzzling mismatch further down.
    QVERIFY2(QFontDatabase::hasFamily(family), qPrintable(family + " is not installed"));
    const Font font = FontTable::font(name, 20);
    // What the font engine really picked, not just what we asked for.
    QCOMPARE(QFontInfo(font.qfont()).family(), family);
    QCOMPARE(font.isBold(), bold);
    // The font keeps the name it was asked for, not the family it resolved to.
    QCOMPARE(font.name(), name);
}

void TextTest::fallbackFamiliesAreInstalled()
{
    // Glyphs missing from the text families come from these, never from fontconfig's choice.
    for (const char* family : {FontTable::emojiFamily, FontTable::symbolFamily})
        QVERIFY2(QFontDatabase::hasFamily(QString::fromLatin1(family)), family);
    // The symbol family has to be in the font's own list, since Qt goes through that list when a
    // glyph is missing.
    const QStringList families = FontTable::font(QStringLiteral("Helvetica"), 20).qfont().families();
    QVERIFY(families.contains(QString::fromLatin1(FontTable::symbolFamily)));
}

void TextTest::fontSizeIsPixelSize()
{
    // At size 100 the em fractions read directly as pixels: 0.905 em is 90.5. Were the size taken
    // as points on a 96 DPI screen, the font would be 133 pixels high and its ascent about 121,
    // far outside the tolerance.
    const Font font = FontTable::font(QStringLiteral("Helvetica"), 100);
    // Liberation Sans: ascent 0.905 em, descent 0.212 em.
    QVERIFY(qAbs(font.ascent() - 90.5) < 1.5);
    QVERIFY(qAbs(font.descent() - 21.2) < 1.5);
}

void TextTest::boldAndWeights()
{
    const Font regular = FontTable::font(QStringLiteral("Helvetica"), 30);
    const Font bold = FontTable::boldFont(QStringLiteral("Helvetica"), 30);
    QVERIFY(bold.isBold());
    QVERIFY(QFontInfo(bold.qfont()).bold());
    const QString text = QStringLiteral("Meeting");
    // Wider text shows that the bold face is used for layout too, not just reported by the font.
    QVERIFY(TextLine(text, bold, Qt::white).width() > TextLine(text, regular, Qt::white).width());

    const Font system = FontTable::systemFont(17, FontWeight::Semibold);
    QCOMPARE(QFontInfo(system.qfont()).family(), QStringLiteral("Inter"));
    QCOMPARE(QFontInfo(system.qfont()).weight(), int(QFont::DemiBold));
}

void TextTest::fontsAreCached()
{
    const Font a = FontTable::font(QStringLiteral("Helvetica-Bold"), 13.5);
    const Font b = FontTable::font(QStringLiteral("Helvetica-Bold"), 13.5);
    QVERIFY(a == b);
    // A different size must give a different font, or the equality above would mean nothing.
    QVERIFY(!(a == FontTable::font(QStringLiteral("Helvetica-Bold"), 14)));
}

// Each widget configuration names its own family and scale: twenty thousand of them must not
// grow the cache without end, and fonts still in use stay valid.
void TextTest::fontCacheStaysBounded()
{
    FontTable::clearCache();
    // Held as a value across the flood of requests below, to show that dropping cache entries does
    // not harm fonts already handed out.
    const Font kept = FontTable::font(QStringLiteral("Helvetica-Bold"), 13.5);
    // The names repeat after 200, but the size grows by 0.01 each time, from 10 to nearly 210, so
    // each request is new to the cache.
    for (int i = 0; i < 20000; ++i)
        FontTable::font(QStringLiteral("Family%1-Bold").arg(i % 200), 10 + i * 0.01);
    QVERIFY2(FontTable::cachedFontCount() <= FontTable::kMaximumCachedFonts,
             qPrintable(QString::number(FontTable::cachedFontCount())));
    QCOMPARE(kept.qfont().family(), QStringLiteral("Liberation Sans"));
    QVERIFY(kept.metrics().height() > 0);
    // Asking again after the flood must give the same bold face, whether its entry survived or is
    // made anew.
    QVERIFY(FontTable::font(QStringLiteral("Helvetica-Bold"), 13.5).isBold());
}

void TextTest::monospacedDigitsShareAdvance()
{
    const Font font = FontTable::monospacedDigitSystemFont(40, FontWeight::Bold);
    // In proportional digits a 1 is usually narrower than an 8, so a clock would jitter as it
    // counts. The colon is in both strings and cancels out.
    const double one = TextLine(QStringLiteral("11:11"), font, Qt::white).width();
    const double eight = TextLine(QStringLiteral("88:88"), font, Qt::white).width();
    QCOMPARE(one, eight);
}

void TextTest::measuring()
{
    const Font font = FontTable::font(QStringLiteral("Helvetica"), 20);
    const TextLine empty(QString(), font, Qt::white);
    QCOMPARE(empty.width(), 0.0);
    // CR and LF each become one space, so the text keeps its length: five characters in, five out.
    QCOMPARE(TextLine(QStringLiteral("a\nb\r\n"), font, Qt::white).text(), QStringLiteral("a b  "));
    const TextLine one(QStringLiteral("Hello"), font, Qt::white);
    const TextLine two(QStringLiteral("HelloHello"), font, Qt::white);
    QVERIFY(one.width() > 20);
    QVERIFY(qAbs(two.width() - 2 * one.width()) < 0.5);
    // The bounds are y-up from the baseline, so top() is the lower edge of the ink and bottom()
    // the upper one.
    const QRectF optical = one.opticalBounds();
    QVERIFY(optical.width() > 0 && optical.width() <= one.width() + 1);
    QVERIFY(optical.top() >= -1.5 && optical.top() <= 0.5); // no descenders: inked from the baseline up
    QVERIFY(optical.bottom() <= one.ascent() + 0.5);
}

void TextTest::truncation_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("width");
    QTest::addColumn<bool>("expectLine");
    QTest::addColumn<bool>("expectEllipsis");
    QTest::newRow("fits") << "Short" << 500.0 << true << false;
    QTest::newRow("too wide") << "A rather long line of text for a small card" << 120.0 << true << true;
    // So narrow that little or nothing may remain before the ellipsis; the check on the prefix
    // allows it to be empty for widths under 30.
    QTest::newRow("only the ellipsis fits") << "Wide" << 22.0 << true << true;
    QTest::newRow("not even the ellipsis") << "Wide" << 2.0 << false << false;
    // Four emoji of two UTF-16 units each, so a cut at an odd index would split a pair.
    QTest::newRow("emoji kept whole")
        << QString::fromUtf8("\xF0\x9F\x91\x8B\xF0\x9F\x91\x8B\xF0\x9F\x91\x8B\xF0\x9F\x91\x8B") << 50.0
        << true << true;
}

void TextTest::truncation()
{
    QFETCH(QString, text);
    QFETCH(double, width);
    QFETCH(bool, expectLine);
    QFETCH(bool, expectEllipsis);
    const TextLine line(text, FontTable::font(QStringLiteral("Helvetica"), 20), Qt::white);
    const auto truncated = line.truncated(width);
    // No value means that not even the ellipsis fits, and there is nothing further to compare.
    QCOMPARE(truncated.has_value(), expectLine);
    if (!truncated)
        return;
    QCOMPARE(truncated->text().endsWith(QChar(0x2026)), expectEllipsis);
    QVERIFY(truncated->width() <= width + 0.01);
    if (expectEllipsis) {
        // The ellipsis is the single character U+2026, so dropping one unit leaves the part kept,
        // which must be an unchanged start of the text.
        const QString prefix = truncated->text().chopped(1);
        QVERIFY(text.startsWith(prefix));
        QVERIFY(!prefix.isEmpty() || width < 30);
        // No broken surrogate pair at the cut.
        QVERIFY(prefix.isEmpty() || !prefix.back().isHighSurrogate());
    } else {
        QCOMPARE(truncated->text(), text);
    }
}

void TextTest::lineBreaks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("width");
    QTest::addColumn<QString>("firstLine");
    // The space at the break belongs to the first line, so the next line starts with a word.
    QTest::newRow("word boundary") << "alpha beta gamma" << 110.0 << "alpha beta ";
    // An empty first line marks a row whose exact break depends on glyph widths; the test then
    // only requires that the piece is shorter than the text and fits.
    QTest::newRow("long word breaks inside") << "abcdefghijklmnopqrstuvwxyz" << 60.0 << "";
    QTest::newRow("all fits") << "alpha" << 500.0 << "alpha";
    QTest::newRow("line feed") << "ab\ncd ef" << 500.0 << "ab\n";
    // The pair is consumed as a whole; stopping after the CR would leave the LF to make an extra
    // empty line.
    QTest::newRow("CR LF is one break") << "ab\r\ncd ef" << 500.0 << "ab\r\n";
    QTest::newRow("lone CR") << "ab\rcd" << 500.0 << "ab\r";
}

void TextTest::lineBreaks()
{
    QFETCH(QString, text);
    QFETCH(double, width);
    QFETCH(QString, firstLine);
    const Font font = FontTable::font(QStringLiteral("Helvetica"), 20);
    // The result is a number of UTF-16 units counted from the start index, here 0.
    const qsizetype count = suggestLineBreak(text, font, 0, width);
    // At least one unit has to be taken even if it is too wide, or a loop laying out line after
    // line would not advance.
    QVERIFY(count >= 1);
    if (!firstLine.isEmpty())
        QCOMPARE(text.left(count), firstLine);
    else
        QVERIFY(count < text.size() && TextLine(text.left(count), font, Qt::white).width() <= width + 0.5);
    // At the end of the text the count is 0, the one case in which no progress is right.
    QCOMPARE(suggestLineBreak(text, font, text.size(), width), qsizetype(0));
}

QTEST_MAIN(TextTest)
#include "tst_text.moc"
