// The real model processes against other programs of the same user that fill their socket with
// idle, trickling or endless connections: a client of the application is still served within 2 s,
// and lines that never end are held in bounded memory that is given back.
#include "DialSocket.h"
#include "FloodPrograms.h"
#include "ProcessStatus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstring>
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

    // A model process in a folder of its own (no socket file of an earlier row); returns its socket.
    QString startModel(QProcess& model, const QString& program)
    {
        const QString runtime = m_runtime.filePath(QString::number(++m_row));
        QDir().mkpath(runtime);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("KESTRELON_ML_THREADS"), QStringLiteral("1"));
        model.setProcessEnvironment(env);
        model.setProcessChannelMode(QProcess::ForwardedChannels);
        model.start(QStringLiteral(STAGE_LIBEXEC "/") + program, {});
        return runtime + QStringLiteral("/kestrelon/") +
               QString(program).remove(QStringLiteral("kestrelon-")) + QStringLiteral(".sock");
    }

private slots:
    void aClientIsServedWhateverOthersHold_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("mode");
        for (const char* program : {"kestrelon-ml", "kestrelon-ml-llama"}) {
            QTest::addRow("%s idle", program) << QString::fromLatin1(program) << QStringLiteral("idle");
            QTest::addRow("%s trickling", program)
                << QString::fromLatin1(program) << QStringLiteral("trickle-line");
        }
    }
    void aClientIsServedWhateverOthersHold()
    {
        QFETCH(QString, program);
        QFETCH(QString, mode);
        QProcess model;
        const QString socket = startModel(model, program);
        QVERIFY(model.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 15000);
        QVERIFY(ping(socket, 5000).contains("\"ok\":true"));

        // Four programs, each with as many connections as one program may hold.
        std::vector<std::unique_ptr<QProcess>> flood;
        const QStringList programs =
            floodPrograms(QStringLiteral(SOCKET_FLOOD), m_runtime.filePath(QStringLiteral("bin")), 4);
        QVERIFY(!programs.isEmpty());
        for (const QString& program : programs) {
            auto peer = std::make_unique<QProcess>();
            peer->start(program, {socket, QStringLiteral("16"), mode});
            flood.push_back(std::move(peer));
        }
        for (auto& peer : flood)
            QVERIFY(peer->waitForReadyRead(10000) && peer->readAll().contains("ready"));
        QTest::qWait(300);

        for (int attempt = 0; attempt < 5; ++attempt) {
            QElapsedTimer served;
            served.start();
            const QByteArray reply = ping(socket, 2000);
            QVERIFY2(
                reply.contains("\"ok\":true"),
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

    // Four programs, each holding as many connections as one may, send request lines that never
    // end as fast as the process reads them. The lines it buffers stay within its bound, and what
    // they took is given back once the connections close.
    void endlessLinesAreHeldInBoundedMemory()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("AddressSanitizer's allocator keeps what is freed in quarantine and adds its own memory");
#endif
        QProcess model;
        const QString socket = startModel(model, QStringLiteral("kestrelon-ml"));
        QVERIFY(model.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 15000);
        QVERIFY(ping(socket, 5000).contains("\"ok\":true"));
        const qint64 pid = model.processId();
        const qint64 idleKiB = processStatusKiB(pid, "VmRSS");
        QVERIFY(idleKiB > 0);
        // Every connection's allowance and the shared pool, with room for the threads that read them.
        constexpr qint64 boundKiB = 128 * 1024;

        std::vector<std::unique_ptr<QProcess>> flood;
        const QStringList programs =
            floodPrograms(QStringLiteral(SOCKET_FLOOD), m_runtime.filePath(QStringLiteral("bin")), 4);
        QVERIFY(!programs.isEmpty());
        for (const QString& program : programs) {
            auto peer = std::make_unique<QProcess>();
            peer->start(program, {socket, QStringLiteral("16"), QStringLiteral("flood-line")});
            flood.push_back(std::move(peer));
        }
        for (auto& peer : flood)
            QVERIFY(peer->waitForReadyRead(10000) && peer->readAll().contains("ready"));
        const auto stopFlood = [&] {
            for (auto& peer : flood) {
                peer->kill();
                peer->waitForFinished(2000);
            }
        };
        // Long enough for the unbounded buffers of before to reach gigabytes; stopped as soon as
        // the bound is passed, so a failure does not take the machine's memory.
        QElapsedTimer flooding;
        flooding.start();
        qint64 peakKiB = 0;
        while (flooding.elapsed() < 4000 && peakKiB - idleKiB <= boundKiB) {
            QTest::qWait(50);
            peakKiB = std::max(peakKiB, processStatusKiB(pid, "VmHWM"));
        }
        stopFlood();
        QVERIFY2(peakKiB - idleKiB <= boundKiB, qPrintable(QStringLiteral("%1 MiB over the idle %2 MiB")
                                                               .arg((peakKiB - idleKiB) / 1024)
                                                               .arg(idleKiB / 1024)));

        QTRY_VERIFY2_WITH_TIMEOUT(
            processStatusKiB(pid, "VmRSS") - idleKiB < 32 * 1024,
            qPrintable(QStringLiteral("%1 MiB stay").arg((processStatusKiB(pid, "VmRSS") - idleKiB) / 1024)),
            10000);
        QVERIFY(ping(socket, 5000).contains("\"ok\":true"));
        model.terminate();
        if (!model.waitForFinished(5000))
            model.kill();
    }
};

QTEST_GUILESS_MAIN(ModelProcessFloodTest)
#include "tst_model_process_flood.moc"
