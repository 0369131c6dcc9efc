// Launch-agent descriptions, their registration, and what a dial trusts.
#include "PiPSurfaceProtocol.h"
#include "SharedProtocol.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "ipc/Server.h"
#include "services/LaunchAgent.h"
#include "services/ServiceConnection.h"
#include "services/SharedSurface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <sys/stat.h>

using namespace platform;

// Exercises launch-agent descriptions, their registration, the connection to a service and the
// shared surface a service hands over. Apart from the check of the shipped descriptions, the tests
// work in temporary folders or in memory, so none depends on what another left behind. Where a
// service has to answer, it runs in this process on a SerialQueue of its own and meets the client
// at a socket path under the temporary folder. The client's callbacks pass their results to the
// test through promises, each waited on for at most five seconds, so a lost callback fails the
// test instead of hanging it.
class ServicesTest : public QObject
{
    Q_OBJECT
private slots:
    void descriptionParsing_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::newRow("minimal") << QByteArray("{\"label\":\"a\",\"services\":[\"x.y\"],\"program\":\"insetcaster\"}") << true;
        QTest::newRow("with arguments") << QByteArray("{\"label\":\"a\",\"services\":[\"x.y\"],\"program\":\"sub/tool\",\"arguments\":[\"--v\"]}") << true;
        // A program is named relative to the programs folder, so a leading slash, a ".." part and
        // an empty part between two slashes each make the whole description invalid.
        QTest::newRow("absolute program") << QByteArray("{\"label\":\"a\",\"services\":[\"x.y\"],\"program\":\"/bin/sh\"}") << false;
        QTest::newRow("program climbs out") << QByteArray("{\"label\":\"a\",\"services\":[\"x.y\"],\"program\":\"../../bin/sh\"}") << false;
        QTest::newRow("empty program part") << QByteArray("{\"label\":\"a\",\"services\":[\"x.y\"],\"program\":\"a//b\"}") << false;
        // A service name also becomes part of a socket path (see serviceSocketPath below), hence
        // no slash in it.
        QTest::newRow("service with a slash") << QByteArray("{\"label\":\"a\",\"services\":[\"../x\"],\"program\":\"p\"}") << false;
        QTest::newRow("no services") << QByteArray("{\"label\":\"a\",\"services\":[],\"program\":\"p\"}") << false;
        QTest::newRow("no label") << QByteArray("{\"services\":[\"x\"],\"program\":\"p\"}") << false;
        QTest::newRow("argument not a string") << QByteArray("{\"label\":\"a\",\"services\":[\"x\"],\"program\":\"p\",\"arguments\":[1]}") << false;
        QTest::newRow("not an object") << QByteArray("[]") << false;
    }

    void descriptionParsing()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QString error;
        const auto d = LaunchAgentDescription::parse(json, &error);
        QCOMPARE(d.has_value(), valid);
        // The error text is set exactly when parsing fails; callers may go by either.
        QCOMPARE(error.isEmpty(), valid);
        // Parsing what toJson wrote and writing it again must give the same bytes, so nothing is
        // lost or reordered on a round trip.
        if (d)
            QCOMPARE(LaunchAgentDescription::parse(d->toJson())->toJson(), d->toJson());
    }

    void registrationAndStatus()
    {
        QTemporaryDir root;
        ServiceDirectories dirs{root.filePath(QStringLiteral("sockets")), root.filePath(QStringLiteral("bundled")),
                                root.filePath(QStringLiteral("registered")), root.filePath(QStringLiteral("programs"))};
        // Only the bundled folder is made here. The registered one does not exist yet, so
        // registration has to create it, and create it private, which is checked further down.
        QDir().mkpath(dirs.bundledAgents);
        QFile f(dirs.bundledAgents + QStringLiteral("/PiPModeAgent.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"label\":\"com.kestrelon.app.pipmode\",\"services\":[\"QX4TMW7RZ2.com.kestrelon.app.pipmode\"],\"program\":\"insetcaster\"}");
        f.close();
        // Three states are told apart: bundled but not registered, registered (Enabled), and no
        // bundled description by that name (NotFound).
        QCOMPARE(launchAgentStatus(QStringLiteral("PiPModeAgent"), dirs), LaunchAgentStatus::NotRegistered);
        QCOMPARE(launchAgentStatus(QStringLiteral("DeskModeAgent"), dirs), LaunchAgentStatus::NotFound);
        QCOMPARE(launchAgentStatus(QStringLiteral("../PiPModeAgent"), dirs), LaunchAgentStatus::NotFound);
        QVERIFY(!registeredAgentForService(QStringLiteral("QX4TMW7RZ2.com.kestrelon.app.pipmode"), dirs));
        QString error;
        QVERIFY(!registerLaunchAgent(QStringLiteral("DeskModeAgent"), &error, dirs));
        QVERIFY(!error.isEmpty());
        QVERIFY(registerLaunchAgent(QStringLiteral("PiPModeAgent"), &error, dirs));
        QCOMPARE(launchAgentStatus(QStringLiteral("PiPModeAgent"), dirs), LaunchAgentStatus::Enabled);
        QVERIFY(paths::isPrivateDirectory(dirs.registeredAgents));
        // The lookup goes from a service name to the agent that declares it, not by the agent's
        // file name.
        const auto agent = registeredAgentForService(QStringLiteral("QX4TMW7RZ2.com.kestrelon.app.pipmode"), dirs);
        QVERIFY(agent);
        QCOMPARE(agent->program, QStringLiteral("insetcaster"));
        // The program is not installed: nothing to start.
        QVERIFY(resolveAgentProgram(*agent, dirs).isEmpty());
        QVERIFY(!launchAgent(*agent, dirs, &error));
        // A registration folder others may write to is not trusted.
        ::chmod(QFile::encodeName(dirs.registeredAgents).constData(), 0777);
        QVERIFY(!registeredAgentForService(QStringLiteral("QX4TMW7RZ2.com.kestrelon.app.pipmode"), dirs));
        ::chmod(QFile::encodeName(dirs.registeredAgents).constData(), 0700);
        // The folder is back at 0700 by now, so removal is tried on a folder that passes the
        // privacy check again.
        QVERIFY(unregisterLaunchAgent(QStringLiteral("PiPModeAgent"), &error, dirs));
        QCOMPARE(launchAgentStatus(QStringLiteral("PiPModeAgent"), dirs), LaunchAgentStatus::NotRegistered);
        QVERIFY(unregisterLaunchAgent(QStringLiteral("PiPModeAgent"), &error, dirs)); // already gone
    }

    void shippedDescriptionsDeclareTheCaptureServices()
    {
        // The standard folders are used here, not temporary ones: this reads the real JSON files,
        // which must be in place before the test runs.
        const ServiceDirectories dirs = ServiceDirectories::standard();
        const struct
        {
            const char* name;
            const char* service;
            const char* program;
        } shipped[] = {{"PiPModeAgent", kestrelonPiPModeXPCServiceName, "insetcaster"},
                       {"DeskModeAgent", kestrelonDeskModeXPCServiceName, "tablecaster"}};
        for (const auto& s : shipped) {
            QFile f(dirs.bundledAgents + QLatin1Char('/') + QLatin1String(s.name) + QStringLiteral(".json"));
            QVERIFY2(f.open(QIODevice::ReadOnly), s.name);
            const auto d = LaunchAgentDescription::parse(f.readAll());
            QVERIFY(d);
            // The whole list is compared, so a further service added to a shipped description
            // fails here too.
            QCOMPARE(d->services, QStringList{QString::fromLatin1(s.service)});
            QCOMPARE(d->program, QString::fromLatin1(s.program));
        }
    }

    void unreachableServiceFailsAndInvalidates()
    {
        // None of the four folders is ever created: no socket to dial and no registered agent to
        // start, which is what makes the service unreachable.
        QTemporaryDir root;
        ServiceConnectionOptions options;
        options.directories = {root.filePath(QStringLiteral("sockets")), root.filePath(QStringLiteral("bundled")),
                               root.filePath(QStringLiteral("registered")), root.filePath(QStringLiteral("programs"))};
        SerialQueue queue(QStringLiteral("tst.services"));
        auto connection = ServiceConnection::create(QStringLiteral("x.y"), queue, options);
        std::promise<void> invalidated;
        // A promise takes one value and throws on a second, so this also relies on the handler
        // being called no more than once.
        connection->setInvalidationHandler([&] { invalidated.set_value(); });
        std::promise<ServiceError::Kind> failed;
        // The reply callback is empty on purpose: should a reply come, the failure promise stays
        // unset and the wait below times out.
        connection->send({}, [](Message&&) {}, [&](const ServiceError& e) { failed.set_value(e.kind); });
        auto kind = failed.get_future();
        QCOMPARE(kind.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        QCOMPARE(kind.get(), ServiceError::Kind::Unreachable);
        QCOMPARE(invalidated.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        QVERIFY(connection->isInvalidated());
    }

    // Numbers in a service's reply that no qint64 holds are refused, never converted: a reply
    // numbered so answers no request (the service's next, proper reply does), a surface so sized
    // is malformed.
    void hugeNumbersInRepliesAreRefused_data()
    {
        // The largest qint64 is about 9.22e18, so 9.3e18 lies just outside the range and 1e300 far
        // outside. Converting such a double to an integer is undefined in C++, so the range has to
        // be checked before the conversion.
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("value");
        QTest::newRow("request far above") << "request" << 1e300;
        QTest::newRow("request far below") << "request" << -1e300;
        QTest::newRow("request just above") << "request" << 9.3e18;
        QTest::newRow("width far above") << "width" << 1e300;
        QTest::newRow("width just above") << "width" << 9.3e18;
        QTest::newRow("height far below") << "height" << -1e300;
        QTest::newRow("stride far above") << "stride" << 1e300;
        QTest::newRow("stride just below") << "stride" << -9.3e18;
    }

    void hugeNumbersInRepliesAreRefused()
    {
        QFETCH(QString, field);
        QFETCH(double, value);
        const bool stray = field == QLatin1String("request");
        QTemporaryDir root;
        ServiceConnectionOptions options;
        options.directories = {
            root.filePath(QStringLiteral("sockets")), root.filePath(QStringLiteral("bundled")),
            root.filePath(QStringLiteral("registered")), root.filePath(QStringLiteral("programs"))};
        // Client and service share this process, so the executable at the far end of the socket is
        // the test program itself and has to be on the list.
        options.allowedServiceExecutables = {QCoreApplication::applicationFilePath()};
        auto surface = SharedSurface::create(64, 32);
        QVERIFY(surface);

        // The service, in this process: it answers every request with the one number changed.
        SerialQueue serviceQueue(QStringLiteral("tst.service"));
        // Both are filled, and later emptied, on serviceQueue. The vector owns the channels for as
        // long as the service is up.
        std::unique_ptr<Server> server;
        std::vector<std::shared_ptr<Channel>> channels;
        QVERIFY(serviceQueue.syncResult([&] {
            server = std::make_unique<Server>(serviceQueue);
            server->onConnection = [&](std::shared_ptr<Channel> channel) {
                // The handler captures the bare pointer: a shared_ptr to the channel inside the
                // channel's own handler would keep it alive for good.
                Channel* c = channel.get();
                channels.push_back(channel);
                channel->start(
                    [&, c](Message&& m) {
                        // The request number is echoed, as the client matches a reply to its
                        // request by it.
                        QJsonObject header{
                            {QStringLiteral("request"), m.header.value(QStringLiteral("request"))}};
                        // Two replies go out: one under the impossible number, which must be
                        // passed over, then the proper one. Its null surface counts as a
                        // successful answer without a surface.
                        if (stray) {
                            c->send({{field, value}, {QStringLiteral("surface"), QJsonValue::Null}});
                            header.insert(QStringLiteral("surface"), QJsonValue::Null);
                            c->send(header);
                            return;
                        }
                        QJsonObject description = surface->describe();
                        // Inserting under an existing key replaces its value. The other numbers
                        // stay true, so a refusal can only come from the changed one.
                        description.insert(field, value);
                        header.insert(QStringLiteral("surface"), description);
                        c->send(header, {surface->fd()});
                    },
                    {});
            };
            return server->listen(
                serviceSocketPath(QString::fromLatin1(kestrelonPiPModeXPCServiceName), options.directories));
        }));

        SerialQueue queue(QStringLiteral("tst.client"));
        auto connection =
            ServiceConnection::create(QString::fromLatin1(kestrelonPiPModeXPCServiceName), queue, options);
        // An empty optional stands for success, a kind for failure.
        std::promise<std::optional<ServiceError::Kind>> answered;
        fetchSurface(
            *connection, PiPSurfaceProtocol,
            [&](std::shared_ptr<const SharedSurface>) { answered.set_value(std::nullopt); },
            [&](const ServiceError& e) { answered.set_value(e.kind); });
        auto result = answered.get_future();
        QCOMPARE(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // With "request" changed, the second reply answers and the result is empty; with "width"
        // at 1e300, the surface is refused as Malformed.
        QCOMPARE(result.get(), stray ? std::nullopt : std::optional(ServiceError::Kind::Malformed));
        // The callbacks refer to locals of this function. Invalidating first and then passing an
        // empty task through the client's queue lets work already queued there finish before those
        // locals go.
        connection->invalidate();
        queue.sync([] {});
        serviceQueue.sync([&] {
            channels.clear();
            server.reset();
        });
    }

    void receivedSurfacesAreChecked_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<qlonglong>("stride");
        QTest::addColumn<bool>("valid");
        // A pixel takes 4 bytes: 64 * 4 = 256 per row, and 32 rows make 8192 bytes.
        QTest::newRow("as made") << 64 << 32 << 256LL << true;
        // 33 rows of 256 bytes need 8448 bytes, more than the 8192 there are.
        QTest::newRow("taller than the memory") << 64 << 33 << 256LL << false;
        QTest::newRow("stride below the width") << 64 << 32 << 252LL << false;
        // 63 pixels need 252 bytes, so 254 is wide enough, but it is no multiple of 4 and rows
        // would start in the middle of a pixel.
        QTest::newRow("stride off the pixel grid") << 63 << 32 << 254LL << false;
        QTest::newRow("zero width") << 0 << 32 << 256LL << false;
        // The stride fits the width exactly (100000 * 4), so it is the 400000 bytes of that one
        // row, against 8192 of memory, that must be caught.
        QTest::newRow("huge") << 100000 << 1 << 400000LL << false;
    }

    void receivedSurfacesAreChecked()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(qlonglong, stride);
        QFETCH(bool, valid);
        auto made = SharedSurface::create(64, 32);
        QVERIFY(made);
        made->writableImage().fill(qRgb(1, 2, 3));
        QString error;
        // adopt takes over the descriptor it is given, so it gets a duplicate and the maker keeps
        // its own.
        auto adopted = SharedSurface::adopt(UniqueFd(::dup(made->fd())), width, height, stride, &error);
        QCOMPARE(adopted.has_value(), valid);
        if (!adopted)
            return;
        // The identity belongs to the memory, not to the descriptor number, which differs here.
        QCOMPARE(adopted->identity(), made->identity());
        QVERIFY(!adopted->bits()); // read-only
        made->writableImage().setPixel(5, 5, qRgb(9, 9, 9));
        QCOMPARE(adopted->image().pixel(5, 5), qRgb(9, 9, 9)); // the same memory, read in place
    }
};

// Runs the tests under a QCoreApplication, so no display is needed, and applicationFilePath has
// the application object it relies on.
QTEST_GUILESS_MAIN(ServicesTest)
#include "tst_services.moc"
