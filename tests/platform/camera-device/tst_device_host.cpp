#include "camera-device/CameraDeviceClient.h"
#include "camera-device/CameraExtensionDevice.h"
#include "camera-device/CameraExtensionProvider.h"
#include "camera-device/CameraExtensionStream.h"
#include "core/SerialQueue.h"
#include "ipc/Server.h"
#include "ipc/UniqueFd.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

const QString kConfig = PropertyAddress{QStringLiteral("vwcf")}.name();
const QString kActive = PropertyAddress{QStringLiteral("vstr")}.name();

class TestDevice : public CameraDeviceSource
{
public:
    QStringList availableProperties() const override { return {kConfig, kActive}; }
    PropertyMap deviceProperties(const QStringList& names) override
    {
        std::lock_guard lock(mutex);
        PropertyMap map;
        if (names.contains(kConfig))
            map[kConfig] = config;
        if (names.contains(kActive))
            map[kActive] = 0.0;
        return map;
    }
    void setDeviceProperties(const PropertyMap& properties) override
    {
        std::lock_guard lock(mutex);
        ++writes;
        if (auto it = properties.find(kConfig);
            it != properties.end() && std::holds_alternative<QByteArray>(it->second))
            config = std::get<QByteArray>(it->second);
    }
    std::mutex mutex;
    QByteArray config;
    int writes = 0;
};

class TestStream : public CameraStreamSource
{
public:
    std::vector<StreamFormat> formats() const override { return {{kPixelFormat32BGRA, 64, 48, 1, 30}}; }
    QStringList availableProperties() const override { return {kStreamActiveFormatIndex}; }
    PropertyMap streamProperties(const QStringList&) override { return {{kStreamActiveFormatIndex, 0.0}}; }
    void setStreamProperties(const PropertyMap&) override {}
    bool authorizedToStartStream(const PeerCredentials&) override { return true; }
    void startStream() override { ++starts; }
    void stopStream() override { ++stops; }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

QImage filled(int w, int h, QRgb color)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

struct Host
{
    explicit Host(QStringList writers)
        : provider({dir.path() + QStringLiteral("/devices"), std::move(writers), false}),
          device(QStringLiteral("test Virtual Camera"), QStringLiteral("dev-1"), deviceSource),
          stream(QStringLiteral("test Stream"), QStringLiteral("stream-1"), streamSource)
    {
        device.addStream(&stream);
        provider.addDevice(&device);
    }
    QTemporaryDir dir;
    TestDevice deviceSource;
    TestStream streamSource;
    CameraExtensionProvider provider;
    CameraExtensionDevice device;
    CameraExtensionStream stream;
    QString directory() const { return dir.path() + QStringLiteral("/devices"); }
};

QString self()
{
    return QCoreApplication::applicationFilePath();
}

} // namespace

class DeviceHostTest : public QObject
{
    Q_OBJECT
private slots:
    // Each extension start makes a new socket and a crash leaves the old one: enumeration
    // removes those whose owner is gone, and leaves a live one and one just being set up.
    void enumerationRemovesAbandonedSockets()
    {
        Host host({self()});
        QVERIFY(host.provider.startService());
        const auto abandoned = [&](const QString& name) {
            const QString path = host.directory() + QLatin1Char('/') + name;
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, QFile::encodeName(path).constData());
            [[maybe_unused]] const int bound =
                ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            return path; // closed without listening: as after a crash
        };
        const QString old = abandoned(QStringLiteral("crashed-earlier.sock"));
        const timeval past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        QCOMPARE(::utimes(QFile::encodeName(old).constData(), past), 0);
        const QString young = abandoned(QStringLiteral("starting-now.sock"));
        QVERIFY(QFileInfo::exists(old));

        const auto devices = CameraDeviceClient::devices(host.directory());
        QCOMPARE(devices.size(), std::size_t(1));
        QCOMPARE(devices[0].name, QStringLiteral("test Virtual Camera"));
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(young));
        QVERIFY(QFileInfo::exists(devices[0].socketPath));
    }

    void enumeratesAndRoundTripsProperties()
    {
        Host host({self()});
        QVERIFY(host.provider.startService());
        const auto devices = CameraDeviceClient::devices(host.directory());
        QCOMPARE(devices.size(), std::size_t(1));
        QCOMPARE(devices[0].name, QStringLiteral("test Virtual Camera"));
        QCOMPARE(devices[0].streamName, QStringLiteral("test Stream"));
        QCOMPARE(devices[0].formats.at(0).width, 64);
        QVERIFY(!devices[0].running);

        QString error;
        auto client =
            CameraDeviceClient::connectToDevice(QStringLiteral("Virtual"), &error, host.directory());
        QVERIFY2(client, qPrintable(error));
        const QByteArray payload("{\"widgets\":[]}\0\xff", 16);
        QVERIFY2(client->setProperty({QStringLiteral("vwcf")}, payload, &error), qPrintable(error));
        auto value = client->property({QStringLiteral("vwcf")}, &error);
        QVERIFY(value);
        QCOMPARE(std::get<QByteArray>(*value), payload);

        std::atomic<int> notified{0};
        client->setPropertiesChangedHandler([&](const PropertyMap& map) {
            if (map.count(kActive) && std::get<double>(map.at(kActive)) == 1.0)
                ++notified;
        });
        host.device.notifyPropertiesChanged({{kActive, 1.0}});
        QTRY_COMPARE(notified.load(), 1);
    }

    void refusesWritesFromOtherExecutablesAndBadPayloads_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not our application") << false << "small"
                                             << "not authorised";
        QTest::newRow("payload over the limit") << true << "huge"
                                                << "larger than";
    }

    void refusesWritesFromOtherExecutablesAndBadPayloads()
    {
        QFETCH(bool, allowed);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        Host host(allowed ? QStringList{self()} : QStringList{QStringLiteral("/usr/bin/true")});
        QVERIFY(host.provider.startService());
        auto client =
            CameraDeviceClient::connectToDevice(QStringLiteral("Virtual"), nullptr, host.directory());
        QVERIFY(client);
        const QByteArray payload(kind == QLatin1String("huge") ? kMaximumPropertyData + 1 : 10, 'x');
        QString error;
        QVERIFY(!client->setProperty({QStringLiteral("vwcf")}, payload, &error));
        QVERIFY2(error.contains(expected), qPrintable(error));
        QCOMPARE(host.deviceSource.writes, 0);
        QVERIFY(client->isConnected()); // the connection stays usable for reads
        QVERIFY(client->property({QStringLiteral("vwcf")}));
    }

    void consumersAreCountedAndGetEveryAnnouncedSize()
    {
        Host host({self()});
        QVERIFY(host.provider.startService());
        auto first =
            CameraDeviceClient::connectToDevice(QStringLiteral("Virtual"), nullptr, host.directory());
        auto second =
            CameraDeviceClient::connectToDevice(QStringLiteral("Virtual"), nullptr, host.directory());
        QVERIFY(first && second);
        QVERIFY(first->startStream());
        QVERIFY(second->startStream());
        QCOMPARE(host.streamSource.starts.load(), 1);
        QVERIFY(first->describe()->running);

        host.stream.send(filled(64, 48, qRgb(10, 20, 30)), kFrameDiscontinuitySampleDropped, 1000);
        host.stream.send(filled(32, 16, qRgb(200, 100, 50)), 0, 2000);
        for (auto* client : {first.get(), second.get()}) {
            auto a = client->nextFrame(5s);
            QVERIFY(a);
            QCOMPARE(a->image.size(), QSize(64, 48));
            QCOMPARE(a->image.pixel(5, 5), qRgb(10, 20, 30));
            QCOMPARE(a->flags, kFrameDiscontinuitySampleDropped);
            QCOMPARE(a->ptsNs, quint64(1000));
            auto b = client->nextFrame(5s);
            QVERIFY(b);
            QCOMPARE(b->image.size(), QSize(32, 16));
            QCOMPARE(b->image.pixel(31, 15), qRgb(200, 100, 50));
            QCOMPARE(b->sequence, a->sequence + 1);
            QCOMPARE(client->announcedFrameSize(), QSize(32, 16));
        }
        QVERIFY(first->stopStream());
        QCOMPARE(host.streamSource.stops.load(), 0);
        // The last consumer vanishing without a stop still stops the stream, once.
        second.reset();
        QTRY_COMPARE(host.streamSource.stops.load(), 1);
        QVERIFY(!first->describe()->running);
    }

    // A frame drawn straight into a ring slot arrives whole; frames sent while it is being drawn
    // never use its slot, and an abandoned one is never announced.
    void framesDrawnInTheirSlotArriveWhole()
    {
        Host host({self()});
        QVERIFY(host.provider.startService());
        QVERIFY(!host.stream.beginFrame(QSize(64, 48))); // nobody reads frames yet
        auto client =
            CameraDeviceClient::connectToDevice(QStringLiteral("Virtual"), nullptr, host.directory());
        QVERIFY(client && client->startStream());

        auto target = host.stream.beginFrame(QSize(64, 48));
        QVERIFY(target);
        QCOMPARE(target->image.size(), QSize(64, 48));
        QVERIFY(!host.stream.beginFrame(QSize(64, 48))); // one at a time
        // Frames sent meanwhile go to other slots, so the drawing is not overwritten.
        for (int i = 0; i < 3; ++i)
            host.stream.send(filled(64, 48, qRgb(1, 2, 3)), 0, quint64(100 + i));
        target->image.fill(qRgb(40, 80, 120));
        target->image.setPixel(63, 47, qRgb(255, 0, 0));
        host.stream.commitFrame(*target, kFrameDiscontinuitySampleDropped, 500);
        QCOMPARE(target->slot, -1);

        std::vector<CameraDeviceClient::Frame> frames;
        for (int i = 0; i < 4; ++i) {
            auto frame = client->nextFrame(5s);
            QVERIFY(frame);
            frames.push_back(*frame);
        }
        for (int i = 0; i < 3; ++i)
            QCOMPARE(frames[size_t(i)].image.pixel(10, 10), qRgb(1, 2, 3));
        QCOMPARE(frames[3].image.pixel(10, 10), qRgb(40, 80, 120));
        QCOMPARE(frames[3].image.pixel(63, 47), qRgb(255, 0, 0));
        QCOMPARE(frames[3].flags, kFrameDiscontinuitySampleDropped);
        QCOMPARE(frames[3].ptsNs, quint64(500));

        // The client hands slots back as it reads them; once it has, a new target is granted.
        std::optional<CameraExtensionStream::FrameTarget> abandoned;
        for (int i = 0; i < 500 && !abandoned; ++i) {
            abandoned = host.stream.beginFrame(QSize(64, 48));
            if (!abandoned)
                QTest::qWait(10);
        }
        QVERIFY(abandoned);
        abandoned->image.fill(qRgb(9, 9, 9));
        host.stream.abandonFrame(*abandoned);
        host.stream.send(filled(64, 48, qRgb(7, 7, 7)), 0, 600);
        auto last = client->nextFrame(5s);
        QVERIFY(last);
        QCOMPARE(last->image.pixel(10, 10), qRgb(7, 7, 7));
        QVERIFY(!client->nextFrame(300ms));
        QCOMPARE(client->rejectedFrames(), quint64(0));
    }

    // A consumer that stops reading keeps the frames it was sent: they stay readable, it misses
    // the frames after them, and the other consumers get every frame.
    void aConsumerThatFallsBehindMissesFramesButNeverReadsAnOverwrittenOne()
    {
        Host host({self()});
        QVERIFY(host.provider.startService());
        auto reader =
            CameraDeviceClient::connectToDevice(QStringLiteral("Virtual"), nullptr, host.directory());
        QVERIFY(reader && reader->startStream());
        const QString socket = host.provider.socketPath(&host.device);

        // The slow consumer: records what it is sent and reads nothing until told to. Its state
        // outlives its queue, which may still be handling a notice when the test ends.
        std::mutex mutex;
        std::vector<SealedBuffer> ring;
        std::vector<QJsonObject> frames;
        SerialQueue queue(QStringLiteral("slow consumer"));
        auto channel = connectToSocket(socket, queue);
        QVERIFY(channel);
        channel->start(
            [&](Message&& message) {
                std::lock_guard lock(mutex);
                const QString type = message.header.value(QStringLiteral("type")).toString();
                if (type == QLatin1String("ring")) {
                    for (UniqueFd& fd : message.fds)
                        ring.push_back(*SealedBuffer::adopt(std::move(fd), 0));
                } else if (type == QLatin1String("frame")) {
                    frames.push_back(message.header);
                }
            },
            [] {});
        QVERIFY(channel->call({{QStringLiteral("type"), QStringLiteral("start_stream")}}, 5s));

        auto readable = [&](const QJsonObject& h) {
            return readFrameSlot(ring[size_t(h.value(QStringLiteral("slot")).toInt())],
                                 quint64(h.value(QStringLiteral("seq")).toDouble()), 64, 48, 64 * 4)
                .has_value();
        };
        // The other consumer keeps reading. (A frame that finds every slot still held, while its
        // hand-backs are on their way, is dropped for everyone.)
        int readerFrames = 0;
        for (int i = 0; i < 12; ++i) {
            host.stream.send(filled(64, 48, qRgb(i, 2 * i, 3 * i)), 0, quint64(i));
            readerFrames += reader->nextFrame(2s) ? 1 : 0;
        }
        QCOMPARE(reader->rejectedFrames(), quint64(0));
        // The slow consumer's notices come on its own queue: at least the first one arrives.
        QVERIFY(QTest::qWaitFor(
            [&] {
                std::lock_guard lock(mutex);
                return !frames.empty();
            },
            10000));
        std::vector<QJsonObject> held;
        {
            std::lock_guard lock(mutex);
            held = frames;
        }
        QVERIFY2(held.size() >= 1 && int(held.size()) < readerFrames,
                 qPrintable(QStringLiteral("%1 held, %2 read").arg(held.size()).arg(readerFrames)));
        for (const QJsonObject& h : held)
            QVERIFY(readable(h));

        // Handing the slots back lets frames through again.
        for (const QJsonObject& h : held)
            channel->send({{QStringLiteral("type"), QStringLiteral("release_frame")},
                           {QStringLiteral("slot"), h.value(QStringLiteral("slot"))},
                           {QStringLiteral("seq"), h.value(QStringLiteral("seq"))}});
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                host.stream.send(filled(64, 48, qRgb(99, 99, 99)), 0, 99);
                reader->nextFrame(500ms);
                std::lock_guard lock(mutex);
                return frames.size() > held.size();
            }(),
            20000);
        {
            std::lock_guard lock(mutex);
            QVERIFY(readable(frames.back()));
        }
        channel->close();
        queue.sync([] {});
    }

    void refusesPeersOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run a child as another user");
        Host host({self()});
        QVERIFY(host.provider.startService());
        // Loosen the folder as a misconfiguration would, to reach the peer check itself.
        const QString path = host.provider.socketPath(&host.device);
        QCOMPARE(::chmod(QFile::encodeName(host.dir.path()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(host.directory()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
        // Everything the child needs is prepared before fork: the parent has other threads.
        const QByteArray socketPath = QFile::encodeName(path);
        int result[2];
        QCOMPARE(::pipe(result), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(result[0]);
            char status = 'e';
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::strncpy(addr.sun_path, socketPath.constData(), sizeof(addr.sun_path) - 1);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                    status = 'c';
                } else {
                    const char request[] = "\x14\0\0\0{\"type\":\"describe\"}";
                    // The host may already have closed the connection: no SIGPIPE.
                    (void)::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
                    char buffer[64];
                    status = ::read(fd, buffer, sizeof(buffer)) > 0
                                 ? 'a'
                                 : 'r'; // answered / refused (closed or reset)
                }
            }
            (void)::write(result[1], &status, 1);
            ::_exit(0);
        }
        ::close(result[1]);
        char status = 0;
        QCOMPARE(::read(result[0], &status, 1), ssize_t(1));
        ::close(result[0]);
        ::waitpid(child, nullptr, 0);
        QCOMPARE(status, 'r');
    }
};

QTEST_GUILESS_MAIN(DeviceHostTest)
#include "tst_device_host.moc"
