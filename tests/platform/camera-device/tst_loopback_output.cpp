// The loopback output against stand-in v4l2loopback devices that follow the rules of the module's
// 0.12, 0.13 and 0.15 releases: the YUYV values it writes, which device it picks, what its readers
// ask of the stream, a size change, a format another program holds, a second writer after the
// first, and a refusal that is not final. The kernel's half of the device calls is not exercised
// here (no module on test machines).
#include "StandInLoopback.h"
#include "camera-device/LoopbackOutput.h"
#include "camera-device/V4l2StandIn.h"
#include "camera-device/YuyvConversion.h"
#include "core/Clock.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

struct Yuv
{
    double y, u, v;
};

// BT.601, limited range, from 8-bit R'G'B'.
Yuv bt601(QRgb c)
{
    const double r = qRed(c), g = qGreen(c), b = qBlue(c);
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0,
            128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0};
}

bool near(int actual, double expected)
{
    return std::abs(actual - expected) <= 1.0;
}

QImage filled(QSize size, QRgb color)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

int streamRequest(V4l2Device& device, unsigned long request, int type)
{
    return device.ioctl(request, &type);
}

// Another program on a stand-in node: one that only holds it open (a browser that listed the
// cameras), a reader that streams from it, or a producer writing YUYV of its own.
std::unique_ptr<V4l2Device> holder(const V4l2StandIn& devices, const QString& node)
{
    return devices.open(node);
}

std::unique_ptr<V4l2Device> reader(const V4l2StandIn& devices, const QString& node, bool unseen = false)
{
    auto device = unseen ? devices.openUnseen(node) : devices.open(node);
    if (device && StandInLoopback::startReading(*device) != 0)
        return nullptr;
    return device;
}

std::unique_ptr<V4l2Device> producer(const V4l2StandIn& devices, const QString& node, QSize size,
                                     bool streamOn = true)
{
    auto device = devices.open(node);
    if (!device)
        return nullptr;
    if (StandInLoopback::setYuyv(*device, V4L2_BUF_TYPE_VIDEO_OUTPUT, size) != 0)
        return nullptr;
    if (streamOn)
        streamRequest(*device, VIDIOC_STREAMON, V4L2_BUF_TYPE_VIDEO_OUTPUT);
    const QByteArray frame(size.width() * 2 * size.height(), '\x80');
    if (device->write(frame.constData(), std::size_t(frame.size())) < 0)
        return nullptr;
    return device;
}

// The stand-in seen from inside the output: a hook as a reading starts to count, and every open or
// close of a descriptor for writing (ours) that came while a reading held openers.
class Watched final : public V4l2Devices
{
public:
    explicit Watched(const V4l2StandIn& inner) : m_inner(inner) {}

    QStringList nodes() const override { return m_inner.nodes(); }
    std::unique_ptr<V4l2Device> open(const QString& node, int* error) const override
    {
        note(QStringLiteral("opened"));
        auto device = m_inner.open(node, error);
        if (!device)
            return nullptr;
        return std::make_unique<Descriptor>(std::move(device), [this] { note(QStringLiteral("closed")); },
                                            &m_streamOffs);
    }
    std::unique_ptr<V4l2Device> openToCount(const QString& node, int* error) const override
    {
        if (m_counting > 0)
            if (const auto hook = std::exchange(atCounting, nullptr))
                hook();
        auto device = m_inner.openToCount(node, error);
        if (!device)
            return nullptr;
        m_counting += 1;
        return std::make_unique<Descriptor>(std::move(device), [this] { m_counting -= 1; }, nullptr);
    }
    bool loopbackModuleLoaded() const override { return m_inner.loopbackModuleLoaded(); }
    QString moduleVersion() const override { return m_inner.moduleVersion(); }
    QString openerWatchPath(const QString& node) const override { return m_inner.openerWatchPath(node); }
    QString sysfsDevice(const QString& node) const override { return m_inner.sysfsDevice(node); }

    // Runs once, on the thread that reads, as the next reading opens the node a second time.
    mutable std::function<void()> atCounting;
    // VIDIOC_STREAMOFF on descriptors opened for writing, so far.
    int streamOffs() const { return m_streamOffs; }
    QStringList overlaps() const
    {
        std::lock_guard lock(m_mutex);
        return m_overlaps;
    }

private:
    class Descriptor final : public V4l2Device
    {
    public:
        Descriptor(std::unique_ptr<V4l2Device> inner, std::function<void()> closed,
                   std::atomic<int>* streamOffs)
            : m_inner(std::move(inner)), m_closed(std::move(closed)), m_streamOffs(streamOffs)
        {
        }
        ~Descriptor() override
        {
            m_closed();
            m_inner.reset();
        }
        int ioctl(unsigned long request, void* argument) override
        {
            if (request == VIDIOC_STREAMOFF && m_streamOffs)
                *m_streamOffs += 1;
            return m_inner->ioctl(request, argument);
        }
        long write(const void* data, std::size_t size) override { return m_inner->write(data, size); }
        int visibleOpeners() const override { return m_inner->visibleOpeners(); }

    private:
        std::unique_ptr<V4l2Device> m_inner;
        std::function<void()> m_closed;
        std::atomic<int>* m_streamOffs;
    };

    void note(const QString& what) const
    {
        if (const int counting = m_counting; counting > 0) {
            std::lock_guard lock(m_mutex);
            m_overlaps << QStringLiteral("%1 while a reading held %2").arg(what).arg(counting);
        }
    }

    const V4l2StandIn& m_inner;
    mutable std::atomic<int> m_counting{0}; // descriptors a reading holds now
    mutable std::atomic<int> m_streamOffs{0};
    mutable std::mutex m_mutex;
    mutable QStringList m_overlaps;
};

// A stand-in device labelled for us, of one release, and an output that may write to it.
struct Fixture
{
    explicit Fixture(const QByteArray& version = "0.12.7") : folder(version)
    {
        folder.addNode(0, "kestrelon Virtual Camera");
    }
    QString node() const { return folder.nodePath(0); }

    StandInLoopback folder;
    const V4l2StandIn devices = folder.devices();
    ManualClock clock;
    LoopbackOutput output{devices, clock};
};

// The release lines as _data rows.
void addReleases(const char* row = "")
{
    QTest::addColumn<QByteArray>("version");
    QTest::addRow("0.12%s", row) << QByteArray("0.12.7");
    QTest::addRow("0.13%s", row) << QByteArray("0.13.2");
    QTest::addRow("0.15%s", row) << QByteArray("0.15.4");
}

// The luma of a YUYV frame of width w, as an 8-bit picture.
QImage lumaOf(const QByteArray& yuyv, int w)
{
    const int h = int(yuyv.size() / (w * 2));
    QImage luma(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            luma.scanLine(y)[x] = uchar(yuyv.at(qsizetype(y) * w * 2 + x * 2));
    return luma;
}

} // namespace

class LoopbackOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void convertsToBt601LimitedRange_data()
    {
        QTest::addColumn<int>("width");
        // Eight pixels at a time, then pairs, then a last pixel alone.
        QTest::newRow("whole blocks") << 64;
        QTest::newRow("blocks and a pair") << 10;
        QTest::newRow("odd width") << 7;
        QTest::newRow("odd width past the blocks") << 17;
    }

    void convertsToBt601LimitedRange()
    {
        QFETCH(int, width);
        const QRgb bars[] = {0xffffffff, 0xffffff00, 0xff00ffff, 0xff00ff00,
                             0xffff00ff, 0xffff0000, 0xff0000ff, 0xff000000};
        QImage image(width, 3, QImage::Format_ARGB32_Premultiplied);
        QRandomGenerator random(54);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < width; ++x)
                line[x] = y == 0 ? bars[x % 8] : (0xff000000u | random.generate());
        }
        // Exactly the rows the converter says it writes: a sanitizer build sees any byte past them.
        const std::size_t rowBytes = yuyvBytesPerRow(width);
        std::vector<std::uint8_t> out(rowBytes * std::size_t(image.height()));
        convertBgraToYuyv(image.constBits(), std::size_t(image.bytesPerLine()), width, image.height(),
                          out.data(), rowBytes);
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            const std::uint8_t* yuyv = out.data() + std::size_t(y) * rowBytes;
            for (int x = 0; x < width; x += 2) {
                const Yuv a = bt601(line[x]);
                const Yuv b = bt601(line[std::min(x + 1, width - 1)]);
                const std::uint8_t* p = yuyv + x * 2;
                QVERIFY2(
                    near(p[0], a.y),
                    qPrintable(QStringLiteral("Y at %1,%2: %3, want %4").arg(x).arg(y).arg(p[0]).arg(a.y)));
                QVERIFY2(near(p[1], (a.u + b.u) / 2),
                         qPrintable(QStringLiteral("Cb at %1,%2: %3").arg(x).arg(y).arg(p[1])));
                QVERIFY2(near(p[2], b.y),
                         qPrintable(QStringLiteral("Y at %1,%2: %3").arg(x + 1).arg(y).arg(p[2])));
                QVERIFY2(near(p[3], (a.v + b.v) / 2),
                         qPrintable(QStringLiteral("Cr at %1,%2: %3").arg(x).arg(y).arg(p[3])));
            }
        }
        // Limited range exactly at the ends, and grey without colour.
        for (const auto& [color, luma] : {std::pair{0xffffffffu, 235}, std::pair{0xff000000u, 16}}) {
            const QImage pair = filled({2, 1}, color);
            uchar yuyv[4];
            convertBgraToYuyv(pair.constBits(), 8, 2, 1, yuyv, 4);
            QCOMPARE(int(yuyv[0]), luma);
            QCOMPARE(int(yuyv[1]), 128);
            QCOMPARE(int(yuyv[2]), luma);
            QCOMPARE(int(yuyv[3]), 128);
        }
    }

    void anOddWidthFillsTheDeviceExactly_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("720p less one") << 1279;
        QTest::newRow("past the blocks") << 17;
        QTest::newRow("within a block") << 9;
    }

    void anOddWidthFillsTheDeviceExactly()
    {
        QFETCH(int, width);
        Fixture f;
        auto& [folder, devices, clock, output] = f;
        QCOMPARE(output.service({width, 720}), LoopbackDemand::still);
        // YUYV pairs pixels: the device is one pixel wider, its rows whole pairs.
        const QJsonObject format = folder.format(0);
        QCOMPARE(format.value(QStringLiteral("width")).toInt(), width + 1);
        QCOMPARE(format.value(QStringLiteral("bytesperline")).toInt(), (width + 1) * 2);
        output.write(filled({width, 720}, 0xff2080c0));
        const auto frame = folder.takeFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), (width + 1) * 2 * 720);
        // The last pair of the last row carries the picture too.
        const Yuv want = bt601(0xff2080c0);
        const auto* last = reinterpret_cast<const uchar*>(frame->constData()) + frame->size() - 4;
        QVERIFY(near(last[0], want.y) && near(last[1], want.u) && near(last[2], want.y) &&
                near(last[3], want.v));
    }

    void picksTheDeviceLabelledForUsElseTheFirstFree_data()
    {
        QTest::addColumn<QByteArrayList>("cards"); // one per node; "camera:" marks another driver
        QTest::addColumn<QList<int>>("producing"); // nodes another program writes to
        QTest::addColumn<int>("expected");         // -1: none
        QTest::newRow("labelled after a free one")
            << QByteArrayList{"Dummy video device (0x0000)", "kestrelon Virtual Camera"} << QList<int>{} << 1;
        QTest::newRow("no label: the first free loopback")
            << QByteArrayList{"camera:Integrated Camera", "Dummy video device (0x0001)", "OBS Virtual Camera"}
            << QList<int>{} << 1;
        QTest::newRow("labelled one written by another program")
            << QByteArrayList{"kestrelon Virtual Camera", "Dummy video device (0x0001)"} << QList<int>{0}
            << 1;
        QTest::newRow("every one written by another program")
            << QByteArrayList{"kestrelon Virtual Camera", "OBS Virtual Camera"} << QList<int>{0, 1} << -1;
    }

    void picksTheDeviceLabelledForUsElseTheFirstFree()
    {
        QFETCH(QByteArrayList, cards);
        QFETCH(QList<int>, producing);
        QFETCH(int, expected);
        StandInLoopback folder;
        const V4l2StandIn devices = folder.devices();
        std::vector<std::unique_ptr<V4l2Device>> others;
        for (int n = 0; n < cards.size(); ++n) {
            if (cards[n].startsWith("camera:"))
                folder.addNode(n, cards[n].mid(7), "uvcvideo");
            else
                folder.addNode(n, cards[n]);
            if (producing.contains(n)) {
                others.push_back(producer(devices, folder.nodePath(n), {640, 480}));
                QVERIFY(others.back());
            }
        }
        ManualClock clock;
        LoopbackOutput output(devices, clock);
        const LoopbackDemand demand = output.service({1280, 720});
        QCOMPARE(demand, expected < 0 ? LoopbackDemand::none : LoopbackDemand::still);
        output.write(filled({1280, 720}, 0xff336699));
        // Only the chosen node got our frame (each other program wrote one of its own).
        for (int n = 0; n < cards.size(); ++n)
            QCOMPARE(int(folder.frameTimes(n).size()),
                     (n == expected ? 1 : 0) + (producing.contains(n) ? 1 : 0));
        if (expected < 0) {
            QVERIFY(output.status().node.isEmpty());
            QVERIFY2(output.status().problem.contains(QStringLiteral("in use by another program")),
                     qPrintable(output.status().problem));
            QVERIFY(!output.status().needsReload);
            return;
        }
        const QJsonObject format = folder.format(expected);
        QCOMPARE(format.value(QStringLiteral("pixelformat")).toString(), QStringLiteral("YUYV"));
        QCOMPARE(format.value(QStringLiteral("width")).toInt(), 1280);
        QCOMPARE(format.value(QStringLiteral("height")).toInt(), 720);
        QCOMPARE(format.value(QStringLiteral("bytesperline")).toInt(), 2560);
        QCOMPARE(format.value(QStringLiteral("ycbcr_enc")).toInt(), 1);    // BT.601
        QCOMPARE(format.value(QStringLiteral("quantization")).toInt(), 2); // limited range
        QCOMPARE(folder.interval(expected).value(QStringLiteral("numerator")).toInt(), 1);
        QCOMPARE(folder.interval(expected).value(QStringLiteral("denominator")).toInt(), 30);
        QCOMPARE(output.status().node, folder.nodePath(expected));
    }

    void readersDecideWhatTheStreamSends_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("unseen");
        QTest::addColumn<int>("maxOpeners"); // set by root once the output writes; 0: as loaded
        // 0.13 reports the readers that stream; 0.12 says nothing, so whoever holds it counts.
        QTest::newRow("0.13, its readers event") << QByteArray("0.13.2") << false << 0;
        QTest::newRow("0.15, its readers event") << QByteArray("0.15.4") << false << 0;
        QTest::newRow("0.12, the node's notifications") << QByteArray("0.12.7") << false << 0;
        QTest::newRow("0.12, a reader no look at its files can see") << QByteArray("0.12.7") << true << 0;
        QTest::newRow("0.12, max_openers lowered meanwhile") << QByteArray("0.12.7") << false << 4;
    }

    void readersDecideWhatTheStreamSends()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, unseen);
        QFETCH(int, maxOpeners);
        Fixture f(version);
        auto& [folder, devices, clock, output] = f;
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        output.write(filled({1280, 720}, 0xff336699));
        if (maxOpeners > 0)
            folder.setMaxOpeners(0, maxOpeners);

        // A look at the device (Set-up's check, a browser listing cameras) is no reader.
        holder(devices, folder.nodePath(0)).reset();
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);

        auto meeting = reader(devices, folder.nodePath(0), unseen);
        QVERIFY(meeting);
        output.service({1280, 720});
        clock.advance(LoopbackOutput::kReaderSettle);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::live);
        QCOMPARE(output.status().readers, 1);

        meeting.reset();
        clock.advance(200ms);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        QCOMPARE(output.status().readers, 0);
    }

    void ourOwnDescriptorNeverChangesWhileAReadingCountsIt()
    {
        // On 0.12 a size change with nobody counted yet opens our descriptor anew. A reading that
        // runs meanwhile neither counts the node without our descriptor (the meeting application
        // that opened it would be taken for nobody) nor refuses our open with the openers it holds.
        StandInLoopback folder("0.12.7");
        folder.addNode(0, "kestrelon Virtual Camera");
        const V4l2StandIn standIn = folder.devices();
        const Watched devices(standIn);
        ManualClock clock;
        LoopbackOutput output(devices, clock);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        output.write(filled({1280, 720}, 0xff336699));
        // A long reading: the size change comes while it counts.
        folder.setMaxOpeners(0, 64);

        // Seen at once, counted once it has held the node a moment (when the reading is due).
        auto meeting = reader(standIn, folder.nodePath(0));
        QVERIFY(meeting);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        clock.advance(LoopbackOutput::kQuietBeforeReading);
        std::thread resizing;
        devices.atCounting = [&] {
            // The resize stops our stream, sets the format (kept while the meeting holds the node),
            // and stops it again to let go of the descriptor: the reading goes on only then.
            const int before = devices.streamOffs();
            resizing = std::thread([&] { output.write(filled({1920, 1080}, 0xff336699)); });
            for (QDeadlineTimer bound(5000); devices.streamOffs() < before + 2 && !bound.hasExpired();)
                std::this_thread::sleep_for(1ms);
        };
        const LoopbackDemand demand = output.service({1920, 1080});
        QVERIFY(resizing.joinable());
        resizing.join();
        QVERIFY2(devices.overlaps().isEmpty(), qPrintable(devices.overlaps().join(QStringLiteral("; "))));
        QCOMPARE(demand, LoopbackDemand::live);
        QCOMPARE(output.status().readers, 1);
        QCOMPARE(output.status().node, folder.nodePath(0));
        // The next reading, once our own open and close have gone quiet, counts the same.
        output.service({1920, 1080});
        clock.advance(LoopbackOutput::kQuietBeforeReading);
        QCOMPARE(output.service({1920, 1080}), LoopbackDemand::live);
        QCOMPARE(output.status().readers, 1);
    }

    void aSizeChangeKeepsFramesFlowing_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("other");     // "", "holds" (open, not streaming), "reads" (streams)
        QTest::addColumn<int>("expectedWidth"); // what the device carries after the change
        QTest::newRow("0.12, alone") << QByteArray("0.12.7") << QString() << 1920;
        QTest::newRow("0.13, alone") << QByteArray("0.13.2") << QString() << 1920;
        // 0.12 lets go of the format only when everyone closed the node: the picture is scaled.
        QTest::newRow("0.12, another program holds it")
            << QByteArray("0.12.7") << QStringLiteral("holds") << 1280;
        // 0.13 lets go of it once the output stops (STREAMOFF, new format, STREAMON).
        QTest::newRow("0.13, another program holds it")
            << QByteArray("0.13.2") << QStringLiteral("holds") << 1920;
        QTest::newRow("0.12, a reader streams") << QByteArray("0.12.7") << QStringLiteral("reads") << 1280;
        QTest::newRow("0.13, a reader streams") << QByteArray("0.13.2") << QStringLiteral("reads") << 1280;
        // 0.15: our own buffers hold the format; a program that only holds the node does not.
        QTest::newRow("0.15, alone") << QByteArray("0.15.4") << QString() << 1920;
        QTest::newRow("0.15, another program holds it")
            << QByteArray("0.15.4") << QStringLiteral("holds") << 1920;
        QTest::newRow("0.15, a reader streams") << QByteArray("0.15.4") << QStringLiteral("reads") << 1280;
    }

    void aSizeChangeKeepsFramesFlowing()
    {
        QFETCH(QByteArray, version);
        QFETCH(QString, other);
        QFETCH(int, expectedWidth);
        Fixture f(version);
        auto& [folder, devices, clock, output] = f;
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        output.write(filled({1280, 720}, 0xffff0000));
        std::unique_ptr<V4l2Device> program;
        if (other == QLatin1String("holds"))
            program = holder(devices, folder.nodePath(0));
        else if (other == QLatin1String("reads"))
            program = reader(devices, folder.nodePath(0));
        if (!other.isEmpty()) {
            QVERIFY(program);
            output.service({1280, 720});
            clock.advance(LoopbackOutput::kReaderSettle);
            output.service({1280, 720});
        }

        // The camera goes to 1080p: frames go on, at the size the device takes or holds.
        folder.dropFrame(0);
        const int before = int(folder.frameTimes(0).size());
        for (int i = 0; i < 3; ++i) {
            output.service({1920, 1080});
            output.write(filled({1920, 1080}, 0xffff0000));
        }
        QCOMPARE(int(folder.frameTimes(0).size()), before + 3);
        QCOMPARE(folder.format(0).value(QStringLiteral("width")).toInt(), expectedWidth);
        QCOMPARE(output.status().size.width(), expectedWidth);
        const auto frame = folder.takeFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), expectedWidth * (expectedWidth == 1920 ? 1080 : 720) * 2);
        const Yuv red = bt601(0xffff0000);
        QVERIFY(near(uchar(frame->at(0)), red.y) && near(uchar(frame->at(3)), red.v));
        // Still our device: capture announced, output not (no other program may write over us).
        QVERIFY(folder.announced(0).capture);
        QVERIFY(!folder.announced(0).output);
    }

    void aHeldFormatKeepsThePicturesShape_data()
    {
        QTest::addColumn<QByteArray>("version");
        // Another producer's 640x480 stays while a program still holds the node (0.12 until the last
        // close); on 0.13 while a reader streams it (with nobody streaming, the writer the module
        // still counts is undone); from 0.14 on while a reader that took it holds it.
        QTest::newRow("0.12, left by another producer") << QByteArray("0.12.7");
        QTest::newRow("0.13, streamed by a reader") << QByteArray("0.13.2");
        QTest::newRow("0.15, taken by a reader") << QByteArray("0.15.4");
    }

    void aHeldFormatKeepsThePicturesShape()
    {
        QFETCH(QByteArray, version);
        Fixture f(version);
        auto& [folder, devices, clock, output] = f;
        auto other = producer(devices, folder.nodePath(0), {640, 480});
        QVERIFY(other);
        auto holding = holder(devices, folder.nodePath(0));
        QVERIFY(holding);
        if (version.startsWith("0.15")) {
            // A reader takes the format while the producer streams it.
            QCOMPARE(StandInLoopback::setYuyv(*holding, V4L2_BUF_TYPE_VIDEO_CAPTURE, {640, 480}), 0);
        } else if (version.startsWith("0.13")) {
            QCOMPARE(StandInLoopback::startReading(*holding), 0);
        }
        other.reset();
        output.service({1280, 720});
        QVERIFY(!output.status().node.isEmpty());
        folder.dropFrame(0);

        // A circle on our 16:9 picture stays a circle in the 4:3 the device holds.
        QImage picture(1280, 720, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::black);
        {
            QPainter painter(&picture);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            painter.drawEllipse(QPointF(640, 360), 200, 200);
        }
        output.write(picture);
        QCOMPARE(output.status().size, QSize(640, 480));
        const auto frame = folder.takeFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), 640 * 480 * 2);
        const QImage luma = lumaOf(*frame, 640);
        QRect bright;
        for (int y = 0; y < luma.height(); ++y)
            for (int x = 0; x < luma.width(); ++x)
                if (luma.constScanLine(y)[x] > 128)
                    bright |= QRect(x, y, 1, 1);
        const double aspect = double(bright.width()) / bright.height();
        QVERIFY2(std::abs(aspect - 1.0) < 0.03,
                 qPrintable(QStringLiteral("the circle is %1x%2").arg(bright.width()).arg(bright.height())));
        // Fitted, centred: 640x360 with black bands of 60 rows above and below.
        QVERIFY2(
            std::abs(bright.center().x() - 320) <= 2 && std::abs(bright.center().y() - 240) <= 2,
            qPrintable(QStringLiteral("centred at %1,%2").arg(bright.center().x()).arg(bright.center().y())));
        QCOMPARE(int(luma.constScanLine(10)[320]), 16);
        QCOMPARE(int(luma.constScanLine(470)[320]), 16);
    }

    void theNextWriterFindsTheDevice_data() { addReleases(); }

    void theNextWriterFindsTheDevice()
    {
        QFETCH(QByteArray, version);
        Fixture f(version);
        StandInLoopback& folder = f.folder;
        const V4l2StandIn& devices = f.devices;
        ManualClock& clock = f.clock;
        {
            LoopbackOutput first(devices, clock);
            QCOMPARE(first.service({1280, 720}), LoopbackDemand::still);
            first.write(filled({1280, 720}, 0xff00ff00));
            QVERIFY(folder.announced(0).capture && !folder.announced(0).output);
        }
        // Given back as a writer leaves it: output again, nothing to capture.
        QVERIFY(folder.announced(0).output);
        QVERIFY(!folder.announced(0).capture);
        LoopbackOutput second(devices, clock);
        QCOMPARE(second.service({1280, 720}), LoopbackDemand::still);
        second.write(filled({1280, 720}, 0xff00ff00));
        QCOMPARE(folder.frameTimes(0).size(), 2);
        QVERIFY(folder.announced(0).capture && !folder.announced(0).output);
    }

    void aDeviceLeftUnusableAsksForAReload()
    {
        // A program that wrote to a 0.12 device without starting its stream, then left.
        StandInLoopback folder("0.12.7");
        folder.addNode(0, "kestrelon Virtual Camera");
        const V4l2StandIn devices = folder.devices();
        QVERIFY(producer(devices, folder.nodePath(0), {640, 480}, /*streamOn*/ false));
        QVERIFY(!folder.announced(0).capture && !folder.announced(0).output);

        ManualClock clock;
        LoopbackOutput output(devices, clock);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::none);
        QVERIFY(output.status().needsReload);
        QVERIFY2(output.status().problem.contains(QStringLiteral("reloaded")),
                 qPrintable(output.status().problem));
        const auto survey = LoopbackOutput::survey(devices);
        QCOMPARE(survey.devices.size(), std::size_t(1));
        QVERIFY(LoopbackOutput::needsReload(survey.devices.front(), survey.moduleVersion));
        // The same state on 0.13 is a writer whose stream is stopped: busy, not lost.
        QVERIFY(!LoopbackOutput::needsReload(survey.devices.front(), QStringLiteral("0.13.2")));
    }

    void theKernelNamesANodesDeviceInSysfs()
    {
        // The kernel half, on a node every machine has: its device through /sys/dev/char, which
        // is no loopback device (it shows no max_openers).
        if (!QFileInfo::exists(QStringLiteral("/sys/dev/char/1:3")))
            QSKIP("no /sys/dev/char here");
        const V4l2Devices& kernel = V4l2Devices::kernel();
        QCOMPARE(kernel.sysfsDevice(QStringLiteral("/dev/null")), QStringLiteral("/sys/devices/virtual/mem/null"));
        QVERIFY(!kernel.loopbackLabel(QStringLiteral("/dev/null")));
        QCOMPARE(kernel.maxOpeners(QStringLiteral("/dev/null")), -1);
        QVERIFY(kernel.sysfsDevice(QStringLiteral("/nonexistent/video0")).isEmpty());
    }

    void aRefusalIsNotFinal_data() { addReleases(); }

    void aRefusalIsNotFinal()
    {
        QFETCH(QByteArray, version);
        Fixture f(version);
        auto& [folder, devices, clock, output] = f;
        auto other = producer(devices, folder.nodePath(0), {640, 480});
        QVERIFY(other);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::none);

        // The other program is gone: a later look takes the device.
        other.reset();
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::none); // not before the retry is due
        clock.advance(LoopbackOutput::kRetryInterval);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        output.write(filled({1280, 720}, 0xff00ff00));
        QCOMPARE(folder.frameTimes(0).size(), 2); // the other program's, then ours
        QCOMPARE(folder.format(0).value(QStringLiteral("width")).toInt(), 1280);
    }
};

QTEST_GUILESS_MAIN(LoopbackOutputTest)
#include "tst_loopback_output.moc"
