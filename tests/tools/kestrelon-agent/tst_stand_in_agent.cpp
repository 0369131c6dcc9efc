#include "SharedProtocol.h"
#include "WidgetModels.h"
#include "core/Paths.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Plays the application's side of the agent socket against the stand-in agent.
class StandInAgentTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;
    QString m_socketPath;

    void startAgent(QProcess& agent, const QMap<QString, QString>& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path());
        env.insert(QStringLiteral("BACKEND_URL"), QStringLiteral("https://backend.test"));
        for (auto it = extra.begin(); it != extra.end(); ++it)
            env.insert(it.key(), it.value());
        agent.setProcessEnvironment(env);
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.start(QStringLiteral(STAND_IN_AGENT), {});
        QVERIFY(agent.waitForStarted());
    }
    // Bytes of the next connection, once at least `atLeast` bytes arrived.
    static QByteArray receive(QLocalServer& server, int atLeast, QLocalSocket** keep = nullptr)
    {
        if (!server.hasPendingConnections() && !server.waitForNewConnection(10000))
            return {};
        QLocalSocket* peer = server.nextPendingConnection();
        QByteArray bytes;
        for (int i = 0; i < 100 && bytes.size() < atLeast; ++i) {
            peer->waitForReadyRead(100);
            bytes += peer->readAll();
        }
        if (keep)
            *keep = peer;
        return bytes;
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
        const auto container = kestrelonAppGroupContainerURL();
        QVERIFY(container);
        QVERIFY(platform::paths::ensurePrivateDirectory(*container));
        m_socketPath = *container + QLatin1Char('/') + QString::fromLatin1(kestrelonSocketFileName);
    }

    void sendsTheSampleAndSendsItAgainAfterReconnecting()
    {
        QProcess agent;
        startAgent(agent, {{QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"), QStringLiteral("600000")}});
        QTest::qWait(300); // the agent is already retrying when the application starts listening

        QLocalServer server;
        QVERIFY(server.listen(m_socketPath));
        QLocalSocket* first = nullptr;
        const QByteArray line = receive(server, 1, &first);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        QString error;
        const auto file = WidgetJSON::decodeWidgetConfigFile(line.trimmed(), &error);
        QVERIFY2(file, qPrintable(error));
        QSet<QString> publicKinds, privateKinds;
        bool someDisabled = false;
        for (const WidgetInfo& w : file->widgets) {
            (w.isPrivate() ? privateKinds : publicKinds).insert(w.kind);
            someDisabled |= !w.enabled;
        }
        QVERIFY(publicKinds.size() >= 5);
        QVERIFY(privateKinds.size() >= 3);
        QVERIFY(publicKinds.contains(QStringLiteral("name_card")) &&
                publicKinds.contains(QStringLiteral("qr_code")));
        QVERIFY(someDisabled);

        // The application restarts: the agent reconnects and sends the same configuration.
        first->abort();
        server.close();
        QLocalServer again;
        QVERIFY(again.listen(m_socketPath));
        QCOMPARE(receive(again, line.size()), line);
        agent.kill();
        agent.waitForFinished();
    }

    void sendsAGivenFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("one document, compacted")
            << QByteArray("{\n  \"widgets\": [ ]\n}\n") << QByteArray("{\"widgets\":[]}\n");
        QTest::newRow("anything else, verbatim") << QByteArray("not json\n{\"widgets\":[]}\n{\"half")
                                                 << QByteArray("not json\n{\"widgets\":[]}\n{\"half");
    }
    void sendsAGivenFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, sent);
        const QString path = m_home.filePath(QStringLiteral("config.jsonl"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();

        QLocalServer server;
        QVERIFY(server.listen(m_socketPath));
        QProcess agent;
        startAgent(agent, {{QStringLiteral("KESTRELON_AGENT_CONFIG"), path}});
        QCOMPARE(receive(server, sent.size()), sent);
        agent.kill();
        agent.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(StandInAgentTest)
#include "tst_stand_in_agent.moc"
