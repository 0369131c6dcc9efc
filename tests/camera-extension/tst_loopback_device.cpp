// The real camera extension, started as the camera service is, with stand-in v4l2loopback devices
// (KESTRELON_V4L2_STANDIN_DIR) in place of the kernel module, which test machines cannot load: what
// a meeting application reading /dev/videoN would get, with no socket client streaming.
#include "ExtensionProcess.h"
#include "StandInLoopback.h"
#include "camera-device/CameraDeviceClient.h"
#include "media/SyntheticCamera.h"

#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <ctime>

using namespace platform;
using namespace std::chrono_literals;

namespace {

qint64 monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Frames written in the last `seconds`, once that long has passed.
int framesOver(StandInLoopback& folder, int node, double seconds)
{
    QTest::qWait(int(seconds * 1000));
    const qint64 since = monotonicNs() - qint64(seconds * 1e9);
    const QList<qint64> times = folder.frameTimes(node);
    return int(std::count_if(times.begin(), times.end(), [&](qint64 t) { return t >= since; }));
}

// Limited-range BT.601 of an 8-bit colour: Y, Cb, Cr.
std::array<double, 3> bt601(QRgb c)
{
    const double r = qRed(c), g = qGreen(c), b = qBlue(c);
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0,
            128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0};
}

} // namespace

class LoopbackDeviceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/kl-XXXXXX")};
    std::unique_ptr<StandInLoopback> m_folder;
    std::unique_ptr<ExtensionProcess> m_extension;

    void start(const QString& cameraSource)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("KESTRELON_V4L2_STANDIN_DIR"), m_folder->path());
        m_extension = std::make_unique<ExtensionProcess>(cameraSource, env);
        QVERIFY(m_extension->waitForDevice());
    }
    // The format, and the frame interval set right after it.
    bool waitForFormat(int node, int width)
    {
        for (int i = 0; i < 200; ++i) {
            if (m_folder->format(node).value(QStringLiteral("width")).toInt() == width &&
                !m_folder->interval(node).isEmpty())
                return true;
            QTest::qWait(25);
        }
        return false;
    }
    std::optional<QByteArray> nextFrame(int node)
    {
        m_folder->dropFrame(node);
        for (int i = 0; i < 200; ++i) {
            if (auto frame = m_folder->takeFrame(node))
                return frame;
            QTest::qWait(25);
        }
        return std::nullopt;
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path())); }

    void init() { m_folder = std::make_unique<StandInLoopback>(); }

    void cleanup()
    {
        if (QTest::currentTestFailed() && m_extension)
            qWarning("%s", m_extension->log().constData());
        m_extension.reset();
        m_folder.reset();
    }

    void feedsTheDeviceWithNoSocketClient()
    {
        m_folder->addNode(0, "kestrelon Virtual Camera");
        m_folder->setReaders(0, 1); // a meeting application reads /dev/video0
        start(QStringLiteral("none"));
        QVERIFY2(waitForFormat(0, 1280), qPrintable(m_extension->log()));
        const QJsonObject format = m_folder->format(0);
        QCOMPARE(format.value(QStringLiteral("pixelformat")).toString(), QStringLiteral("YUYV"));
        QCOMPARE(format.value(QStringLiteral("height")).toInt(), 720);
        QCOMPARE(format.value(QStringLiteral("sizeimage")).toInt(), 1280 * 720 * 2);
        QCOMPARE(m_folder->interval(0).value(QStringLiteral("numerator")).toInt(), 1);
        QCOMPARE(m_folder->interval(0).value(QStringLiteral("denominator")).toInt(), 30);
        // Paced at 30 fps; a loaded machine (or a sanitizer build) drops some, so the lower bound is
        // loose: still far above the one still picture a second sent while nobody reads.
        const int frames = framesOver(*m_folder, 0, 2);
        QVERIFY2(frames >= 12 && frames <= 70, qPrintable(QString::number(frames)));
        auto frame = nextFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), 1280 * 720 * 2);
        // Nobody streams from the camera's socket, and the camera runs for the reader.
        const auto devices = CameraDeviceClient::devices();
        QCOMPARE(devices.size(), std::size_t(1));
        QVERIFY(devices.front().running);
        QVERIFY(devices.front().loopback);
        QCOMPARE(devices.front().loopback->node, m_folder->nodePath(0));

        // The reader leaves: a still picture now and then, no longer thirty a second.
        m_folder->setReaders(0, 0);
        QTest::qWait(500);
        const int idle = framesOver(*m_folder, 0, 3);
        QVERIFY2(idle >= 1 && idle <= 5, qPrintable(QString::number(idle)));
        QVERIFY(!CameraDeviceClient::devices().front().running);
    }

    void colourBarsArriveAtTheirBt601Values()
    {
        m_folder->addNode(0, "kestrelon Virtual Camera");
        m_folder->setReaders(0, 1);
        start(QStringLiteral("bars"));
        QVERIFY(waitForFormat(0, 1280));
        const int width = 1280;
        const int row = 360;
        // The first frames may be the test pattern, until the camera's first frame.
        QString mismatch;
        for (int attempt = 0; attempt < 60; ++attempt) {
            const auto frame = nextFrame(0);
            QVERIFY(frame && frame->size() == width * 720 * 2);
            const auto* line = reinterpret_cast<const uchar*>(frame->constData()) + row * width * 2;
            mismatch.clear();
            for (int bar = 0; bar < 8 && mismatch.isEmpty(); ++bar) {
                const int x =
                    ((2 * bar + 1) * width / 16) & ~1; // the middle of the bar, a pair's first pixel
                const auto want = bt601(SyntheticCamera::kColourBars[bar]);
                const uchar* p = line + x * 2;
                const int got[4] = {p[0], p[1], p[2], p[3]};
                const double expected[4] = {want[0], want[1], want[0], want[2]};
                for (int i = 0; i < 4; ++i)
                    if (std::abs(got[i] - expected[i]) > 1.0)
                        mismatch = QStringLiteral("bar %1 byte %2: %3, want %4")
                                       .arg(bar)
                                       .arg(i)
                                       .arg(got[i])
                                       .arg(expected[i]);
            }
            if (mismatch.isEmpty())
                break;
        }
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void aSizeChangeKeepsFramesComing()
    {
        m_folder->addNode(0, "kestrelon Virtual Camera");
        m_folder->setReaders(0, 1);
        start(QStringLiteral("none"));
        QVERIFY(waitForFormat(0, 1280));

        // The application asks for 1080p while a reader holds 720p.
        QString error;
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"), &error);
        QVERIFY2(client, qPrintable(error));
        QVERIFY2(client->setProperty({QStringLiteral("vwcf")},
                                     QByteArray(R"({"widgets":[],"prefer_high_res":true})"), &error),
                 qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(m_extension->log().contains("reconfiguring"), 5000);
        QTest::qWait(300);
        const int frames = framesOver(*m_folder, 0, 2);
        QVERIFY2(frames >= 3, qPrintable(QString::number(frames))); // they keep coming (none before)
        QCOMPARE(m_folder->format(0).value(QStringLiteral("width")).toInt(), 1280);
        auto frame = nextFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), 1280 * 720 * 2);

        // Once nobody holds it, the device takes 1080p, and frames still come.
        m_folder->setReaders(0, 0);
        QVERIFY2(waitForFormat(0, 1920), qPrintable(m_extension->log()));
        QCOMPARE(m_folder->format(0).value(QStringLiteral("height")).toInt(), 1080);
        frame = nextFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), 1920 * 1080 * 2);
    }

    void aDeviceAnotherProgramWritesToIsLeftAlone()
    {
        m_folder->addNode(0, "kestrelon Virtual Camera");
        m_folder->set(0, "producer", "YUYV:640x480@30");
        m_folder->setReaders(0, 1);
        m_folder->addNode(1, "Dummy video device (0x0001)");
        m_folder->setReaders(1, 1);
        start(QStringLiteral("none"));
        QVERIFY2(waitForFormat(1, 1280), qPrintable(m_extension->log()));
        QVERIFY(nextFrame(1));
        QVERIFY(m_folder->format(0).isEmpty());
        QVERIFY(m_folder->frameTimes(0).isEmpty());
        QVERIFY(!m_folder->takeFrame(0));
    }
};

QTEST_MAIN(LoopbackDeviceTest)
#include "tst_loopback_device.moc"
