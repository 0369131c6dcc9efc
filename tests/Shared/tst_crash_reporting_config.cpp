#include "CrashReportingConfig.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"

#include <QTest>

using namespace platform;

class CrashReportingConfigTest : public QObject
{
    Q_OBJECT
private:
    QStringList m_lines;

private slots:
    void init()
    {
        CrashReportingConfig::close();
        m_lines.clear();
        Logger::setTestSink([this](const LogEntry& e) {
            if (e.category == QLatin1String("CrashReportingConfig"))
                m_lines << e.message;
        });
    }
    void cleanup() { Logger::setTestSink({}); }

    void unconfiguredDSNSkipsTheReporter_data()
    {
        QTest::addColumn<QVariant>("dsn");
        QTest::newRow("missing") << QVariant();
        QTest::newRow("blanks") << QVariant(QStringLiteral(" \t "));
        QTest::newRow("unexpanded") << QVariant(QStringLiteral("$(CRASH_REPORTER_DSN)"));
        QTest::newRow("not a string") << QVariant(42);
    }

    void unconfiguredDSNSkipsTheReporter()
    {
        QFETCH(QVariant, dsn);
        QVariantMap info{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")}};
        if (dsn.isValid())
            info.insert(QStringLiteral("CrashReporterDSN"), dsn);
        BundleInfo::setMainForTesting(info);
        CrashReportingConfig::start(CrashReportingConfig::Target::extension);
        QVERIFY(!CrashReportingConfig::isStarted());
        QCOMPARE(m_lines.value(0), QStringLiteral("start: invoked target=kestrelon-extension isStarted=0"));
        QVERIFY(m_lines.value(1).startsWith(
            QStringLiteral("start: DSN not configured for target=kestrelon-extension")));
        m_lines.clear();
        CrashReportingConfig::close(); // not started: nothing, no log
        QVERIFY(m_lines.isEmpty());
    }

    void startsOnceAndClosesAgain()
    {
        BundleInfo::setMainForTesting(
            {{QStringLiteral("CrashReporterDSN"), QStringLiteral("  https://key@reports.invalid/1 ")},
             {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
             {QStringLiteral("CFBundleVersion"), QStringLiteral("231")}});
        QCOMPARE(CrashReportingConfig::configuredDSN(), QStringLiteral("https://key@reports.invalid/1"));
        CrashReportingConfig::start(CrashReportingConfig::Target::extension);
        CrashReportingConfig::start(CrashReportingConfig::Target::host);
        QVERIFY(CrashReportingConfig::isStarted());
        QCOMPARE(m_lines,
                 (QStringList{QStringLiteral("start: invoked target=kestrelon-extension isStarted=0"),
                              QStringLiteral(
                                  "started target=kestrelon-extension release=kestrelon@0.1.0+231 build=231"),
                              QStringLiteral("start: invoked target=kestrelon-host isStarted=1")}));
        CrashReportingConfig::close();
        QVERIFY(!CrashReportingConfig::isStarted());
        QCOMPARE(m_lines.last(), QStringLiteral("stopped"));
        CrashReportingConfig::start(CrashReportingConfig::Target::extension);
        QVERIFY(CrashReportingConfig::isStarted());
    }

    void releaseTagWithoutVersionKeys()
    {
        BundleInfo::setMainForTesting({});
        QCOMPARE(CrashReportingConfig::releaseTag(), QStringLiteral("kestrelon@0.0.0+0"));
        QCOMPARE(CrashReportingConfig::buildNumber(), QStringLiteral("0"));
    }
};

QTEST_GUILESS_MAIN(CrashReportingConfigTest)
#include "tst_crash_reporting_config.moc"
