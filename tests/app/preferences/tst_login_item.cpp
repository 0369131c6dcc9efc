#include "../shell/PrivateHome.h"
#include "LoginItemPreference.h"
#include "core/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

class LoginItemTest : public QObject
{
    Q_OBJECT
private:
    PrivateHome m_home;
    QStringList m_lines;

private slots:
    void initTestCase()
    {
        platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            if (e.category == QLatin1String("LoginItem"))
                m_lines << e.message;
        });
    }

    void init()
    {
        PrivateHome::clearDefaults();
        m_lines.clear();
        QFile::remove(LoginItemPreference::autostartEntryPath());
    }

    void firstLaunchEnablesOnceAndDisableSticks()
    {
        QVERIFY(!LoginItemPreference::isEnabled());
        LoginItemPreference::firstLaunchAutoEnable();
        QVERIFY(LoginItemPreference::isEnabled());
        QCOMPARE(m_lines, (QStringList{QStringLiteral("First launch — defaulting login item to enabled"),
                                       QStringLiteral("Login item registered")}));
        QFile entry(LoginItemPreference::autostartEntryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray text = entry.readAll();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("/bin/kestrelon\"\n"));

        LoginItemPreference::disable();
        QVERIFY(!LoginItemPreference::isEnabled());
        LoginItemPreference::firstLaunchAutoEnable();
        QVERIFY(!LoginItemPreference::isEnabled());
    }

    void failedFirstRegistrationIsRetriedAtTheNextLaunch()
    {
        // A plain file where the autostart folder should be makes registration fail.
        const QString folder = QFileInfo(LoginItemPreference::autostartEntryPath()).absolutePath();
        QDir(folder).removeRecursively();
        QDir().mkpath(QFileInfo(folder).absolutePath());
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        LoginItemPreference::firstLaunchAutoEnable();
        QVERIFY(!LoginItemPreference::isEnabled());
        QCOMPARE(m_lines.size(), 2);
        QVERIFY(m_lines.at(1).startsWith(QStringLiteral("Login item register failed: ")));

        QVERIFY(QFile::remove(folder));
        m_lines.clear();
        LoginItemPreference::firstLaunchAutoEnable();
        QVERIFY(LoginItemPreference::isEnabled());
        QCOMPARE(m_lines.last(), QStringLiteral("Login item registered"));
    }

    void entryHiddenByTheDesktopCountsAsDisabled()
    {
        LoginItemPreference::enable();
        QFile entry(LoginItemPreference::autostartEntryPath());
        QVERIFY(entry.open(QIODevice::Append));
        entry.write("Hidden=true\n");
        entry.close();
        QVERIFY(!LoginItemPreference::isEnabled());
    }
};

QTEST_GUILESS_MAIN(LoginItemTest)
#include "tst_login_item.moc"
