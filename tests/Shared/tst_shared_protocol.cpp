/*
 * Pins shared names as literal text and checks when the path of the group container is given out.
 * The container tests point XDG_DATA_HOME at a fresh folder, then change what stands at the
 * expected path and ask again, so the lookup must not hold on to an earlier answer.
 */
#include "SharedProtocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

class SharedProtocolTest : public QObject
{
    Q_OBJECT
private slots:
    void namesDeriveFromTheGroup()
    {
        const QString group = QString::fromLatin1(kestrelonAppGroupID);
        QCOMPARE(group, QStringLiteral("QX4TMW7RZ2.com.kestrelon.app"));
        // The service names are the group id plus a suffix, so they change along with it.
        QCOMPARE(QString::fromLatin1(kestrelonPiPModeXPCServiceName), group + QStringLiteral(".pipmode"));
        QCOMPARE(QString::fromLatin1(kestrelonDeskModeXPCServiceName), group + QStringLiteral(".deskmode"));
        QCOMPARE(QString::fromLatin1(kestrelonSocketFileName), QStringLiteral("kestrelon-agent.sock"));
        QCOMPARE(QString::fromLatin1(kestrelonPiPModeSentinelFileName), QStringLiteral("pip-mode-enabled"));
        QCOMPARE(QString::fromLatin1(kestrelonDeskModeSentinelFileName), QStringLiteral("desk-mode-enabled"));
        QCOMPARE(QString::fromLatin1(kestrelonDeskModeLaunchAgentLabel), QStringLiteral("com.kestrelon.app.deskmode"));
    }

    // A container that does not exist yet still has a path; creating it is left to the caller.
    // Once there, a folder open only to its owner (0700) is accepted.
    void containerLocation()
    {
        QTemporaryDir dir;
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        const QString expected = dir.path() + QStringLiteral("/group-containers/QX4TMW7RZ2.com.kestrelon.app");
        // Not created here, and the same answer twice.
        QCOMPARE(kestrelonAppGroupContainerURL(), std::optional(expected));
        QCOMPARE(kestrelonAppGroupContainerURL(), std::optional(expected));
        QVERIFY(!QFileInfo::exists(expected));

        QVERIFY(QDir().mkpath(expected));
        ::chmod(QFile::encodeName(expected).constData(), 0700);
        QCOMPARE(kestrelonAppGroupContainerURL(), std::optional(expected));
    }

    void unusableContainerGivesNone()
    {
        QTemporaryDir dir;
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        const QString path = dir.path() + QStringLiteral("/group-containers/QX4TMW7RZ2.com.kestrelon.app");
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/group-containers")));

        // A symbolic link to somewhere else.
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/elsewhere")));
        // The target is an ordinary folder, so it is the link itself that gets refused.
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/elsewhere"), path));
        QVERIFY(!kestrelonAppGroupContainerURL());
        // Removes the link, not its target, and frees the path for the next case.
        QVERIFY(QFile::remove(path));

        // Writable by everyone.
        QVERIFY(QDir().mkpath(path));
        ::chmod(QFile::encodeName(path).constData(), 0777);
        // The mode was set with chmod because the one mkpath() gives depends on the umask.
        QVERIFY(!kestrelonAppGroupContainerURL());
        QVERIFY(QDir(path).removeRecursively());

        // A plain file in its place.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QVERIFY(!kestrelonAppGroupContainerURL());
    }
};

QTEST_GUILESS_MAIN(SharedProtocolTest)
#include "tst_shared_protocol.moc"
