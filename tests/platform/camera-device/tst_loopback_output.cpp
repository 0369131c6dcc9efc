// The loopback output against stand-in v4l2loopback devices: the YUYV values it writes, which
// device it picks, what its readers ask of the stream, a size change, and a refusal that is not
// final. The kernel's half of the device calls is not exercised here (no module on test machines).
#include "StandInLoopback.h"
#include "camera-device/LoopbackOutput.h"
#include "camera-device/V4l2StandIn.h"
#include "camera-device/YuyvConversion.h"
#include "core/Clock.h"

#include <QImage>
#include <QRandomGenerator>
#include <QTest>
#include <cmath>

using namespace platform;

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
        const int paddedWidth = (width + 1) / 2 * 2;
        QByteArray out(paddedWidth * 2 * image.height(), '\0');
        convertBgraToYuyv(image.constBits(), std::size_t(image.bytesPerLine()), width, image.height(),
                          reinterpret_cast<std::uint8_t*>(out.data()), std::size_t(paddedWidth) * 2);
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            const auto* yuyv = reinterpret_cast<const uchar*>(out.constData()) + y * paddedWidth * 2;
            for (int x = 0; x < width; x += 2) {
                const Yuv a = bt601(line[x]);
                const Yuv b = bt601(line[std::min(x + 1, width - 1)]);
                const uchar* p = yuyv + x * 2;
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
        for (int n = 0; n < cards.size(); ++n) {
            if (cards[n].startsWith("camera:"))
                folder.addNode(n, cards[n].mid(7), "uvcvideo");
            else
                folder.addNode(n, cards[n]);
            if (producing.contains(n))
                folder.set(n, "producer", "YUYV:640x480@30");
        }
        V4l2StandIn devices(folder.path());
        ManualClock clock;
        LoopbackOutput output(devices, clock);
        const LoopbackDemand demand = output.service({1280, 720});
        QCOMPARE(demand, expected < 0 ? LoopbackDemand::none : LoopbackDemand::still);
        output.write(filled({1280, 720}, 0xff336699));
        for (int n = 0; n < cards.size(); ++n) {
            // Only the chosen node was given a format and a frame.
            QCOMPARE(!folder.format(n).isEmpty(), n == expected);
            QCOMPARE(folder.frameTimes(n).size(), n == expected ? 1 : 0);
        }
        if (expected < 0) {
            QVERIFY(output.status().node.isEmpty());
            QVERIFY2(output.status().problem.contains(QStringLiteral("in use by another program")),
                     qPrintable(output.status().problem));
            return;
        }
        const QJsonObject format = folder.format(expected);
        QCOMPARE(format.value(QStringLiteral("pixelformat")).toString(), QStringLiteral("YUYV"));
        QCOMPARE(format.value(QStringLiteral("width")).toInt(), 1280);
        QCOMPARE(format.value(QStringLiteral("height")).toInt(), 720);
        QCOMPARE(format.value(QStringLiteral("bytesperline")).toInt(), 2560);
        QCOMPARE(format.value(QStringLiteral("colorspace")).toInt(), 1);   // SMPTE 170M (BT.601)
        QCOMPARE(format.value(QStringLiteral("ycbcr_enc")).toInt(), 1);    // BT.601
        QCOMPARE(format.value(QStringLiteral("quantization")).toInt(), 2); // limited range
        QCOMPARE(folder.interval(expected).value(QStringLiteral("numerator")).toInt(), 1);
        QCOMPARE(folder.interval(expected).value(QStringLiteral("denominator")).toInt(), 30);
        QCOMPARE(output.status().node, folder.nodePath(expected));
    }

    void readersDecideWhatTheStreamSends_data()
    {
        QTest::addColumn<bool>("events");
        QTest::newRow("the driver reports its readers") << true;
        QTest::newRow("programs holding it open") << false;
    }

    void readersDecideWhatTheStreamSends()
    {
        QFETCH(bool, events);
        StandInLoopback folder;
        folder.addNode(0, "kestrelon Virtual Camera");
        if (!events)
            folder.set(0, "no-events", "");
        V4l2StandIn devices(folder.path());
        ManualClock clock;
        LoopbackOutput output(devices, clock);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        folder.setReaders(0, 1);
        clock.advance(std::chrono::seconds(1));
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::live);
        QCOMPARE(output.status().readers, 1);
        folder.setReaders(0, 0);
        clock.advance(std::chrono::seconds(1));
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
    }

    void aSizeChangeKeepsFramesFlowing()
    {
        StandInLoopback folder;
        folder.addNode(0, "kestrelon Virtual Camera");
        V4l2StandIn devices(folder.path());
        ManualClock clock;
        LoopbackOutput output(devices, clock);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        folder.setReaders(0, 1);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::live);

        // A reader holds 720p, which refuses another size: the 1080p picture is scaled into it.
        output.write(filled({1920, 1080}, 0xffff0000));
        QCOMPARE(folder.frameTimes(0).size(), 1);
        QCOMPARE(folder.format(0).value(QStringLiteral("width")).toInt(), 1280);
        auto frame = folder.takeFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), 1280 * 720 * 2);
        const Yuv red = bt601(0xffff0000);
        QVERIFY(near(uchar(frame->at(0)), red.y) && near(uchar(frame->at(3)), red.v));

        // Nobody reads any more: the device takes the new size, and frames go on.
        folder.setReaders(0, 0);
        QCOMPARE(output.service({1920, 1080}), LoopbackDemand::still);
        output.write(filled({1920, 1080}, 0xffff0000));
        QCOMPARE(folder.format(0).value(QStringLiteral("width")).toInt(), 1920);
        QCOMPARE(folder.format(0).value(QStringLiteral("height")).toInt(), 1080);
        QCOMPARE(folder.frameTimes(0).size(), 2);
        frame = folder.takeFrame(0);
        QVERIFY(frame);
        QCOMPARE(frame->size(), 1920 * 1080 * 2);
    }

    void aRefusalIsNotFinal()
    {
        StandInLoopback folder;
        folder.addNode(0, "kestrelon Virtual Camera");
        folder.set(0, "producer", "YUYV:640x480@30");
        V4l2StandIn devices(folder.path());
        ManualClock clock;
        LoopbackOutput output(devices, clock);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::none);

        // The other program is gone: a later look takes the device.
        folder.remove(0, "producer");
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::none); // not before the retry is due
        clock.advance(LoopbackOutput::kRetryInterval);
        QCOMPARE(output.service({1280, 720}), LoopbackDemand::still);
        output.write(filled({1280, 720}, 0xff00ff00));
        QCOMPARE(folder.frameTimes(0).size(), 1);

        // A reader streams at 720p and the device refuses 1080p on every descriptor: frames go on,
        // scaled; the output only closes when writing fails, and looks again later.
        folder.setReaders(0, 1);
        output.service({1280, 720});
        output.write(filled({1920, 1080}, 0xff00ff00));
        QCOMPARE(folder.frameTimes(0).size(), 2);
        QVERIFY(!output.status().node.isEmpty());
    }
};

QTEST_GUILESS_MAIN(LoopbackOutputTest)
#include "tst_loopback_output.moc"
