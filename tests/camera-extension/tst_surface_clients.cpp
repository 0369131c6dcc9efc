// The capture-service clients and the directive handlers against a real stand-in service that
// each dial starts on demand through its registered launch-agent description.
#include "CameraStream.h"
#include "SharedProtocol.h"
#include "core/Paths.h"
#include "services/LaunchAgent.h"

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <future>

using namespace platform;

namespace {

const QColor kSurfaceColor(0x20, 0x40, 0xC0);

// Takes the answer to one fetchSurface call. The completion holds its own reference to the
// promise, so an answer that arrives after a failed test has already destroyed this object still
// has somewhere to go.
struct Fetch
{
    // Declared before future, whose initializer calls get_future() on it; members are initialized
    // in declaration order. It is shared because std::promise can only be moved, while a lambda
    // holding a shared_ptr can be copied.
    std::shared_ptr<std::promise<::SharedSurface>> promise = std::make_shared<std::promise<::SharedSurface>>();
    std::future<::SharedSurface> future = promise->get_future();
    SurfaceXPCClient::Completion completion()
    {
        return [p = promise](::SharedSurface s) { p->set_value(std::move(s)); };
    }
    // Exactly one completion: set_value twice would throw.
    std::optional<::SharedSurface> wait()
    {
        // Three outcomes must be kept apart: nullopt means no answer came within ten seconds, an
        // empty surface means the client answered with none, and a non-empty one is a picture.
        // That is why callers test both the optional and its content.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return std::nullopt;
        // get() uses the future up, so wait() must not be called again on the same object once it
        // has returned an answer.
        return future.get();
    }
};

// A private folder layout with the stand-in registered as the launch agent of one service.
class StandIn
{
public:
    explicit StandIn(const QString& mode, const QString& protocol = QStringLiteral("pip"),
                     const QString& size = QStringLiteral("640x360"),
                     const QString& allowedCaller = QCoreApplication::applicationFilePath())
    {
        // Sockets, descriptions and marker files all live under the temporary root, so tests
        // cannot see each other's services. Only the program directory lies outside it.
        dirs.sockets = root.filePath(QStringLiteral("sockets"));
        dirs.bundledAgents = root.filePath(QStringLiteral("bundled"));
        dirs.registeredAgents = root.filePath(QStringLiteral("registered"));
        dirs.programs = QStringLiteral(SURFACE_SERVICE_DIR);
        paths::ensurePrivateDirectory(dirs.sockets);
        // Needed before the description is written into this directory below.
        paths::ensurePrivateDirectory(dirs.bundledAgents);
        LaunchAgentDescription agent;
        agent.label = QStringLiteral("com.kestrelon.test.surface-service");
        // Any protocol other than "pip" registers under the desk mode service name.
        agent.services = {protocol == QLatin1String("pip") ? QString::fromLatin1(kestrelonPiPModeXPCServiceName)
                                                           : QString::fromLatin1(kestrelonDeskModeXPCServiceName)};
        agent.program = QStringLiteral("surface-service");
        agent.arguments = {QStringLiteral("--protocol"),     protocol,
                           QStringLiteral("--sockets"),      dirs.sockets,
                           QStringLiteral("--allow-caller"), allowedCaller,
                           QStringLiteral("--record"),       recordPath(),
                           QStringLiteral("--mode"),         mode,
                           QStringLiteral("--release"),      releasePath(),
                           QStringLiteral("--quit"),         quitPath(),
                           QStringLiteral("--size"),         size,
                           QStringLiteral("--color"),        kSurfaceColor.name()};
        // The base name must match the agent name given to registerLaunchAgent, and the file is
        // closed first so that the buffered JSON is on disk by then.
        QFile f(dirs.bundledAgents + QStringLiteral("/StandInAgent.json"));
        f.open(QIODevice::WriteOnly);
        f.write(agent.toJson());
        f.close();
        QString error;
        registered = registerLaunchAgent(QStringLiteral("StandInAgent"), &error, dirs);
    }

    // With allowStandIn false the description still starts surface-service, but the client accepts
    // only a different executable from the same directory. The listener is then real and working,
    // yet not the one the client expects.
    ServiceConnectionOptions options(bool allowStandIn = true) const
    {
        ServiceConnectionOptions o;
        o.directories = dirs;
        o.allowedServiceExecutables = {allowStandIn ? dirs.programs + QStringLiteral("/surface-service")
                                                    : dirs.programs + QStringLiteral("/insetcaster")};
        return o;
    }
    QString recordPath() const { return root.filePath(QStringLiteral("record.txt")); }
    QString releasePath() const { return root.filePath(QStringLiteral("release")); }
    QString quitPath() const { return root.filePath(QStringLiteral("quit")); }
    // Reads the file afresh on each call, so the QTRY macros can poll it while the service is
    // still writing. A missing file gives an empty list, which is what a service that never
    // started looks like.
    QStringList record() const
    {
        QFile f(recordPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Matches by prefix: "start" counts lines such as "start 1234" whatever the pid, "exit 0"
    // counts clean exits, and plain "exit" counts exits with any status.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : record())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    void release() const
    {
        QFile f(releasePath());
        f.open(QIODevice::WriteOnly);
    }
    // The service ends itself, as it does when it reads that its mode was turned off.
    void quit() const
    {
        QFile f(quitPath());
        f.open(QIODevice::WriteOnly);
    }
    // Takes the last start line, since a restarted service adds another to the same record: after
    // "start 100" and "start 200" the result is 200. Returns 0 when nothing has started, which
    // must not be passed to kill().
    int startedPid() const
    {
        const QStringList start = record().filter(QStringLiteral("start "));
        return start.isEmpty() ? 0 : start.back().section(QLatin1Char(' '), 1).toInt();
    }

    // Deletes the whole layout when it is destroyed. The tests declare their StandIn before the
    // client or stream that uses it, so the folders outlive the connection.
    QTemporaryDir root;
    ServiceDirectories dirs;
    bool registered = false;
};

QRgb surfacePixel()
{
    return kSurfaceColor.rgb();
}

// qRgb colours are opaque, so the premultiplied value equals the plain one and can be filled in
// directly.
QImage solid(QSize size, QRgb color)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

const QByteArray kPiPEnabled =
    R"({"enabled":true,"width":640,"height":360,"size_percent":20,"corner":"bottomRight","x_fraction":0,"y_fraction":0})";
// Size and corner differ from kPiPEnabled on purpose, so a test can tell that the settings of a
// disabling directive were taken over too.
const QByteArray kPiPDisabled =
    R"({"enabled":false,"width":640,"height":360,"size_percent":40,"corner":"topLeft"})";

} // namespace

// Tests that need a service build their own StandIn, so its record starts empty and the counts
// compared below are totals for that test alone.
class SurfaceClientsTest : public QObject
{
    Q_OBJECT
private slots:
    void dialStartsTheServiceOnceAndCloseEndsIt()
    {
        StandIn standIn(QStringLiteral("serve"));
        QVERIFY(standIn.registered);
        auto client = std::make_shared<PiPXPCClient>(standIn.options());
        Fetch first;
        Fetch second;
        // Both fetches are issued before either is waited for, so the second cannot rely on the
        // first having finished; one dial and one start must still serve both.
        client->fetchSurface(first.completion());
        client->fetchSurface(second.completion());
        const auto a = first.wait();
        const auto b = second.wait();
        QVERIFY(a && *a && b && *b);
        QCOMPARE(client->dialCount(), 1);
        QCOMPARE(standIn.count(QStringLiteral("start")), 1);
        QCOMPARE(standIn.count(QStringLiteral("fetch")), 2);
        // The same memory each time, read in place.
        QCOMPARE((*a)->identity(), (*b)->identity());
        QCOMPARE((*a)->width(), 640);
        QCOMPARE((*a)->height(), 360);
        QCOMPARE((*a)->image().pixel(10, 100), surfacePixel());
        // The served picture is not uniform: row 5 is white and row 100 has the fill colour. A
        // reader returning one flat colour would fail one of the two checks.
        QCOMPARE((*a)->image().pixel(10, 5), qRgb(255, 255, 255));

        // Closing ends the service; the next fetch dials and starts it again.
        client->close();
        // Polled, because the service ends in its own process some time after close() returns.
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
        Fetch third;
        client->fetchSurface(third.completion());
        const auto c = third.wait();
        QVERIFY(c && *c);
        QCOMPARE(client->dialCount(), 2);
        QCOMPARE(standIn.count(QStringLiteral("start")), 2);
        client->close();
        client->close(); // a second close does nothing
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 2);
    }

    void interruptedServiceIsStartedAgainOnTheSameConnection()
    {
        StandIn standIn(QStringLiteral("serve"));
        auto client = std::make_shared<PiPXPCClient>(standIn.options());
        Fetch first;
        client->fetchSurface(first.completion());
        const auto a = first.wait();
        QVERIFY(a && *a);
        const QStringList start = standIn.record().filter(QStringLiteral("start "));
        // Exactly one start line means that the pid taken from it below belongs to the running
        // service.
        QCOMPARE(start.size(), 1);
        // The service dies; the surface already mapped stays readable (a frozen picture).
        QCOMPARE(::kill(start.front().section(QLatin1Char(' '), 1).toInt(), SIGKILL), 0);
        QCOMPARE((*a)->image().pixel(10, 100), surfacePixel());
        // A fetch that races the death may get none; a later one reaches a new service.
        std::optional<::SharedSurface> b;
        // Stops at the first real surface and gives up after three tries. Each try needs a new
        // Fetch, since a promise can be fulfilled only once.
        for (int i = 0; i < 3 && !(b && *b); ++i) {
            Fetch again;
            client->fetchSurface(again.completion());
            b = again.wait();
            // An empty answer is retried, but no answer at all fails at once. The first pass
            // always runs, so b holds a value when it is dereferenced after the loop.
            QVERIFY(b.has_value());
        }
        QVERIFY(*b);
        QCOMPARE(client->dialCount(), 1); // interrupted, not invalidated
        QCOMPARE(standIn.count(QStringLiteral("start")), 2);
        client->close();
        // One clean exit for two starts: the process killed with SIGKILL had no chance to record
        // its own.
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
    }

    void releasedClientStillAnswersItsPendingFetch()
    {
        StandIn standIn(QStringLiteral("late"));
        auto client = std::make_shared<PiPXPCClient>(standIn.options());
        Fetch fetch;
        client->fetchSurface(fetch.completion());
        // The client may be released only after the request has reached the service; otherwise the
        // test would not cover a fetch that is waiting for its reply. release() is never called
        // here, so the reply stays held back.
        QTRY_COMPARE(standIn.count(QStringLiteral("fetch")), 1);
        client.reset();
        const auto result = fetch.wait();
        // The pending completion must run with no surface; a timeout would give nullopt and fail
        // here.
        QVERIFY(result && !*result);
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
    }

    void unusableAnswersGiveNone_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("allowStandIn");
        QTest::addColumn<bool>("serviceAllowsUs");
        QTest::newRow("service has no surface") << "none" << true << true;
        QTest::newRow("closes before replying") << "close" << true << true;
        QTest::newRow("surface without its memfd") << "malformed-nofd" << true << true;
        QTest::newRow("memfd smaller than stride x height") << "malformed-small" << true << true;
        QTest::newRow("memfd without seals") << "malformed-unsealed" << true << true;
        QTest::newRow("another protocol") << "wrong-protocol" << true << true;
        // The service itself works as in the good case; only the client's list of allowed
        // executables makes this fail.
        QTest::newRow("listener is not the capture service") << "serve" << false << true;
        QTest::newRow("service refuses a caller that is not the extension") << "serve" << true << false;
    }

    void unusableAnswersGiveNone()
    {
        QFETCH(QString, mode);
        QFETCH(bool, allowStandIn);
        QFETCH(bool, serviceAllowsUs);
        // When the service must refuse, it is told to allow another program, so this test's own
        // executable does not match.
        StandIn standIn(mode, QStringLiteral("pip"), QStringLiteral("640x360"),
                        serviceAllowsUs ? QCoreApplication::applicationFilePath() : QStringLiteral("/usr/bin/env"));
        auto client = std::make_shared<PiPXPCClient>(standIn.options(allowStandIn));
        Fetch fetch;
        client->fetchSurface(fetch.completion());
        const auto result = fetch.wait();
        // Separate from the next check so that a completion that never ran is told apart from one
        // that ran with no surface.
        QVERIFY(result.has_value());
        QVERIFY(!*result);
        client->close();
        if (serviceAllowsUs) {
            QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
        } else {
            QTRY_COMPARE(standIn.count(QStringLiteral("refused")), 1);
            // A refused caller leaves the service running for others; end it here.
            const QStringList start = standIn.record().filter(QStringLiteral("start "));
            QCOMPARE(start.size(), 1);
            ::kill(start.front().section(QLatin1Char(' '), 1).toInt(), SIGTERM);
        }
        // The client has to reject the wrong listener before it sends a request, so the service
        // must not have recorded a fetch.
        if (!allowStandIn)
            QCOMPARE(standIn.count(QStringLiteral("fetch")), 0);
    }

    void noRegisteredAgentGivesNone()
    {
        StandIn standIn(QStringLiteral("serve"));
        // Undoes the registration made by the constructor, while the bundled description stays in
        // place: being bundled alone must not be enough for a dial to start the service.
        QVERIFY(unregisterLaunchAgent(QStringLiteral("StandInAgent"), nullptr, standIn.dirs));
        QCOMPARE(launchAgentStatus(QStringLiteral("StandInAgent"), standIn.dirs), LaunchAgentStatus::NotRegistered);
        auto client = std::make_shared<PiPXPCClient>(standIn.options());
        Fetch fetch;
        client->fetchSurface(fetch.completion());
        const auto result = fetch.wait();
        QVERIFY(result && !*result);
        QCOMPARE(standIn.count(QStringLiteral("start")), 0);
    }

    void pipDirectiveBindsTheInsetAndDisabledDropsIt()
    {
        StandIn standIn(QStringLiteral("serve"));
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        stream.pipModeXPCClient = std::make_shared<PiPXPCClient>(standIn.options());
        stream.applyPiPDirectiveJSON(kPiPEnabled);
        // The surface is bound when the reply arrives, not when the directive is applied, so the
        // test polls and takes the lock for each look.
        QTRY_VERIFY([&] {
            std::lock_guard lock(stream.pipModeLock);
            return stream.pipModeSurface != nullptr;
        }());
        // 20 % of 1280 from 640x360: 256 x 144 at 16 px from the right and bottom edges.
        stream.latestCapturedBuffer = solid(QSize(1280, 720), qRgb(0, 0, 0));
        QImage frame = stream.composeFrame();
        QCOMPARE(frame.size(), QSize(1280, 720));
        // The inset's left edge is 1280 - 16 - 256 = 1008 and its rows run from 560 to 703. The
        // sample at (1136, 664) is thus halfway across and 40 px above the bottom edge, well below
        // the white rows at the top of the picture.
        QCOMPARE(frame.pixel(1008 + 128, 720 - 16 - 40), surfacePixel());
        // Eight pixels left of the inset's edge, so an inset that is too wide or shifted left
        // would show here.
        QCOMPARE(frame.pixel(1000, 720 - 16 - 40), qRgb(0, 0, 0));

        // An undecodable directive changes nothing.
        stream.applyPiPDirectiveJSON(R"({"enabled":false,"width":640,"height":360,"size_percent":20})");
        // That payload has no corner, which kPiPDisabled does have. Its "enabled":false must not
        // take effect on its own: the directive is applied whole or not at all.
        QVERIFY(stream.pipModeSurface != nullptr);
        QCOMPARE(standIn.count(QStringLiteral("exit")), 0);

        stream.applyPiPDirectiveJSON(kPiPDisabled);
        {
            std::lock_guard lock(stream.pipModeLock);
            // Checked without polling: the drop and the new settings are in place when the call
            // returns, and only the service's exit takes longer.
            QVERIFY(!stream.pipModeSurface);
            QCOMPARE(stream.pipSizePercent, 40);
            QCOMPARE(stream.pipCorner, QStringLiteral("topLeft"));
        }
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
        frame = stream.composeFrame();
        QCOMPARE(frame.pixel(1008 + 128, 720 - 16 - 40), qRgb(0, 0, 0));

        // Enabled again, then an empty payload: dropped and closed, settings kept.
        stream.applyPiPDirectiveJSON(kPiPEnabled);
        QTRY_VERIFY([&] {
            std::lock_guard lock(stream.pipModeLock);
            return stream.pipModeSurface != nullptr;
        }());
        stream.applyPiPDirectiveJSON(QByteArray());
        QVERIFY(!stream.pipModeSurface);
        // The 20 comes from the enabling directive just before, which replaced the 40; an empty
        // payload carries no settings of its own.
        QCOMPARE(stream.pipSizePercent, 20);
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 2);
    }

    // A service that goes away while the inset is on is dialled (and so started) again once the
    // directives had time to arrive, and only when the last one still has the mode on: a crash
    // is recovered from, an exit because the mode was turned off is left alone.
    void goneServiceIsDialledAgainOnlyWhileTheModeIsOn_data()
    {
        QTest::addColumn<bool>("crash");
        QTest::addColumn<QByteArray>("directiveAfter"); // "-" for none
        QTest::addColumn<bool>("dialledAgain");
        QTest::newRow("crashed, mode on") << true << QByteArray("-") << true;
        QTest::newRow("crashed, enabled again") << true << kPiPEnabled << true;
        QTest::newRow("crashed, then turned off") << true << kPiPDisabled << false;
        QTest::newRow("exited, off directive after the exit") << false << kPiPDisabled << false;
        QTest::newRow("exited, empty payload after the exit") << false << QByteArray() << false;
    }

    void goneServiceIsDialledAgainOnlyWhileTheModeIsOn()
    {
        QFETCH(bool, crash);
        QFETCH(QByteArray, directiveAfter);
        QFETCH(bool, dialledAgain);
        // Atomic because the sink may be called on a different thread from the one polling the
        // flag.
        std::atomic<bool> interrupted{false};
        // The text is compared in full, so rewording this log message in the client makes the wait
        // below time out.
        Logger::setTestSink([&](const LogEntry& e) {
            if (e.message ==
                QLatin1String("connection to the capture service interrupted (the service exited)"))
                interrupted = true;
        });
        const auto noSink = qScopeGuard([] { Logger::setTestSink(nullptr); });
        StandIn standIn(QStringLiteral("serve"));
        // Time moves only through advance(), so the wait before dialling again neither slows the
        // test nor ends early. Declared before the stream, which is given the clock and is
        // destroyed first.
        ManualClock clock;
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr, clock);
        stream.pipModeXPCClient = std::make_shared<PiPXPCClient>(standIn.options());
        stream.applyPiPDirectiveJSON(kPiPEnabled);
        const auto bound = [&] {
            std::lock_guard lock(stream.pipModeLock);
            return stream.pipModeSurface;
        };
        QTRY_VERIFY(bound() != nullptr);
        // Kept for comparison, to tell the new service's surface from the one that was bound
        // before the service went away.
        const ::SharedSurface first = bound();
        // Guards the kill below: with pid 0 the signal would go to the test's whole process group.
        QVERIFY(standIn.startedPid() > 0);
        if (crash)
            QCOMPARE(::kill(standIn.startedPid(), SIGKILL), 0);
        else
            standIn.quit();
        // The service is seen gone: nothing is dialled until the wait is over.
        QTRY_VERIFY(interrupted.load());
        // The log message shows only that the interruption was noticed, so the client is drained
        // before the counts are read.
        stream.pipModeXPCClient->drain();
        stream.pipModeXPCClient->drain();
        QCOMPARE(standIn.count(QStringLiteral("start")), 1);
        // The one pending entry is the scheduled wait before a new dial.
        QCOMPARE(clock.pendingCount(), 1);
        // An empty payload is a directive in its own right, one that drops the inset, so "no
        // directive" needs a marker of its own.
        if (directiveAfter != "-")
            stream.applyPiPDirectiveJSON(directiveAfter);
        clock.advance(std::chrono::seconds(2));
        stream.pipModeXPCClient->drain();
        stream.pipModeXPCClient->drain();
        // The total is 2 for the "enabled again" row as well: the new directive and the wait that
        // runs out must not each start a service.
        QCOMPARE(standIn.count(QStringLiteral("start")), dialledAgain ? 2 : 1);
        if (dialledAgain) {
            // The inset shows the new service's picture instead of freezing on the last one.
            QTRY_VERIFY(bound() && bound() != first);
            stream.applyPiPDirectiveJSON(kPiPDisabled);
            // Only the second service counts here, as the rows that dial again are those whose
            // first one was killed.
            QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
        } else {
            QVERIFY(!bound());
        }
        // The wait must not be left scheduled or set up again, whether it led to a dial or not.
        QCOMPARE(clock.pendingCount(), 0);
    }

    void lateReplyAfterDropIsNotBound_data()
    {
        QTest::addColumn<QByteArray>("drop");
        QTest::newRow("disabled directive") << kPiPDisabled;
        QTest::newRow("empty payload") << QByteArray();
    }

    void lateReplyAfterDropIsNotBound()
    {
        QFETCH(QByteArray, drop);
        StandIn standIn(QStringLiteral("late"));
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        stream.pipModeXPCClient = std::make_shared<PiPXPCClient>(standIn.options());
        stream.applyPiPDirectiveJSON(kPiPEnabled);
        // The request has reached the service but the reply is held back, so the drop that follows
        // falls between the two. Only then does release() let the reply go.
        QTRY_COMPARE(standIn.count(QStringLiteral("fetch")), 1);
        stream.applyPiPDirectiveJSON(drop);
        standIn.release();
        stream.pipModeXPCClient->drain();
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
        // Nothing can be polled for when the point is that no surface appears. The service has
        // exited by now, so draining once more lets the client handle what came in before the
        // surface is checked.
        stream.pipModeXPCClient->drain();
        std::lock_guard lock(stream.pipModeLock);
        QVERIFY(!stream.pipModeSurface);
    }

    void deskModeIsThePictureWithTheFaceCircleAtTheStreamSize()
    {
        // The surface is larger than the 1280x720 stream, so the checks below also cover scaling,
        // by 2/3 in both directions.
        StandIn standIn(QStringLiteral("serve"), QStringLiteral("deskmode"), QStringLiteral("1920x1080"));
        CameraStream stream(QStringLiteral("s"), QStringLiteral("id"), nullptr);
        stream.deskModeXPCClient = std::make_shared<DeskModeXPCClient>(standIn.options());
        stream.applyDeskModeDirectiveJSON(
            R"({"enabled":true,"surface_id":0,"width":1920,"height":1080,"face_overlay":true,"face_corner":"bottomRight","face_size":"medium"})");
        QTRY_VERIFY([&] {
            std::lock_guard lock(stream.deskModeLock);
            return stream.deskModeSurface != nullptr;
        }());
        // No camera frame yet: the desk picture alone, scaled to the 720p stream.
        QImage frame = stream.composeFrame();
        QCOMPARE(frame.size(), QSize(1280, 720));
        QCOMPARE(frame.pixel(640, 360), surfacePixel());
        // With a camera frame: the face circle ("medium" on 1920x1080: D = 216 at 32.4 from the
        // right and bottom edges), then scaled by 2/3.
        stream.latestCapturedBuffer = solid(QSize(1280, 720), qRgb(0, 255, 0));
        frame = stream.composeFrame();
        // The circle's left edge on the desk picture is 1920 - 32.4 - 216 = 1671.6. Its centre
        // (1779.6, 939.6) scales to (1186.4, 626.4), which truncates to pixel (1186, 626).
        const QPoint centre(int((1671.6 + 108) * 2 / 3), int((1080 - 32.4 - 108) * 2 / 3));
        QCOMPARE(frame.pixel(centre), qRgb(0, 255, 0));
        // The middle of the frame must still be the desk picture: the camera fills the circle, not
        // the whole frame.
        QCOMPARE(frame.pixel(640, 360), surfacePixel());

        stream.applyDeskModeDirectiveJSON(
            R"({"enabled":false,"surface_id":0,"width":0,"height":0,"face_overlay":false,"face_corner":"bottomRight","face_size":"medium"})");
        QTRY_COMPARE(standIn.count(QStringLiteral("exit 0")), 1);
        frame = stream.composeFrame();
        // The camera buffer set earlier is still there, so this same pixel turns from the desk
        // colour to green once desk mode is off.
        QCOMPARE(frame.pixel(640, 360), qRgb(0, 255, 0)); // back to the camera
    }
};

// Creates the application object before any test runs, which applicationFilePath() in the StandIn
// default argument relies on. The moc output is included below because the Q_OBJECT class is
// defined in this source file, not in a header.
QTEST_MAIN(SurfaceClientsTest)
#include "tst_surface_clients.moc"
