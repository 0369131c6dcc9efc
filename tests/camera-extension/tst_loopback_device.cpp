// The real camera extension, started as the camera service is, with stand-in v4l2loopback devices
// (KESTRELON_V4L2_STANDIN_DIR) in place of the kernel module, which test machines cannot load. The
// stand-in follows the rules of the module's 0.12 (Debian 12), 0.13 and 0.15 releases; this
// process, or a peer process, plays the meeting application that reads /dev/videoN, or another
// program that holds or writes it, with no socket client streaming. Frame rates are compared with
// what the same run delivers to a reader before the change: a loaded machine delivers fewer than
// thirty a second (bench/camera-extension-cpu has the figures).
#include "ExtensionProcess.h"
#include "StandInLoopback.h"
#include "camera-device/CameraDeviceClient.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <csignal>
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

// Limited-range BT.601 of an 8-bit colour: Y, Cb, Cr.
std::array<double, 3> bt601(QRgb c)
{
    const double r = qRed(c), g = qGreen(c), b = qBlue(c);
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0,
            128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0};
}

int streamRequest(V4l2Device& device, unsigned long request, int type)
{
    return device.ioctl(request, &type);
}

// Both release lines that keep a reader's capture, each with a clean stop and a crash.
void addStops()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("killed");
    QTest::newRow("0.12, stopped") << QByteArray("0.12.7") << false;
    QTest::newRow("0.12, killed") << QByteArray("0.12.7") << true;
    QTest::newRow("0.13, stopped") << QByteArray("0.13.2") << false;
    QTest::newRow("0.13, killed") << QByteArray("0.13.2") << true;
}

void addReleases()
{
    QTest::addColumn<QByteArray>("version");
    QTest::newRow("0.12") << QByteArray("0.12.7");
    QTest::newRow("0.13") << QByteArray("0.13.2");
    QTest::newRow("0.15") << QByteArray("0.15.4");
}

// The first sample of a YUYV frame that lies more than 1 from the BT.601 values of a 32BGRA
// picture of the same size (the chroma of each pixel pair against the pair's average), or empty.
QString firstMismatch(const QByteArray& yuyv, const QImage& bgra)
{
    const int width = bgra.width();
    if (yuyv.size() != qsizetype(width) * 2 * bgra.height())
        return QStringLiteral("%1 bytes for %2x%3").arg(yuyv.size()).arg(width).arg(bgra.height());
    for (int y = 0; y < bgra.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(bgra.constScanLine(y));
        const auto* out = reinterpret_cast<const uchar*>(yuyv.constData()) + qsizetype(y) * width * 2;
        for (int x = 0; x < width; x += 2) {
            const auto a = bt601(line[x]);
            const auto b = bt601(line[x + 1]);
            const double expected[4] = {a[0], (a[1] + b[1]) / 2, b[0], (a[2] + b[2]) / 2};
            for (int i = 0; i < 4; ++i)
                if (std::abs(out[x * 2 + i] - expected[i]) > 1.0)
                    return QStringLiteral("pixel %1,%2 byte %3: %4, want %5")
                        .arg(x)
                        .arg(y)
                        .arg(i)
                        .arg(out[x * 2 + i])
                        .arg(expected[i]);
        }
    }
    return {};
}

} // namespace

class LoopbackDeviceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/kl-XXXXXX")};
    std::unique_ptr<StandInLoopback> m_folder;
    std::unique_ptr<ExtensionProcess> m_extension;

    void start(const QString& cameraSource = QStringLiteral("none"))
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("KESTRELON_V4L2_STANDIN_DIR"), m_folder->path());
        m_extension = std::make_unique<ExtensionProcess>(cameraSource, env);
        QVERIFY(m_extension->waitForDevice());
    }
    // A device labelled for us on a release, and the extension writing its first frames to it.
    void startOnOurDevice(const QByteArray& version)
    {
        m_folder = std::make_unique<StandInLoopback>(version);
        m_folder->addNode(0, "kestrelon Virtual Camera");
        start();
        QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
    }
    qint64 extensionPid() const { return m_extension->process().processId(); }
    // The extension has set the format and written its first frame.
    bool waitForFrames(int node, int width)
    {
        for (int i = 0; i < 200; ++i) {
            if (m_folder->format(node).value(QStringLiteral("width")).toInt() == width &&
                !m_folder->frameTimes(node, extensionPid()).isEmpty())
                return true;
            QTest::qWait(25);
        }
        return false;
    }
    // The extension's frames in the last `seconds`, once that long has passed.
    int framesOver(int node, double seconds)
    {
        QTest::qWait(int(seconds * 1000));
        const qint64 since = monotonicNs() - qint64(seconds * 1e9);
        const QList<qint64> times = m_folder->frameTimes(node, extensionPid());
        return int(std::count_if(times.begin(), times.end(), [&](qint64 t) { return t >= since; }));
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
    // A meeting application that streams from the device.
    std::unique_ptr<V4l2Device> openReader(int node, bool unseen = false)
    {
        const V4l2StandIn devices = m_folder->devices();
        auto device =
            unseen ? devices.openUnseen(m_folder->nodePath(node)) : devices.open(m_folder->nodePath(node));
        if (device && StandInLoopback::startReading(*device) != 0)
            return nullptr;
        return device;
    }
    // The application asks for 1080p, as its preference does.
    void askFor1080p()
    {
        QString error;
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"), &error);
        QVERIFY2(client, qPrintable(error));
        QVERIFY2(client->setProperty({QStringLiteral("vwcf")},
                                     QByteArray(R"({"widgets":[],"prefer_high_res":true})"), &error),
                 qPrintable(error));
    }
    // The extension's frames a second over the next three seconds.
    double rate(int node) { return framesOver(node, 3) / 3.0; }
    // What the device announces, as a program asking it now (v4l2-ctl -D) is told.
    StandInLoopback::Announced announced(int node)
    {
        auto probe = m_folder->devices().open(m_folder->nodePath(node));
        v4l2_capability cap{};
        if (!probe || probe->ioctl(VIDIOC_QUERYCAP, &cap) != 0)
            return {};
        return {bool(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE),
                bool(cap.device_caps & V4L2_CAP_VIDEO_OUTPUT)};
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path())); }

    void cleanup()
    {
        if (QTest::currentTestFailed() && m_extension)
            qWarning("%s", m_extension->log().constData());
        m_extension.reset();
        m_folder.reset();
    }

    void feedsTheDeviceWithNoSocketClient_data() { addReleases(); }

    void feedsTheDeviceWithNoSocketClient()
    {
        QFETCH(QByteArray, version);
        m_folder = std::make_unique<StandInLoopback>(version);
        m_folder->addNode(0, "kestrelon Virtual Camera");
        start();
        QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
        const QJsonObject format = m_folder->format(0);
        QCOMPARE(format.value(QStringLiteral("pixelformat")).toString(), QStringLiteral("YUYV"));
        QCOMPARE(format.value(QStringLiteral("height")).toInt(), 720);
        QCOMPARE(format.value(QStringLiteral("bytesperline")).toInt(), 1280 * 2);
        QCOMPARE(m_folder->interval(0).value(QStringLiteral("numerator")).toInt(), 1);
        QCOMPARE(m_folder->interval(0).value(QStringLiteral("denominator")).toInt(), 30);
        // Nobody reads: a still picture a second.
        const int idle = framesOver(0, 3);
        QVERIFY2(idle >= 1 && idle <= 5, qPrintable(QString::number(idle)));

        // A meeting application streams from /dev/video0: thirty a second. Paced at 30 fps; a loaded
        // machine (or a sanitizer build) drops some, so the lower bound is loose, still far above one.
        auto meeting = openReader(0);
        QVERIFY(meeting);
        QTest::qWait(1000);
        const int frames = framesOver(0, 3);
        QVERIFY2(frames >= 10 && frames <= 100, qPrintable(QString::number(frames)));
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
        meeting.reset();
        QTest::qWait(500);
        const int after = framesOver(0, 3);
        QVERIFY2(after >= 1 && after <= 5, qPrintable(QString::number(after)));
        QVERIFY(!CameraDeviceClient::devices().front().running);
    }

    void aReaderNoLookCanSeeGetsThirtyFramesASecond_data() { addReleases(); }

    void aReaderNoLookCanSeeGetsThirtyFramesASecond()
    {
        // A sandboxed or non-dumpable browser: its open files cannot be read by other processes.
        QFETCH(QByteArray, version);
        m_folder = std::make_unique<StandInLoopback>(version);
        m_folder->addNode(0, "kestrelon Virtual Camera");
        start();
        QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
        auto meeting = openReader(0, /*unseen*/ true);
        QVERIFY(meeting);
        // Within about a second of starting to read: far more than the still picture a second (the
        // bound is loose for loaded machines and sanitizer builds).
        QTest::qWait(1000);
        const int frames = framesOver(0, 3);
        QVERIFY2(frames >= 10, qPrintable(QString::number(frames)));
    }

    void aSizeChangeWhileAnotherProgramHoldsTheDevice_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("killed");
        QTest::newRow("0.12") << QByteArray("0.12.7") << false;
        QTest::newRow("0.13") << QByteArray("0.13.2") << false;
        QTest::newRow("0.15") << QByteArray("0.15.4") << false;
        // 0.13 still counts the writer that died while another program held the node.
        QTest::newRow("0.13, the camera service killed and started again") << QByteArray("0.13.2") << true;
    }

    void aSizeChangeWhileAnotherProgramHoldsTheDevice()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, killed);
        m_folder = std::make_unique<StandInLoopback>(version);
        m_folder->addNode(0, "kestrelon Virtual Camera");
        start();
        QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
        // A browser that listed the cameras, or a meeting application's settings page, keeps the
        // node open without streaming.
        auto holder = m_folder->devices().open(m_folder->nodePath(0));
        QVERIFY(holder);
        QTest::qWait(1000);
        if (killed) {
            ::kill(pid_t(extensionPid()), SIGKILL);
            QVERIFY(m_extension->process().waitForFinished(5000));
            m_extension.reset();
            start();
            QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
        }

        askFor1080p();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(m_extension->log().contains("reconfiguring"), 5000);
        QTest::qWait(500);
        // Frames keep coming: 0.12 holds the format while the node is open anywhere, and gets the
        // picture scaled; 0.13 lets go of it when the output stops for the new format.
        const int frames = framesOver(0, 3);
        QVERIFY2(frames >= 2, qPrintable(QString::number(frames)));
        // 0.15 lets go of it when our descriptor, whose buffers held it, is opened anew.
        const int width = version.startsWith("0.12") ? 1280 : 1920;
        const int height = version.startsWith("0.12") ? 720 : 1080;
        QCOMPARE(m_folder->format(0).value(QStringLiteral("width")).toInt(), width);
        const auto frame = nextFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), width * height * 2);
        // Still ours alone: browsers list a device that announces capture and not output.
        const auto now = announced(0);
        QVERIFY(now.capture);
        QVERIFY(!now.output);
    }

    void anotherProducersDeviceIsLeftAlone_data() { addReleases(); }

    void anotherProducersDeviceIsLeftAlone()
    {
        QFETCH(QByteArray, version);
        m_folder = std::make_unique<StandInLoopback>(version);
        m_folder->addNode(0, "kestrelon Virtual Camera");
        m_folder->addNode(1, "Dummy video device (0x0001)");
        // Another program writes our very format to the device labelled for us.
        auto other = m_folder->devices().open(m_folder->nodePath(0));
        QVERIFY(other);
        QCOMPARE(StandInLoopback::setYuyv(*other, V4L2_BUF_TYPE_VIDEO_OUTPUT, {1280, 720}), 0);
        // 0.15 refuses this before its buffers and starts the stream in write().
        streamRequest(*other, VIDIOC_STREAMON, V4L2_BUF_TYPE_VIDEO_OUTPUT);
        const QByteArray picture(1280 * 720 * 2, '\x80');
        QCOMPARE(other->write(picture.constData(), std::size_t(picture.size())), long(picture.size()));
        QVERIFY(!announced(0).output);

        start();
        QVERIFY2(waitForFrames(1, 1280), qPrintable(m_extension->log()));
        QTest::qWait(1500);
        QVERIFY(m_folder->frameTimes(0, extensionPid()).isEmpty());
        QCOMPARE(m_folder->frameTimes(0).size(), 1);
    }

    void theCameraServiceFindsTheDeviceAfterARestart_data()
    {
        addStops();
        QTest::newRow("0.15, stopped") << QByteArray("0.15.4") << false;
    }

    void theCameraServiceFindsTheDeviceAfterARestart()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, killed);
        startOnOurDevice(version);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(announced(0).capture);

        // The Diagnostic window's restart, the supervisor after a crash, an update, ./run again.
        if (killed) {
            ::kill(pid_t(extensionPid()), SIGKILL);
            QVERIFY(m_extension->process().waitForFinished(5000));
        }
        m_extension.reset();
        const auto left = announced(0);
        QVERIFY2(left.output && !left.capture, "the device is not given back for the next writer");

        start();
        QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
        const auto now = announced(0);
        QVERIFY(now.capture);
        QVERIFY(!now.output);
    }

    void readersComingAndGoing_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("two readers start together, one leaves") << QStringLiteral("readers");
        QTest::newRow("two holders leave together") << QStringLiteral("holders");
        QTest::newRow("two sandboxed readers, a crash restart, one leaves") << QStringLiteral("restart");
        QTest::newRow("a size change reopens our descriptor, nobody else") << QStringLiteral("resize");
        QTest::newRow("a browser starts again and again, never refused") << QStringLiteral("starts");
    }

    void readersComingAndGoing()
    {
        // 0.12, as Debian 12 ships it: no readers event, so who holds the node decides.
        QFETCH(QString, scenario);
        startOnOurDevice("0.12.7");
        if (QTest::currentTestFailed())
            return;
        if (scenario == QLatin1String("resize")) {
            // 1080p while nobody else holds the node: our descriptor closes and opens anew.
            askFor1080p();
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(waitForFrames(0, 1920), qPrintable(m_extension->log()));
            QTest::qWait(1000);
            const int frames = framesOver(0, 3);
            QVERIFY2(frames <= 5, qPrintable(QStringLiteral("%1 frames in 3 s for nobody").arg(frames)));
            return;
        }
        if (scenario == QLatin1String("starts")) {
            // As a browser starts its capture: it opens the node, closes it, opens it again and
            // streams a moment. Each start is a change the count follows; no reading of it may hold
            // the opener the browser needs (a refused open is a camera "in use" to the browser).
            const V4l2StandIn devices = m_folder->devices();
            const QString node = m_folder->nodePath(0);
            int starts = 0;
            QStringList refused;
            QElapsedTimer running;
            running.start();
            while (running.elapsed() < 20000) {
                int error = 0;
                auto look = devices.open(node, &error);
                if (!look)
                    refused << QStringLiteral("start %1, first open: %2").arg(starts).arg(error);
                look.reset();
                auto capture = devices.open(node, &error);
                if (!capture)
                    refused << QStringLiteral("start %1, second open: %2").arg(starts).arg(error);
                else
                    StandInLoopback::startReading(*capture);
                ++starts;
                QTest::qWait(20 * (1 + starts % 5));
            }
            QVERIFY2(refused.isEmpty(), qPrintable(QStringLiteral("%1 of %2 starts: %3")
                                                       .arg(refused.size())
                                                       .arg(starts)
                                                       .arg(refused.join(QStringLiteral("; ")))));
            // The count followed: nobody holds the node now, and it is back to a picture a second.
            QTest::qWait(2000);
            const int frames = framesOver(0, 3);
            QVERIFY2(frames <= 7, qPrintable(QStringLiteral("%1 frames in 3 s for nobody").arg(frames)));
            return;
        }
        // Readers open back to back, so that the node's notifications of both read as one; holders
        // come apart and leave together.
        const bool unseen = scenario == QLatin1String("restart");
        const V4l2StandIn devices = m_folder->devices();
        const QString node = m_folder->nodePath(0);
        auto first = unseen ? devices.openUnseen(node) : devices.open(node);
        if (scenario == QLatin1String("holders"))
            QTest::qWait(1000);
        auto second = unseen ? devices.openUnseen(node) : devices.open(node);
        QVERIFY(first && second);
        if (scenario != QLatin1String("holders")) {
            QCOMPARE(StandInLoopback::startReading(*first), 0);
            QCOMPARE(StandInLoopback::startReading(*second), 0);
        }
        QTest::qWait(1500);
        if (scenario == QLatin1String("restart")) {
            ::kill(pid_t(extensionPid()), SIGKILL);
            QVERIFY(m_extension->process().waitForFinished(5000));
            start();
            QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
            QTest::qWait(1500);
        }
        const double before = rate(0);
        QVERIFY2(before >= 10, qPrintable(QStringLiteral("%1 frames/s while two hold the node").arg(before)));
        if (scenario == QLatin1String("holders")) {
            first.reset();
            second.reset();
            // Nobody holds it: a still picture a second within 10 s.
            QTest::qWait(7000);
            const int frames = framesOver(0, 3);
            QVERIFY2(frames <= 7, qPrintable(QStringLiteral("%1 frames in 3 s for nobody").arg(frames)));
            return;
        }
        first.reset();
        QTest::qWait(1000);
        const double after = rate(0);
        QVERIFY2(
            after >= 0.6 * before,
            qPrintable(QStringLiteral("the reader left gets %1 frames/s, %2 before").arg(after).arg(before)));
    }

    void aRestartKeepsAStreamingReadersCapture_data() { addStops(); }

    void aRestartKeepsAStreamingReadersCapture()
    {
        // A browser engine's capture starts its stream again after a second without frames and
        // gives up when it cannot; the next camera service comes 1.5 s after the last one went.
        QFETCH(QByteArray, version);
        QFETCH(bool, killed);
        startOnOurDevice(version);
        if (QTest::currentTestFailed())
            return;
        QProcess reader;
        reader.setProcessChannelMode(QProcess::MergedChannels);
        reader.start(QStringLiteral(V4L2_STANDIN_CLIENT),
                     {m_folder->nodePath(0), QStringLiteral("read"), QStringLiteral("--restart")});
        QVERIFY(reader.waitForStarted(5000));
        QByteArray said;
        QTRY_VERIFY2_WITH_TIMEOUT((said += reader.readAllStandardOutput()).contains("ready"),
                                  said.constData(), 10000);
        QTest::qWait(1500);
        const double before = rate(0);
        QVERIFY2(before >= 10, qPrintable(QStringLiteral("%1 frames/s before the restart").arg(before)));

        if (killed) {
            ::kill(pid_t(extensionPid()), SIGKILL);
            QVERIFY(m_extension->process().waitForFinished(5000));
        }
        m_extension.reset();
        QTest::qWait(1500);
        start();
        QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
        QTest::qWait(1000);
        const double after = rate(0);
        said += reader.readAllStandardOutput();
        QVERIFY2(said.contains("restarted"), said.constData());
        QVERIFY2(reader.state() == QProcess::Running, said.constData());
        QVERIFY2(
            after >= 0.6 * before,
            qPrintable(QStringLiteral("%1 frames/s after the restart, %2 before").arg(after).arg(before)));
        reader.kill();
        reader.waitForFinished(5000);
    }

    void theYuyvMatchesABgraSnapshotOfTheSameFrame()
    {
        m_folder = std::make_unique<StandInLoopback>();
        m_folder->addNode(0, "kestrelon Virtual Camera");
        start(QStringLiteral("bars"));
        QVERIFY2(waitForFrames(0, 1280), qPrintable(m_extension->log()));
        QString error;
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"), &error);
        QVERIFY2(client, qPrintable(error));
        QVERIFY2(client->startStream(&error), qPrintable(error));
        // A still picture: the same frame before and after the device's frame is the frame it got.
        // The first frames may still be the test pattern, until the camera's first frame.
        QString mismatch = QStringLiteral("no stable picture");
        for (int attempt = 0; attempt < 20 && !mismatch.isEmpty(); ++attempt) {
            const auto before = client->nextFrame(5s);
            const auto yuyv = nextFrame(0);
            const auto after = client->nextFrame(5s);
            QVERIFY(before && yuyv && after);
            // Not yet the bars (whose first is white), or a picture that changed meanwhile.
            if (qRed(before->image.pixel(80, 360)) < 200 || before->image != after->image)
                continue;
            mismatch = firstMismatch(*yuyv, before->image);
        }
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }
};

QTEST_MAIN(LoopbackDeviceTest)
#include "tst_loopback_device.moc"
