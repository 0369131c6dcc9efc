#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

// tests/env/session as a developer runs it: the command runs in a private home, which is gone
// afterwards unless --keep-home asks to keep it for a look.
class SessionTest : public QObject
{
    Q_OBJECT

    // Runs the session with a command that leaves a file in its home and prints the session's
    // folder; returns that folder.
    static QString run(const QStringList& options, int* status)
    {
        QProcess session;
        session.setProcessChannelMode(QProcess::SeparateChannels);
        session.start(QStringLiteral(SESSION_SCRIPT),
                      options + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                            QStringLiteral("touch \"$HOME/left-here\" && "
                                                           "printf %s \"$KESTRELON_SESSION_DIR\"")});
        if (!session.waitForFinished(150000)) {
            session.kill();
            session.waitForFinished();
        }
        *status = session.exitStatus() == QProcess::NormalExit ? session.exitCode() : -1;
        if (*status != 0)
            qWarning("%s", session.readAllStandardError().constData());
        return QString::fromLocal8Bit(session.readAllStandardOutput());
    }

private slots:
    void keepHomeKeepsTheSessionsFilesAndRunsTheCommand_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("--keep-home") << true;
        QTest::newRow("without") << false;
    }
    void keepHomeKeepsTheSessionsFilesAndRunsTheCommand()
    {
        QFETCH(bool, keep);
        int status = 0;
        const QString folder = run(keep ? QStringList{QStringLiteral("--keep-home")} : QStringList{}, &status);
        QCOMPARE(status, 0);
        QVERIFY2(QDir::isAbsolutePath(folder), qPrintable(folder));
        QCOMPARE(QFileInfo::exists(folder + QStringLiteral("/home/left-here")), keep);
        if (keep)
            QVERIFY(QDir(folder).removeRecursively());
    }
};

QTEST_GUILESS_MAIN(SessionTest)
#include "tst_session.moc"
