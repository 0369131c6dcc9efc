// Text colours against the backgrounds the windows draw them on reach 4.5:1 (WCAG AA): the
// desktop windows' secondary text (Settings hints, Diagnostic headings and fixes) on light and
// dark palettes, and the floating panels' text on their translucent navy over the worst window
// behind them.
#include "AIEngineBadge.h"
#include "BrandPalette.h"
#include "LiveCaptionsStripPanel.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

namespace {

// Takes the colour by value, so the caller's own stays opaque. Alpha runs from 0, clear, to 1,
// opaque.
QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

// Sets the two roles for the active, inactive and disabled groups alike; the other roles keep the
// default palette's colours.
QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2B, 0x2B, 0x2B));
    palette.setColor(QPalette::WindowText, QColor(0xF2, 0xF2, 0xF2));
    return palette;
}

} // namespace

// The first test pins the contrast formula to known values, and the others rely on it. No window
// is shown: the pairs are built from the palette and the brand colours, with translucent
// backgrounds flattened before they are measured.
class TextContrastTest : public QObject
{
    Q_OBJECT

private slots:
    void ratioMatchesTheStandard_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("ratio");
        // The largest ratio there is: (1 + 0.05) / (0 + 0.05) = 21. The next row swaps the
        // colours, as the order must not matter.
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
        QTest::newRow("same colour") << QColor(0x88, 0x44, 0x22) << QColor(0x88, 0x44, 0x22) << 1.0;
        QTest::newRow("#777 on white, just short of AA")
            << QColor(0x77, 0x77, 0x77) << QColor(Qt::white) << 4.48;
        // The blend has to keep its fractions. Half of 255 is 127.5, which gives 3.98; rounded to
        // 128 it would give 3.95 and to 127 it would give 4.00, both outside the tolerance.
        QTest::newRow("half-transparent black on white is mid-grey")
            << withAlpha(Qt::black, 0.5) << QColor(Qt::white) << 3.98;
    }

    void ratioMatchesTheStandard()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        QFETCH(double, ratio);
        // The expected ratios are written to two decimals, so an exact comparison would fail on
        // rounding alone.
        QVERIFY2(qAbs(BrandPalette::contrastRatio(text, background) - ratio) < 0.02,
                 qPrintable(QString::number(BrandPalette::contrastRatio(text, background))));
    }

    void pairsTheWindowsUseAreReadable_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");

        // Desktop windows: secondary text is derived from the palette in use.
        const QPalette fusion = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
        // The last palette is that of the desktop the test runs on, so its row can differ between
        // machines.
        for (const auto& [name, palette] :
             {std::pair{"light (Fusion)", fusion}, std::pair{"dark", darkPalette()},
              std::pair{"application", QApplication::palette()}})
            QTest::newRow(qPrintable(QStringLiteral("secondary text, %1 palette").arg(QLatin1String(name))))
                << BrandPalette::secondaryText(palette) << palette.color(QPalette::Window);

        // Floating panels: navy, translucent, over a white or a black window.
        const QColor strip = withAlpha(BrandPalette::brandNavy(), LiveCaptionsStripPanel::backgroundAlpha);
        // Blending moves each channel towards the backdrop, so white and black bound what any
        // window behind can do to the strip.
        for (const auto& [name, backdrop] :
             {std::pair{"white", QColor(Qt::white)}, std::pair{"black", QColor(Qt::black)}}) {
            // Flattened first, because the text is read against the mix of strip and backdrop, not
            // against the strip's own colour.
            const QColor below = BrandPalette::over(strip, backdrop);
            QTest::newRow(qPrintable(QStringLiteral("captions at rest over %1").arg(QLatin1String(name))))
                << BrandPalette::panelSecondaryText() << below;
            QTest::newRow(qPrintable(QStringLiteral("captions over %1").arg(QLatin1String(name))))
                << BrandPalette::brandWhite() << below;
        }
        for (const auto& [name, background] :
             {std::pair{"navy", BrandPalette::brandNavy()}, std::pair{"card", BrandPalette::brandCard()}}) {
            const QString on = QStringLiteral(" on %1").arg(QLatin1String(name));
            QTest::newRow(qPrintable(QStringLiteral("grey text") + on))
                << BrandPalette::brandGray() << background;
            QTest::newRow(qPrintable(QStringLiteral("blue text") + on))
                << BrandPalette::brandBlue() << background;
            QTest::newRow(qPrintable(QStringLiteral("amber text") + on))
                << BrandPalette::brandAmber() << background;
            // A badge has a background of its own, laid over the panel's colour; its text is
            // measured against the two combined.
            QTest::newRow(qPrintable(QStringLiteral("badge, local") + on))
                << AIEngineBadgeColors::localText()
                << BrandPalette::over(AIEngineBadgeColors::localBg(), background);
            QTest::newRow(qPrintable(QStringLiteral("badge, cloud") + on))
                << AIEngineBadgeColors::cloudText()
                << BrandPalette::over(AIEngineBadgeColors::cloudBg(), background);
            QTest::newRow(qPrintable(QStringLiteral("badge, none") + on))
                << AIEngineBadgeColors::noneText()
                << BrandPalette::over(AIEngineBadgeColors::noneBg(), background);
        }
    }

    void pairsTheWindowsUseAreReadable()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        const double ratio = BrandPalette::contrastRatio(text, background);
        // Compares the unrounded ratio, while the message shows two decimals: with a minimum of
        // 4.5, a ratio of 4.496 fails yet prints as 4.50.
        QVERIFY2(ratio >= BrandPalette::minimumTextContrast,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(text.name(QColor::HexArgb), background.name())
                                .arg(ratio, 0, 'f', 2)));
    }

    // Secondary text stays dimmer than the window text, so it still reads as secondary.
    void secondaryTextIsDimmerThanWindowText()
    {
        // The upper bound to the minimum checked above. Dimmer means less contrast with the
        // window, so on a light palette it is the paler colour. For the dark palette the window
        // text stands at about 12.6:1, and the secondary text must stay strictly below that.
        for (const QPalette& palette :
             {QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette(), darkPalette()}) {
            const QColor window = palette.color(QPalette::Window);
            QVERIFY(BrandPalette::contrastRatio(BrandPalette::secondaryText(palette), window) <
                    BrandPalette::contrastRatio(palette.color(QPalette::WindowText), window));
        }
    }
};

// Creates the QApplication before the data functions run, which the styles and the application
// palette need.
QTEST_MAIN(TextContrastTest)
#include "tst_text_contrast.moc"
