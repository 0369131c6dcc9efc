// The real model processes against other programs of the same user that fill their socket with
// idle or trickling connections: a client of the application is still served within 2 s.
#include "DialSocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <poll.h>
#include <vector>

class ModelProcessFloodTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime{QStringLiteral("/tmp/kmf-XXXXXX")};
    int m_row = 0;

    // The reply line to a ping sent on a fresh connection; empty when refused or not in time.
    static QByteArray ping(const QString& socket, int withinMs)
    {
        const int fd = dialUnixSocket(socket);
        if (fd < 0)
            return {};
        const QByteArray line = "{\"request_id\":\"p\",\"kind\":\"ping\"}\n";
        QByteArray reply;
        QElapsedTimer timer;
        timer.start();
        if (::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size()) {
            while (!reply.endsWith('\n') && timer.elapsed() < withinMs) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, int(withinMs - timer.elapsed())) <= 0)
                    break;
                char buffer[1024];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                reply.append(buffer, int(n));
            }
        }
        ::close(fd);
        return reply;
    }

private slots:
    void aClientIsServedWhateverOthersHold_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("mode");
        for (const char* program : {"kestrelon-ml", "kestrelon-ml-llama"}) {
            QTest::addRow("%s idle", program) << QString::fromLatin1(program) << QStringLiteral("idle");
            QTest::addRow("%s trickling", program) << QString::fromLatin1(program) << QStringLiteral("trickle-line");
        }
    }
    void aClientIsServedWhateverOthersHold()
    {
        QFETCH(QString, program);
        QFETCH(QString, mode);
        // A folder of its own: no socket file of an earlier row.
        const QString runtime = m_runtime.filePath(QString::number(++m_row));
        QVERIFY(QDir().mkpath(runtime));
        QProcess model;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("KESTRELON_ML_THREADS"), QStringLiteral("1"));
        model.setProcessEnvironment(env);
        model.setProcessChannelMode(QProcess::ForwardedChannels);
        model.start(QStringLiteral(STAGE_LIBEXEC "/") + program, {});
        QVERIFY(model.waitForStarted(10000));
        const QString socket = runtime + QStringLiteral("/kestrelon/") +
                               QString(program).remove(QStringLiteral("kestrelon-")) +
                               QStringLiteral(".sock");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 15000);
        QVERIFY(ping(socket, 5000).contains("\"ok\":true"));

        // Four processes, each with as many connections as one process may hold.
        std::vector<std::unique_ptr<QProcess>> flood;
        for (int i = 0; i < 4; ++i) {
            auto peer = std::make_unique<QProcess>();
            peer->start(QStringLiteral(SOCKET_FLOOD), {socket, QStringLiteral("16"), mode});
            flood.push_back(std::move(peer));
        }
        for (auto& peer : flood)
            QVERIFY(peer->waitForReadyRead(10000) && peer->readAll().contains("ready"));
        QTest::qWait(300);

        for (int attempt = 0; attempt < 5; ++attempt) {
            QElapsedTimer served;
            served.start();
            const QByteArray reply = ping(socket, 2000);
            QVERIFY2(reply.contains("\"ok\":true"),
                     qPrintable(QStringLiteral("attempt %1: \"%2\"").arg(attempt).arg(QString::fromUtf8(reply))));
            QVERIFY2(served.elapsed() < 2000, qPrintable(QString::number(served.elapsed())));
        }
        for (auto& peer : flood) {
            peer->kill();
            peer->waitForFinished(2000);
        }
        model.terminate();
        if (!model.waitForFinished(5000))
            model.kill();
    }
};

QTEST_GUILESS_MAIN(ModelProcessFloodTest)
#include "tst_model_process_flood.moc"
