// A consumer streaming from the real camera extension when the camera service restarts, or stops
// for good: it streams on from the new one, or says why its frames stopped.
#include "ExtensionProcess.h"
#include "camera-device/CameraDeviceClient.h"

#include <QTemporaryDir>
#include <QTest>

using namespace platform;
using namespace std::chrono_literals;

class ConsumerRestartTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/kr-XXXXXX")};

    static std::unique_ptr<ExtensionProcess> startExtension()
    {
        auto extension = std::make_unique<ExtensionProcess>(QStringLiteral("none"));
        return extension->waitForDevice() ? std::move(extension) : nullptr;
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path())); }

    void aConsumerStreamsOnAfterTheCameraServiceRestarts()
    {
        auto extension = startExtension();
        QVERIFY(extension);
        QString error;
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"), &error);
        QVERIFY2(client, qPrintable(error));
        QVERIFY(client->setStreamProperties({{kStreamActiveFormatIndex, 1.0}}, &error));
        QVERIFY2(client->startStream(&error), qPrintable(error));
        QVERIFY(client->nextFrame(5s));

        extension.reset(); // the supervisor would start it again
        while (client->nextFrame(0ms)) {
        } // frames that came before
        extension = startExtension();
        QVERIFY(extension);
        std::optional<CameraDeviceClient::Frame> frame;
        for (int i = 0; i < 50 && !frame; ++i)
            frame = client->nextFrame(200ms);
        QVERIFY2(frame, qPrintable(client->streamProblem()));
        QCOMPARE(client->reconnections(), 1);
        QVERIFY(client->isConnected());
        // The format chosen before the restart holds on the new camera service.
        QTRY_COMPARE_WITH_TIMEOUT(client->nextFrame(1s).value_or(CameraDeviceClient::Frame{}).image.size(),
                                  QSize(1920, 1080), 5000);
        QVERIFY(client->streamProblem().isEmpty());
    }

    void theSnapshotToolSaysWhyFramesStopped()
    {
        auto extension = startExtension();
        QVERIFY(extension);
        QProcess snapshot;
        snapshot.start(QStringLiteral(KESTRELON_TOOLS_DIR "/kestrelon-camera-snapshot"), {"--rate", "4"});
        QVERIFY(snapshot.waitForStarted());
        // Streaming: the camera runs for it and its first frame came.
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += snapshot.readAllStandardOutput()).contains("\nstreaming:"), 30000);
        QVERIFY(!CameraDeviceClient::devices().empty() && CameraDeviceClient::devices().front().running);
        extension.reset(); // and no camera service comes back
        QVERIFY(snapshot.waitForFinished(20000));
        const QByteArray why = snapshot.readAllStandardError();
        QCOMPARE(snapshot.exitCode(), 1);
        QVERIFY2(why.contains("frames stopped") && why.contains("the camera service stopped"), why.constData());
    }
};

QTEST_GUILESS_MAIN(ConsumerRestartTest)
#include "tst_consumer_restart.moc"
