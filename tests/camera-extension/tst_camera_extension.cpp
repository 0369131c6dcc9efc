// Runs the real camera extension and talks to it as the application and as consumers do.
#include "ExtensionProcess.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Paths.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Drives a separately launched extension through CameraDeviceClient: the tests write and read
// properties, pull frames off the stream and match what the process logs. They share one
// m_extension, and stored properties and the active format outlive a single test, so a later test
// can start from what an earlier one left. Tests that need another picture source drop the process
// and launch a new one with a different argument. The helpers at the top turn optional property
// values into plain comparable ones and measure the frame rate.
PropertyAddress address(const char* selector)
{
    return {QString::fromLatin1(selector)};
}

// Gives marker text for a missing value or one of another type. An existing but empty property
// therefore stays distinguishable from no property: the first compares equal to QByteArray(), the
// second does not.
QByteArray dataOf(const std::optional<PropertyValue>& value)
{
    return value && std::holds_alternative<QByteArray>(*value) ? std::get<QByteArray>(*value)
                                                               : QByteArray("<not data>");
}

// The -1 for a missing or non-numeric value works because the numbers expected in these tests are
// 0, 1 and 1/30. A property that could legitimately be negative would need another marker.
double numberOf(const std::optional<PropertyValue>& value)
{
    return value && std::holds_alternative<double>(*value) ? std::get<double>(*value) : -1;
}

// Two seconds of a stream paced at 30 fps: never more than about 35 a second (unpaced), and no
// stall. A machine running twice its cores' worth of tests composes 1080p at 18 a second, so the
// lower bound only tells a stream from a trickle; the rate itself is bench/camera-extension-cpu's.
bool pacedAtThirty(int framesInTwoSeconds)
{
    // The nominal count is 60. The bounds stand for 10 and 35 frames a second over the two
    // seconds, so a caller must count over 2000 ms for them to mean anything.
    return framesInTwoSeconds >= 20 && framesInTwoSeconds <= 70;
}

// Frames received over a period, after the first one arrived.
int countFrames(CameraDeviceClient& client, std::chrono::milliseconds period)
{
    // Start-up time is kept out of the measurement: the first frame may take up to five seconds
    // and is not counted. Without one the result is 0, which pacedAtThirty rejects.
    if (!client.nextFrame(5s))
        return 0;
    // Empties what has queued up so far. A backlog handed over at once would otherwise be counted
    // as if it had been produced during the period.
    while (client.nextFrame(0ms)) {
    }
    int frames = 0;
    const auto end = std::chrono::steady_clock::now() + period;
    // The deadline is checked between calls, so the last one may run past it but adds at most one
    // frame. A timeout of 200 ms counts nothing and the loop goes on, which makes a stall show up
    // as a low number.
    while (std::chrono::steady_clock::now() < end) {
        if (client.nextFrame(200ms))
            ++frames;
    }
    return frames;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and that order matters here. For
// example, widgetsAreDrawnOnCameraFramesOnly needs the synthetic camera launched by the test
// before it and would find no camera picture if run alone.
class CameraExtensionTest : public QObject
{
    Q_OBJECT
private:
    // Declared before m_extension so that it is destroyed after it: the directory must outlive the
    // process that keeps its socket there.
    QTemporaryDir m_runtime;
    std::unique_ptr<ExtensionProcess> m_extension;

    // Returns null on failure and prints the reason, since QVERIFY cannot be used in a function
    // that returns a value; callers check the pointer themselves. The name hides the socket
    // function inside this class, which is why the raw socket code below spells out ::connect.
    std::unique_ptr<CameraDeviceClient> connect()
    {
        QString error;
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"), &error);
        if (!client)
            qWarning("%s", qPrintable(error));
        return client;
    }

private slots:
    // The environment has to be settled before the extension is launched, because a child process
    // takes its copy at start. The same variable also leads the clients in this process to the
    // extension's device.
    void initTestCase()
    {
        // A runtime folder of our own, so parallel tests never see each other's devices.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // A value left in the shell that runs the tests would otherwise be inherited by the
        // extension.
        qunsetenv("KESTRELON_CAMERA_SOURCE");
        m_extension = std::make_unique<ExtensionProcess>(QString()); // no camera here, no display
        QVERIFY(m_extension->waitForDevice());
    }
    void cleanupTestCase() { m_extension.reset(); }

    // Has to stay ahead of the tests that write properties or start a stream, since it expects
    // untouched values and an idle device.
    void publishesTheDeviceWithInitialProperties()
    {
        const auto devices = CameraDeviceClient::devices();
        QCOMPARE(devices.size(), std::size_t(1));
        const auto& info = devices.front();
        QCOMPARE(info.name, QStringLiteral("kestrelon Virtual Camera"));
        QCOMPARE(info.streamName, QStringLiteral("kestrelon Camera Stream"));
        QCOMPARE(info.formats.size(), std::size_t(2));
        // The order of the formats is part of the contract: later tests select them by position, 0
        // for 1280x720 and 1 for 1920x1080.
        QCOMPARE(QSize(info.formats[0].width, info.formats[0].height), QSize(1280, 720));
        QCOMPARE(QSize(info.formats[1].width, info.formats[1].height), QSize(1920, 1080));
        QCOMPARE(info.formats[1].pixelFormat, kPixelFormat32BGRA);
        QCOMPARE(info.formats[1].frameDurationTimescale, 30);
        // Six is the four JSON properties, the one-byte opt-in and the stream-active number, whose
        // initial values are read below.
        QCOMPARE(info.properties.size(), 6);
        QVERIFY(!info.running);

        auto client = connect();
        QVERIFY(client);
        for (const char* selector : {"vwcf", "bgcf", "splt", "pipc"})
            QCOMPARE(dataOf(client->property(address(selector))), QByteArray());
        // The length is passed explicitly because a QByteArray built from the literal "\0" would
        // be empty, while the property starts as one zero byte.
        QCOMPARE(dataOf(client->property(address("crep"))), QByteArray(1, '\0'));
        QCOMPARE(numberOf(client->property(address("vstr"))), 0.0);
    }

    // Expected differs from payload in just one row, where the extension shortens the value. A %1
    // in the log line is replaced by the payload size in the test itself.
    void propertiesRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("selector");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QByteArray>("logLine");
        const QByteArray widgets =
            R"({"widgets":[{"id":"w1","kind":"clock","name":"Clock","enabled":true,"position":{"x":0.1,"y":0.1},"size":{"width":0.2,"height":0.1}}]})";
        QTest::newRow("widget config") << QByteArray("vwcf") << widgets << widgets
                                       << QByteArray("Received widget config from the application: %1 bytes");
        // Storing does not depend on decoding: the bytes come back unchanged even though the log
        // reports that they could not be decoded.
        QTest::newRow("undecodable widget config is stored")
            << QByteArray("vwcf") << QByteArray("{not json") << QByteArray("{not json")
            << QByteArray("applyWidgetConfigJSON: decode failed");
        QTest::newRow("empty widget config")
            << QByteArray("vwcf") << QByteArray() << QByteArray()
            << QByteArray("Received widget config from the application: 0 bytes");
        QTest::newRow("background") << QByteArray("bgcf") << QByteArray(R"({"mode":"none"})")
                                    << QByteArray(R"({"mode":"none"})")
                                    << QByteArray(
                                           "Received background config from the application: %1 bytes");
        QTest::newRow("desk mode") << QByteArray("splt") << QByteArray(R"({"enabled":false})")
                                   << QByteArray(R"({"enabled":false})")
                                   << QByteArray(
                                          "Received Spotlight directive from the application: %1 bytes");
        QTest::newRow("picture in picture")
            << QByteArray("pipc") << QByteArray(R"({"enabled":false})") << QByteArray(R"({"enabled":false})")
            << QByteArray("Received PiP directive from the application: %1 bytes");
        // Three bytes go in and one comes back. The explicit length 3 is needed because the
        // payload contains a zero byte, at which a plain C string would end.
        QTest::newRow("opt-in keeps the first byte") << QByteArray("crep") << QByteArray("\x01\x00\xff", 3)
                                                     << QByteArray("\x01") << QByteArray("enabled=1");
        // A non-zero byte counts as enabled, yet it is kept as it is: 5 reads back as 5 and is not
        // turned into 1.
        QTest::newRow("opt-in raw byte")
            << QByteArray("crep") << QByteArray("\x05") << QByteArray("\x05") << QByteArray("enabled=1");
        QTest::newRow("opt-in off") << QByteArray("crep") << QByteArray(1, '\0') << QByteArray(1, '\0')
                                    << QByteArray("enabled=0");
    }

    void propertiesRoundTrip()
    {
        QFETCH(QByteArray, selector);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, logLine);
        auto client = connect();
        QVERIFY(client);
        QString error;
        QVERIFY2(client->setProperty(address(selector.constData()), payload, &error), qPrintable(error));
        // Read back without polling, so a write must be visible by the time setProperty returns.
        // The log is polled instead, because the output of another process arrives at its own
        // pace.
        QCOMPARE(dataOf(client->property(address(selector.constData()))), expected);
        // For the background row the payload {"mode":"none"} has 15 bytes, so the line looked for
        // ends in "15 bytes". A row without a placeholder comes out of arg unchanged.
        const QByteArray line = QString::fromUtf8(logLine).arg(payload.size()).toUtf8();
        QTRY_VERIFY2(m_extension->log().contains(line), line.constData());
    }

    // Valid values are stored first, so that an ignored write can be told from one that cleared
    // the property.
    void wrongTypesAreIgnored()
    {
        auto client = connect();
        QVERIFY(client);
        QVERIFY(client->setProperty(address("pipc"), QByteArray("{\"keep\":1}")));
        QVERIFY(client->setProperty(address("crep"), QByteArray("\x01")));
        // Sends a number where data is expected and empty data where one byte is expected, in a
        // single request. The request still reports success; the refusal shows in the log and in
        // the values that stay as they were.
        QVERIFY(
            client->setProperties({{address("pipc").name(), 3.0}, {address("crep").name(), QByteArray()}}));
        QTRY_VERIFY(m_extension->log().contains("PiP property set with non-Data value — ignoring"));
        QTRY_VERIFY(
            m_extension->log().contains("Crash-reports property set with unexpected value — ignoring"));
        // The opt-in reached the reporter facade on the main thread (no DSN is configured here).
        QTRY_VERIFY(m_extension->log().contains("start: invoked target=kestrelon-extension isStarted=0"));
        QCOMPARE(dataOf(client->property(address("pipc"))), QByteArray("{\"keep\":1}"));
        QCOMPARE(dataOf(client->property(address("crep"))), QByteArray("\x01"));
        // Stream active belongs to the extension.
        QVERIFY(client->setProperty(address("vstr"), 1.0));
        // The write is accepted without error but has no effect. With no consumer streaming, the
        // value read back is still 0.
        QCOMPARE(numberOf(client->property(address("vstr"))), 0.0);
    }

    // The watcher observes without starting a stream, so it does not count as a consumer itself.
    // The value goes 0, 1 with the first start, stays 1 through the second start and the first
    // stop, and returns to 0 when the second consumer is gone.
    void streamActiveFollowsTheConsumers()
    {
        auto watcher = connect();
        auto first = connect();
        auto second = connect();
        QVERIFY(watcher && first && second);
        // Atomic so that the handler may run on a thread other than the test's. The other variable
        // starts at -1, which is neither of the two values that can be announced.
        std::atomic<int> changes{0};
        std::atomic<double> last{-1};
        watcher->setPropertiesChangedHandler([&](const PropertyMap& map) {
            // A notification can carry other properties, so it is counted only when the
            // stream-active value is in it.
            if (auto it = map.find(address("vstr").name()); it != map.end()) {
                last = std::get<double>(it->second);
                ++changes;
            }
        });
        QVERIFY(first->startStream());
        QVERIFY(second->startStream());
        QTRY_COMPARE(last.load(), 1.0);
        QCOMPARE(numberOf(watcher->property(address("vstr"))), 1.0);
        QVERIFY(watcher->describe()->running);
        QVERIFY(first->stopStream());
        // The value is 1 already, so polling for it would succeed at once. The fixed wait gives a
        // wrong drop to 0 time to happen before the value is checked.
        QTest::qWait(100);
        QCOMPARE(numberOf(watcher->property(address("vstr"))), 1.0);
        second.reset(); // the last consumer goes away without a stop
        QTRY_COMPARE(last.load(), 0.0);
        // An exact count, because the second start and the first stop must not announce a value
        // that did not change.
        QCOMPARE(changes.load(), 2); // one change each way
        QVERIFY(!watcher->describe()->running);
    }

    void sendsTestPatternAtThirtyFramesPerSecondInBothFormats()
    {
        // Widgets are configured, yet the test pattern goes out with nothing on it.
        auto client = connect();
        QVERIFY(client);
        // The widget covers the whole picture, so drawing it would disturb the pixel checks that
        // follow.
        QVERIFY(client->setProperty(
            address("vwcf"),
            QByteArray(
                R"({"widgets":[{"id":"w","kind":"generic","name":"G","enabled":true,"position":{"x":0,"y":0},"size":{"width":1,"height":1}}]})")));
        // Chosen before the start, so that the first frame already has the size checked below.
        QVERIFY(client->setStreamProperties({{kStreamActiveFormatIndex, 0.0}}));
        QVERIFY(client->startStream());
        auto first = client->nextFrame(5s);
        QVERIFY(first);
        // The first frame of a stream carries this flag, while a second one that follows without a
        // gap has none.
        QCOMPARE(first->flags, quint32(0x40));
        QCOMPARE(first->image.size(), QSize(1280, 720));
        QCOMPARE(first->image.pixel(0, 0), qRgb(0x1e, 0x29, 0x3b));
        // The band is 320x120 and centred: (1280 - 320) / 2 = 480 and (720 - 120) / 2 = 300, so it
        // covers columns 480 to 799 and rows 300 to 419. The checks sit on its first and last
        // pixels and just beyond them, which catches a shift by one.
        QCOMPARE(first->image.pixel(480, 300), qRgb(0x06, 0xd0, 0xd0));
        QCOMPARE(first->image.pixel(799, 419), qRgb(0x06, 0xd0, 0xd0));
        QCOMPARE(first->image.pixel(479, 300), qRgb(0x1e, 0x29, 0x3b));
        QCOMPARE(first->image.pixel(800, 419), qRgb(0x1e, 0x29, 0x3b));
        QCOMPARE(first->image.pixel(640, 420), qRgb(0x1e, 0x29, 0x3b));
        QCOMPARE(first->image.pixel(1279, 719), qRgb(0x1e, 0x29, 0x3b));
        auto second = client->nextFrame(5s);
        QVERIFY(second);
        // Flagged only after a gap: a reader held up past a few frames loses the oldest.
        if (second->sequence == first->sequence + 1)
            QCOMPARE(second->flags, quint32(0));
        // Holds even when frames were lost in between, unlike the flag check above, which needs
        // neighbouring sequence numbers.
        QVERIFY(second->ptsNs > first->ptsNs);

        const int frames = countFrames(*client, 2000ms);
        QVERIFY2(pacedAtThirty(frames), qPrintable(QString::number(frames)));

        // An index outside the two formats is moved to the nearest one and not refused: 5 becomes
        // 1 here, and -1 becomes 0 further down.
        QVERIFY(client->setStreamProperties({{kStreamActiveFormatIndex, 5.0}})); // clamped to 1
        QCOMPARE(numberOf(client->streamProperties({kStreamActiveFormatIndex})->at(kStreamActiveFormatIndex)),
                 1.0);
        // Wait for the new size first, then empty the queue. Without both steps a 720p frame sent
        // before the switch could be taken for the result.
        QTRY_COMPARE(client->announcedFrameSize(), QSize(1920, 1080));
        while (client->nextFrame(0ms)) {
        }
        auto large = client->nextFrame(5s);
        QVERIFY(large);
        QCOMPARE(large->image.size(), QSize(1920, 1080));
        // The band keeps its 320x120 pixels at the larger size, now from column 800 to 1119 and
        // from row 480 to 599.
        QCOMPARE(large->image.pixel(800, 480), qRgb(0x06, 0xd0, 0xd0));
        QCOMPARE(large->image.pixel(1119, 599), qRgb(0x06, 0xd0, 0xd0));
        QCOMPARE(large->image.pixel(799, 480), qRgb(0x1e, 0x29, 0x3b));
        const int largeFrames = countFrames(*client, 2000ms);
        QVERIFY2(pacedAtThirty(largeFrames), qPrintable(QString::number(largeFrames)));
        // Covers the stream at both sizes, so the switch between them must not have produced a
        // frame the client turned down.
        QCOMPARE(client->rejectedFrames(), quint64(0));
        QVERIFY(client->setStreamProperties({{kStreamActiveFormatIndex, -1.0}}));
        QCOMPARE(numberOf(client->streamProperties({kStreamActiveFormatIndex})->at(kStreamActiveFormatIndex)),
                 0.0);
        // The duration is given in seconds, hence 1/30 for 30 frames a second.
        QCOMPARE(numberOf(client->streamProperties({kStreamFrameDuration})->at(kStreamFrameDuration)),
                 1.0 / 30.0);
        QVERIFY(client->stopStream());
    }

    // One well-behaved consumer stays connected from start to end while other connections
    // misbehave. Its frame rate, measured last, shows whether they affected it.
    void badPeersAreRefusedAndFramesKeepTheirRate()
    {
        auto consumer = connect();
        QVERIFY(consumer);
        QVERIFY(consumer->startStream());
        const QString socketPath = CameraDeviceClient::devices().front().socketPath;

        // A consumer that stops reading, and one that vanishes mid-stream.
        int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Reused by the later raw connections and by the forked child. Zeroing it and copying one
        // byte less than the field holds keeps the path terminated.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, QFile::encodeName(socketPath).constData(), sizeof(addr.sun_path) - 1);
        QCOMPARE(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        const char start[] = "\x1d\0\0\0{\"type\":\"start_stream\",\"id\":1}";
        // The length comes from sizeof less the literal's closing zero, because strlen would stop
        // at the first zero byte of the length prefix.
        QCOMPARE(::write(stalled, start, sizeof(start) - 1), ssize_t(sizeof(start) - 1));
        {
            auto leaving = connect();
            QVERIFY(leaving->startStream());
            // At least one frame is received before the block ends and destroys the client, so the
            // connection goes away while its stream is running and without a stop.
            QVERIFY(leaving->nextFrame(5s));
        }

        // Malformed frames close only that connection.
        for (const QByteArray& garbage :
             {QByteArray("\xff\xff\xff\x7f", 4), QByteArray("\x05\0\0\0{nope", 9)}) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            // The first sample is a bare length prefix announcing 0x7fffffff bytes. The second
            // announces five bytes and delivers five, {nope, which are not JSON. One fails on its
            // length, the other on its content.
            QCOMPARE(::write(fd, garbage.constData(), std::size_t(garbage.size())), ssize_t(garbage.size()));
            char buffer[16];
            // A blocking read: it returns 0 or an error once the extension closes the connection.
            // It has no timeout, so a connection left open and silent would hold the test here.
            QVERIFY(::read(fd, buffer, sizeof(buffer)) <= 0);
            ::close(fd);
        }

        // A payload over the limit is refused, nothing stored.
        QString error;
        // One byte above the limit, the smallest payload that has to be refused.
        QVERIFY(!consumer->setProperty(address("bgcf"), QByteArray(kMaximumPropertyData + 1, 'x'), &error));
        QVERIFY2(error.contains(QStringLiteral("larger than")), qPrintable(error));
        // What remains is the 15-byte value stored by the round-trip test, far below the size just
        // refused.
        QVERIFY(dataOf(consumer->property(address("bgcf"))).size() < 100);

        // Another executable of this user may read but not write.
        QProcess tool;
        // The copy includes the runtime directory set in initTestCase, which the tool needs to
        // find this extension and not one of the user's session.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        tool.setProcessEnvironment(env);
        QTemporaryDir dir;
        QFile payload(dir.filePath(QStringLiteral("p.json")));
        QVERIFY(payload.open(QIODevice::WriteOnly));
        payload.write(R"({"mode":"blur"})");
        // Closed before the tool starts, so that the content has left QFile's buffer and is in the
        // file.
        payload.close();
        tool.start(QStringLiteral(KESTRELON_TOOLS_DIR "/kestrelon-camera-snapshot"),
                   {QStringLiteral("--set"), QStringLiteral("bgcf=") + payload.fileName()});
        QVERIFY(tool.waitForFinished(10000));
        // The refusal has to be visible on both sides: the tool fails and says why, and the
        // extension logs the attempt.
        QCOMPARE(tool.exitCode(), 1);
        QVERIFY(tool.readAllStandardError().contains("not authorised"));
        QTRY_VERIFY(m_extension->log().contains("refused a property write"));

        // A process of another user is refused even when the socket is reachable.
        if (::geteuid() == 0) {
            // Changing the user takes root. The folders are opened for passing through and the
            // socket for writing, which connecting requires, so that the refusal comes from the
            // extension and not from file permissions.
            const QString folder = QFileInfo(socketPath).absolutePath();
            for (const QString& path :
                 {m_runtime.path(), m_runtime.path() + QStringLiteral("/kestrelon"), folder})
                QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0711), 0);
            QCOMPARE(::chmod(QFile::encodeName(socketPath).constData(), 0666), 0);
            // The child keeps to plain system calls and leaves through _exit. The exit handlers
            // and static destructors of the copied test process must not run a second time.
            const pid_t child = ::fork();
            if (child == 0) {
                // The exit code tells the parent how far the child got: 3 if it could not change
                // its user, 2 if it could not connect, 1 if it received an answer, 0 if reading
                // gave nothing.
                int code = 3;
                // The group has to change first; once the user is no longer root, the process may
                // not change its group.
                if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                        code = 2;
                    } else {
                        const char describe[] = "\x1f\0\0\0{\"type\":\"describe\",\"id\":1}  ";
                        // The extension may already have closed the connection: no SIGPIPE.
                        (void)::send(fd, describe, sizeof(describe) - 1, MSG_NOSIGNAL);
                        char buffer[64];
                        code = ::read(fd, buffer, sizeof(buffer)) > 0 ? 1 : 0;
                    }
                }
                ::_exit(code);
            }
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
            QTRY_VERIFY(m_extension->log().contains("refused a client of uid 65534"));
            // Back to owner only, because the tests that follow keep using the same runtime
            // directory.
            for (const QString& path :
                 {m_runtime.path(), m_runtime.path() + QStringLiteral("/kestrelon"), folder})
                ::chmod(QFile::encodeName(path).constData(), 0700);
        }

        // Through all of it the remaining consumer kept its frame rate.
        const int frames = countFrames(*consumer, 2000ms);
        QVERIFY2(pacedAtThirty(frames), qPrintable(QString::number(frames)));
        ::close(stalled);
        QVERIFY(m_extension->isRunning());
    }

    void syntheticCameraFramesReachTheConsumer()
    {
        // Taken before the restart, since the old device and its identifier are gone afterwards.
        const QString firstID = CameraDeviceClient::devices().front().deviceID;
        // Released before the new one is built. Assigning directly would construct the second
        // extension while the first was still alive, and two devices could be listed.
        m_extension.reset();
        m_extension = std::make_unique<ExtensionProcess>(QStringLiteral("synthetic"));
        QVERIFY(m_extension->waitForDevice());
        // A new launch: same name, new identifier, and the old socket is gone.
        const auto devices = CameraDeviceClient::devices();
        QCOMPARE(devices.size(), std::size_t(1));
        QCOMPARE(devices.front().name, QStringLiteral("kestrelon Virtual Camera"));
        QVERIFY(devices.front().deviceID != firstID);
        auto client = connect();
        QVERIFY(client);
        QVERIFY(client->startStream());
        QTRY_VERIFY(m_extension->log().contains("using camera: Synthetic Camera"));
        // The first frames may be test patterns until the camera delivers.
        std::optional<CameraDeviceClient::Frame> frame;
        // Pixel (2, 2) tells the synthetic picture from the test pattern. The loop takes up to 60
        // frames and keeps the last one, so if the camera never shows up the checks below fail on
        // that frame.
        for (int i = 0; i < 60 && !(frame && frame->image.pixel(2, 2) == qRgb(0xc0, 0x30, 0x90)); ++i)
            frame = client->nextFrame(5s);
        QVERIFY(frame);
        QCOMPARE(frame->image.size(), QSize(1280, 720));
        QCOMPARE(frame->image.pixel(2, 2), qRgb(0xc0, 0x30, 0x90));
        // The centre lies inside the test pattern's band, so a different colour there confirms
        // that no pattern is showing through.
        QVERIFY(frame->image.pixel(640, 360) != qRgb(0x06, 0xd0, 0xd0));
        // Half a second is about 15 frames of movement. The queue is then emptied so that the next
        // frame is a recent one and not an immediate neighbour of the first.
        QTest::qWait(500);
        while (client->nextFrame(0ms)) {
        }
        auto later = client->nextFrame(5s);
        QVERIFY(later);
        QVERIFY(later->image != frame->image); // the picture moves
        const int frames = countFrames(*client, 2000ms);
        QVERIFY2(pacedAtThirty(frames), qPrintable(QString::number(frames)));

        // After a format switch the camera comes back at the new size.
        QVERIFY(client->setStreamProperties({{kStreamActiveFormatIndex, 1.0}}));
        // The session has to be running at the new size before frames are judged. Test patterns of
        // 1920x1080 may still come first, so the loop below asks for both the width and the
        // camera's colour.
        QTRY_VERIFY(m_extension->log().contains("capture session started at 1920x1080"));
        std::optional<CameraDeviceClient::Frame> large;
        for (int i = 0; i < 60 && !(large && large->image.width() == 1920 &&
                                    large->image.pixel(2, 2) == qRgb(0xc0, 0x30, 0x90));
             ++i)
            large = client->nextFrame(5s);
        QVERIFY(large);
        QCOMPARE(large->image.size(), QSize(1920, 1080));
        QCOMPARE(large->image.pixel(2, 2), qRgb(0xc0, 0x30, 0x90));
        QCOMPARE(client->rejectedFrames(), quint64(0));
    }

    // One enabled card and one disabled card, both painted green, at known places.
    static QByteArray twoCards()
    {
        // Positions and sizes are fractions of the picture. At 1280x720 the enabled card is
        // 320x180 pixels with its corner at (640, 360), and the disabled one has its corner at
        // (64, 432).
        return R"({"widgets":[
            {"id":"on","kind":"test_card","name":"On","enabled":true,"position":{"x":0.5,"y":0.5},
             "size":{"width":0.25,"height":0.25},"config":{"bg_color":"#00FF00"}},
            {"id":"off","kind":"test_card","name":"Off","enabled":false,"position":{"x":0.05,"y":0.6},
             "size":{"width":0.25,"height":0.25},"config":{"bg_color":"#00FF00"}}]})";
    }

    // A plain part of each card: right of its texts, between the divider and the content line.
    static QPoint insideCard(const QSize& frame, double x, double y)
    {
        // The 0.25 repeats the card size from twoCards and has to change with it. For the enabled
        // card at 1280x720 the point is about (896, 459), which is 80 % across and 55 % down.
        return QPoint(int(frame.width() * (x + 0.25 * 0.8)), int(frame.height() * (y + 0.25 * 0.55)));
    }

    // Leaves some room for rounding in the drawing, yet excludes the test pattern's band, whose
    // blue of 208 is far above the limit.
    static bool isGreen(QRgb pixel) { return qGreen(pixel) > 230 && qRed(pixel) < 25 && qBlue(pixel) < 25; }

    void widgetsAreDrawnOnCameraFramesOnly()
    {
        // The synthetic camera of the previous test is still streaming.
        auto client = connect();
        QVERIFY(client);
        QVERIFY(client->setProperty(address("vwcf"), twoCards()));
        QVERIFY(client->startStream());
        std::optional<CameraDeviceClient::Frame> frame;
        // Camera and widgets come into effect independently, so a frame is accepted when it shows
        // both. After 90 frames the last one is left for the checks below to fail on.
        for (int i = 0; i < 90; ++i) {
            frame = client->nextFrame(5s);
            if (frame && frame->image.pixel(2, 2) == qRgb(0xc0, 0x30, 0x90) &&
                isGreen(frame->image.pixel(insideCard(frame->image.size(), 0.5, 0.5))))
                break;
        }
        QVERIFY(frame);
        QCOMPARE(frame->image.pixel(2, 2), qRgb(0xc0, 0x30, 0x90)); // the camera picture is underneath
        QVERIFY(isGreen(frame->image.pixel(insideCard(frame->image.size(), 0.5, 0.5))));
        // Looks where the disabled card would be. It shares the enabled card's colour, so drawing
        // it by mistake would be noticed.
        QVERIFY(!isGreen(frame->image.pixel(insideCard(frame->image.size(), 0.05, 0.6))));
        const QString saved =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("camera-widgets.png"));
        // Kept beside the test binary for a person to look at; the result of saving does not
        // affect the test.
        frame->image.save(saved);
        qInfo("camera frame with widgets: %s", qPrintable(saved));

        // Without a camera the test pattern goes out bare.
        client.reset();
        m_extension.reset();
        m_extension = std::make_unique<ExtensionProcess>(QStringLiteral("none"));
        QVERIFY(m_extension->waitForDevice());
        client = connect();
        QVERIFY(client);
        QVERIFY(client->setProperty(address("vwcf"), twoCards()));
        QVERIFY(client->startStream());
        // Without this wait the frames below could predate the widget configuration, and the
        // absence of green would prove nothing.
        QTRY_VERIFY(m_extension->log().contains("Received widget config from the application"));
        for (int i = 0; i < 15; ++i) {
            const auto pattern = client->nextFrame(5s);
            QVERIFY(pattern);
            QVERIFY(!isGreen(pattern->image.pixel(insideCard(pattern->image.size(), 0.5, 0.5))));
        }
    }

    // Starts from a new process so that no format or widget configuration of an earlier test is in
    // force and the first frames are 1280x720.
    void highResolutionSwitchAndBackgroundReachTheFrames()
    {
        m_extension.reset();
        m_extension = std::make_unique<ExtensionProcess>(QStringLiteral("synthetic"));
        QVERIFY(m_extension->waitForDevice());
        auto client = connect();
        QVERIFY(client);
        QVERIFY(client->startStream());
        // Frames of another size are skipped until the first match; then 20 matches in a row are
        // required. Three 720p frames followed by twenty 1080p ones pass, while a 720p frame after
        // five 1080p ones fails. The limit of 150 frames is five seconds at 30 a second.
        auto waitForSize = [&](QSize size) {
            // After the first frame of the new size, every frame has it, camera frames included.
            int matching = 0;
            for (int i = 0; i < 150 && matching < 20; ++i) {
                const auto frame = client->nextFrame(5s);
                if (!frame)
                    return false;
                if (frame->image.size() == size)
                    ++matching;
                else if (matching > 0)
                    return false;
            }
            return matching == 20;
        };
        QVERIFY(waitForSize(QSize(1280, 720)));
        QVERIFY(client->setProperty(address("vwcf"), R"({"widgets":[],"prefer_high_res":true})"));
        // Read without polling: the active format must have changed by the time the property write
        // returns.
        QCOMPARE(numberOf(client->streamProperties({kStreamActiveFormatIndex})->at(kStreamActiveFormatIndex)),
                 1.0);
        QVERIFY(waitForSize(QSize(1920, 1080)));
        QCOMPARE(client->announcedFrameSize(), QSize(1920, 1080));
        QTRY_VERIFY(
            m_extension->log().contains("Resolution preference changed: 720p → 1080p; reconfiguring"));
        QVERIFY(client->setProperty(address("vwcf"), R"({"widgets":[],"prefer_high_res":false})"));
        QVERIFY(waitForSize(QSize(1280, 720)));
        QCOMPARE(client->announcedFrameSize(), QSize(1280, 720));

        // A replacement picture behind the person: the synthetic picture has nobody in it, so
        // most of the frame turns red once the segmenter has a mask.
        if (!QFileInfo::exists(paths::shareDirectory() + QStringLiteral("/models")))
            QSKIP("the segmentation models are not staged (scripts/install-deps fetches them)");
        // Has the 16:9 shape of the frames, and its 64x36 pixels turn up again in the log line
        // checked below.
        QImage red(64, 36, QImage::Format_RGB32);
        red.fill(Qt::red);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        red.save(&buffer, "JPEG", 95);
        // Base64 contains neither quotes nor backslashes, so it can be placed in the JSON string
        // without escaping.
        QVERIFY(client->setProperty(address("bgcf"),
                                    "{\"mode\":\"image\",\"image_data\":\"" + jpeg.toBase64() + "\"}"));
        // Samples the centre of each 16x16 block, 80 x 45 = 3600 points at 1280x720, and returns
        // the share that is red. The thresholds allow for JPEG loss and leave out the synthetic
        // camera's (2, 2) colour, whose red is 192.
        auto redShare = [](const QImage& image) {
            int red = 0;
            int all = 0;
            for (int y = 8; y < image.height(); y += 16)
                for (int x = 8; x < image.width(); x += 16, ++all)
                    red += qRed(image.pixel(x, y)) > 200 && qGreen(image.pixel(x, y)) < 60 ? 1 : 0;
            return double(red) / all;
        };
        double share = 0;
        // Stops as soon as half of the samples are red, since the segmenter may need many frames
        // before its first mask.
        for (int i = 0; i < 150 && share < 0.5; ++i) {
            const auto frame = client->nextFrame(5s);
            QVERIFY(frame);
            share = redShare(frame->image);
        }
        QVERIFY2(share >= 0.5, qPrintable(QString::number(share)));
        QTRY_VERIFY(m_extension->log().contains("background mode → image (64x36)"));
        // "none" gives the camera picture back.
        QVERIFY(client->setProperty(address("bgcf"), R"({"mode":"none"})"));
        // The share carried over from above is at least 0.5, so this loop fetches at least one new
        // frame before the final check.
        for (int i = 0; i < 150 && share > 0.05; ++i) {
            const auto frame = client->nextFrame(5s);
            QVERIFY(frame);
            share = redShare(frame->image);
        }
        QVERIFY2(share <= 0.05, qPrintable(QString::number(share)));
    }
};

// The main function without a GUI suits a test that handles images as data and opens no window, so
// it runs without a display.
QTEST_GUILESS_MAIN(CameraExtensionTest)
#include "tst_camera_extension.moc"
