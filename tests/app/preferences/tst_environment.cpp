#include "AppEnvironment.h"
#include "BrandPalette.h"
#include "core/BundleInfo.h"

#include <QColorSpace>
#include <QTest>

class EnvironmentTest : public QObject
{
    Q_OBJECT
private slots:
    void backendURL_data()
    {
        QTest::addColumn<QVariant>("configured");
        QTest::addColumn<QString>("expected"); // empty: the built-in default
        QTest::newRow("plain") << QVariant("https://api.example.test") << "https://api.example.test";
        QTest::newRow("blanks around")
            << QVariant("  \thttps://api.example.test \t ") << "https://api.example.test";
        QTest::newRow("no-break spaces")
            << QVariant(QStringLiteral("\u00a0https://api.example.test\u2003")) << "https://api.example.test";
        // A line break from a build setting would break every request built on the address.
        QTest::newRow("trailing newline")
            << QVariant("https://api.example.test\n") << "https://api.example.test";
        QTest::newRow("CRLF") << QVariant("https://api.example.test\r\n") << "https://api.example.test";
        QTest::newRow("unexpanded") << QVariant("$(KESTRELON_BACKEND_URL)") << "";
        QTest::newRow("blank only") << QVariant(" \t ") << "";
        QTest::newRow("empty") << QVariant("") << "";
        QTest::newRow("number") << QVariant(42) << "";
        QTest::newRow("missing") << QVariant() << "";
    }

    void backendURL()
    {
        QFETCH(QVariant, configured);
        QFETCH(QString, expected);
        QVariantMap info;
        if (configured.isValid())
            info.insert(QStringLiteral("KestrelonBackendURL"), configured);
        platform::BundleInfo::setMainForTesting(info);
        const QString url = AppEnvironment::backendURL();
        QCOMPARE(url, expected.isEmpty() ? AppEnvironment::defaultBackendURL : expected);
    }

    void defaultIsAnHTTPSBaseAddress()
    {
        QVERIFY(AppEnvironment::defaultBackendURL.startsWith(QLatin1String("https://")));
        QVERIFY(!AppEnvironment::defaultBackendURL.endsWith(u'/'));
    }

    void releasePhase_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("label"); // empty: no label
        QTest::newRow("0.1.0") << "0.1.0"
                               << "Private Beta";
        QTest::newRow("0.2.3") << "0.2.3"
                               << "Public Beta";
        QTest::newRow("0.9") << "0.9"
                             << "Release Candidate";
        QTest::newRow("0.5.1") << "0.5.1"
                               << "Beta";
        QTest::newRow("1.2.0") << "1.2.0"
                               << "";
        QTest::newRow("0") << "0"
                           << "";
        QTest::newRow("0.x.1") << "0.x.1"
                               << "Private Beta";
        QTest::newRow("0..2") << "0..2"
                              << "Public Beta";
        QTest::newRow("empty") << ""
                               << "";
    }

    void releasePhase()
    {
        QFETCH(QString, version);
        QFETCH(QString, label);
        QCOMPARE(AppEnvironment::releasePhase(version).value_or(QString()), label);
    }

    void brandColours_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("hex");
        QTest::newRow("navy") << BrandPalette::brandNavy() << "#0d1117";
        QTest::newRow("card") << BrandPalette::brandCard() << "#161b22";
        QTest::newRow("border") << BrandPalette::brandBorder() << "#21262d";
        QTest::newRow("muted") << BrandPalette::brandMuted() << "#2d333b";
        QTest::newRow("blue") << BrandPalette::brandBlue() << "#4f8ef7";
        QTest::newRow("cyan") << BrandPalette::brandCyan() << "#00c2ff";
        QTest::newRow("amber") << BrandPalette::brandAmber() << "#f5a623";
        QTest::newRow("green") << BrandPalette::brandGreen() << "#3fb950";
        QTest::newRow("white") << BrandPalette::brandWhite() << "#f0f6fc";
        QTest::newRow("gray") << BrandPalette::brandGray() << "#8b949e";
    }

    void brandColours()
    {
        QFETCH(QColor, color);
        QFETCH(QString, hex);
        QCOMPARE(color.name(), hex);
        QCOMPARE(color.alphaF(), 1.0f);
        QCOMPARE(color.spec(), QColor::Rgb);
    }

    void cyanComponents()
    {
        const QColor& cyan = BrandPalette::brandCyan();
        QCOMPARE(cyan.redF(), 0.0f);
        QCOMPARE(cyan.greenF(), 194.0f / 255.0f);
        QCOMPARE(cyan.blueF(), 1.0f);
        QCOMPARE(&BrandPalette::brandCyan(), &cyan); // one shared object
    }
};

QTEST_GUILESS_MAIN(EnvironmentTest)
#include "tst_environment.moc"
