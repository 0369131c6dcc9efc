// The real camera extension's device socket against other programs of the same user: floods of
// idle and trickling connections, and runtime folders of every length.
#include "ExtensionProcess.h"
#include "camera-device/CameraDeviceClient.h"
#include "camera-device/CameraExtensionProvider.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A runtime folder whose path is exactly length bytes, inside base.
QString runtimeFolderOfLength(const QString& base, int length)
{
    QString path = base + QStringLiteral("/r");
    while (path.size() < length)
        path += QLatin1Char('x');
    return path.left(length);
}

} // namespace

class DeviceSocketTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_base{QStringLiteral("/tmp/kds-XXXXXX")};

    // Starts the extension under a runtime folder and returns the device's socket path.
    static QString publish(ExtensionProcess& extension)
    {
        if (!extension.waitForDevice())
            return {};
        const auto devices = platform::CameraDeviceClient::devices({}, 2s);
        return devices.empty() ? QString() : devices.front().socketPath;
    }

private slots:
    void initTestCase() { QVERIFY(m_base.isValid()); }

    // Sixteen processes fill the table (idle, or one byte now and then so that no idle clock
    // runs out); a client of the application's kind is still served, promptly.
    void aClientIsServedWhateverOthersHold_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("idle") << QStringLiteral("idle");
        QTest::newRow("trickling") << QStringLiteral("trickle-frame");
    }
    void aClientIsServedWhateverOthersHold()
    {
        QFETCH(QString, mode);
        const QString runtime = m_base.filePath(QStringLiteral("flood-") + mode);
        QVERIFY(QDir().mkpath(runtime));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        ExtensionProcess extension(QStringLiteral("none"));
        const QString socket = publish(extension);
        QVERIFY2(!socket.isEmpty(), extension.log().constData());

        std::vector<std::unique_ptr<QProcess>> flood;
        for (int i = 0; i < 16; ++i) {
            auto peer = std::make_unique<QProcess>();
            peer->start(QStringLiteral(SOCKET_FLOOD), {socket, QStringLiteral("16"), mode});
            flood.push_back(std::move(peer));
        }
        for (auto& peer : flood)
            QVERIFY(peer->waitForReadyRead(10000) && peer->readAll().contains("ready"));
        QTest::qWait(300); // let them trickle past a few of their bytes

        for (int attempt = 0; attempt < 5; ++attempt) {
            QElapsedTimer served;
            served.start();
            QString error;
            auto client = platform::CameraDeviceClient::connect(socket, &error);
            QVERIFY2(client, qPrintable(error));
            client->setTimeout(2s);
            const auto info = client->describe(&error);
            QVERIFY2(info, qPrintable(QStringLiteral("attempt %1: %2").arg(attempt).arg(error)));
            QCOMPARE(info->name, QStringLiteral("kestrelon Virtual Camera"));
            QVERIFY2(served.elapsed() < 2000, qPrintable(QString::number(served.elapsed())));
            // A client that sits idle between its messages keeps its connection.
            QTest::qWait(200);
            QVERIFY2(client->properties({QStringLiteral("4cc_vstr_glob_0000")}, &error), qPrintable(error));
        }
        QVERIFY(extension.isRunning());
        for (auto& peer : flood) {
            peer->kill();
            peer->waitForFinished(2000);
        }
    }

    // The device socket fits under a runtime folder of up to 80 bytes.
    void aLongRuntimeFolderStillHasACamera()
    {
        const QString runtime = runtimeFolderOfLength(m_base.path(), 80);
        QCOMPARE(QFile::encodeName(runtime).size(), 80);
        QVERIFY(QDir().mkpath(runtime));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QCOMPARE(platform::CameraExtensionProvider::socketPathProblem(), QString());
        ExtensionProcess extension(QStringLiteral("none"));
        const QString socket = publish(extension);
        QVERIFY2(!socket.isEmpty(), extension.log().constData());
        QVERIFY(socket.startsWith(runtime));
    }

    // Past that, the reason is known to the application, not only to the extension's log.
    void aRuntimeFolderTooLongIsExplained()
    {
        const QString runtime = runtimeFolderOfLength(m_base.path(), 81);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString problem = platform::CameraExtensionProvider::socketPathProblem();
        QVERIFY(problem.contains(runtime));
        QVERIFY2(problem.contains(QStringLiteral("81 bytes long")), qPrintable(problem));
        QVERIFY2(problem.contains(QStringLiteral("at most 80 bytes")), qPrintable(problem));
    }
};

QTEST_GUILESS_MAIN(DeviceSocketTest)
#include "tst_device_socket.moc"
