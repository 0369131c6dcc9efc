#include "core/UserDefaults.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace platform;

class DefaultsTest : public QObject
{
    Q_OBJECT
private slots:
    void typesSurviveAReload()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs/com.kestrelon.app.conf"));
        const QDateTime when(QDate(2026, 12, 14), QTime(5, 8, 39), Qt::UTC);
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelonAutoShowHUD"), true);
            d.setValue(QStringLiteral("kestrelon.pip.size_percent"), 25);
            d.setValue(QStringLiteral("kestrelon.pip.x_fraction"), 0.25);
            d.setValue(QStringLiteral("kestrelon.background.mode"), QStringLiteral("blur"));
            d.setValue(QStringLiteral("blob"), QByteArray("\x00\x01\xff", 3));
            d.setValue(QStringLiteral("when"), when);
            d.setValue(QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
            d.sync();
        }
        UserDefaults d(path);
        QCOMPARE(d.object(QStringLiteral("kestrelonAutoShowHUD")).typeId(), int(QMetaType::Bool));
        QVERIFY(d.boolForKey(QStringLiteral("kestrelonAutoShowHUD")));
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 25);
        QCOMPARE(d.doubleForKey(QStringLiteral("kestrelon.pip.x_fraction")), 0.25);
        QCOMPARE(d.stringForKey(QStringLiteral("kestrelon.background.mode")),
                 std::optional(QStringLiteral("blur")));
        QCOMPARE(d.dataForKey(QStringLiteral("blob")), std::optional(QByteArray("\x00\x01\xff", 3)));
        QCOMPARE(d.object(QStringLiteral("when")).toDateTime(), when);
        QCOMPARE(d.arrayForKey(QStringLiteral("list"))->size(), 2);
    }

    void missingAndWrongKinds()
    {
        QTemporaryDir dir;
        UserDefaults d(dir.filePath(QStringLiteral("d.conf")));
        QVERIFY(!d.contains(QStringLiteral("absent")));
        QVERIFY(!d.boolForKey(QStringLiteral("absent")));
        QCOMPARE(d.integerForKey(QStringLiteral("absent")), 0);
        QVERIFY(!d.stringForKey(QStringLiteral("absent")));

        d.setValue(QStringLiteral("flag"), QStringLiteral("not a bool"));
        QVERIFY(d.contains(QStringLiteral("flag")));
        QVERIFY(!d.boolForKey(QStringLiteral("flag")));
        QVERIFY(!d.dataForKey(QStringLiteral("flag")));
        d.setValue(QStringLiteral("huge"), 1e300);
        QCOMPARE(d.integerForKey(QStringLiteral("huge")), 0); // no undefined conversion
        QVERIFY(!d.numberForKey(QStringLiteral("flag")));
        d.setValue(QStringLiteral("count"), 3.0);
        QCOMPARE(d.numberForKey(QStringLiteral("count")), std::optional(3.0));
        QCOMPARE(d.stringForKey(QStringLiteral("count")), std::optional(QStringLiteral("3")));
    }

    void registeredDefaultsAndRemove()
    {
        QTemporaryDir dir;
        UserDefaults d(dir.filePath(QStringLiteral("d.conf")));
        d.registerDefaults({{QStringLiteral("kestrelon.pip.size_percent"), 20}});
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 20);
        QVERIFY(!d.contains(QStringLiteral("kestrelon.pip.size_percent")));
        d.setValue(QStringLiteral("kestrelon.pip.size_percent"), 30);
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 30);
        d.remove(QStringLiteral("kestrelon.pip.size_percent"));
        QCOMPARE(d.integerForKey(QStringLiteral("kestrelon.pip.size_percent")), 20);
    }

    // Preferences hold window titles once a picker was used: private to the user, also after a
    // rewrite (the file is replaced on every save) and when an older file was readable by others.
    void fileIsPrivateToTheUser()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs/com.kestrelon.app.conf"));
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                            QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelon.pip.window_title"), QStringLiteral("Quarterly plan"));
            d.sync();
        }
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
        {
            UserDefaults d(path);
            d.setValue(QStringLiteral("kestrelon.pip.window_title"), QStringLiteral("Budget"));
            d.sync();
        }
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        QCOMPARE(UserDefaults(path).stringForKey(QStringLiteral("kestrelon.pip.window_title")),
                 std::optional(QStringLiteral("Budget")));
    }

    void corruptFileReadsAsEmpty()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("d.conf"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
        f.close();
        UserDefaults d(path);
        QVERIFY(d.allKeys().isEmpty());
        d.setValue(QStringLiteral("k"), 1);
        QCOMPARE(d.integerForKey(QStringLiteral("k")), 1);
        d.sync();
        // The damaged file was kept aside, not saved over.
        QFile kept(dir.filePath(QStringLiteral("d.unreadable.conf")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{ not json"));
        QCOMPARE(UserDefaults(path).integerForKey(QStringLiteral("k")), 1);
    }
};

QTEST_GUILESS_MAIN(DefaultsTest)
#include "tst_defaults.moc"
