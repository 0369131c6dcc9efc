// The camera extension's status: version ranking, which entry decides, deferred state changes,
// the properties completion, outcomes of requests and the device probe.
#include "ExtensionStatusController.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <atomic>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Answers properties requests with a prepared list, as often as told.
class FakeManager : public SystemExtensionManager
{
public:
    // Read when the queued answer runs, not when the request is submitted, so a test may still
    // change it between the two.
    std::vector<SystemExtensionProperties> entries;
    int answersPerRequest = 1;
    bool fail = false;
    int submitted = 0;
    QStringList ensured;

    void ensureRunning(const QString& identifier) override { ensured << identifier; }

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override
    {
        // Counted at once, while the answer comes later, so a test can check for a submission
        // without running the event loop.
        ++submitted;
        // Capturing the shared pointer keeps the request alive until the queued answer has used
        // it.
        MainQueue::async([this, request] {
            auto* d = request->delegate();
            if (!d)
                return;
            if (fail) {
                SystemExtensionError e;
                e.code = SystemExtensionError::unknown;
                e.localizedDescription = QStringLiteral("boom");
                d->requestDidFail(*request, e);
                return;
            }
            // Repeats the properties answer but finishes once. With answersPerRequest at 2 the
            // delegate sees found, found, finished.
            for (int i = 0; i < answersPerRequest; ++i)
                d->requestFoundProperties(*request, entries);
            d->requestDidFinish(*request, SystemExtensionRequestResult::completed);
        });
    }
};

// Builds a registered entry whose flags agree with each other: a disabled one awaits approval and
// cannot run, whatever the running argument says. For example, entry("3", false) is awaiting
// approval and not running.
SystemExtensionProperties entry(const QString& version, bool enabled, bool running = true,
                                bool uninstalling = false)
{
    SystemExtensionProperties p;
    p.bundleIdentifier = ExtensionStatusController::cameraExtensionIdentifier;
    p.bundleVersion = version;
    p.isEnabled = enabled;
    p.isAwaitingUserApproval = !enabled;
    p.isRunning = enabled && running;
    p.isUninstalling = uninstalling;
    return p;
}

} // namespace

// Lets QTest carry the vector as a column type in whichEntryDecides_data().
Q_DECLARE_METATYPE(std::vector<platform::SystemExtensionProperties>)

class ExtensionStatusTest : public QObject
{
    Q_OBJECT

    FakeManager m_manager;
    ManualClock m_clock;
    std::vector<ExtensionStatusController::CameraDevice> m_devices;
    QTemporaryFile m_description;
    int m_posts = 0;
    ObserverToken m_observer;

    // Builds a controller on the fake manager, the manual clock and the device list of this
    // fixture, and remembers it for drain(). The manager and the clock are passed as plain
    // pointers to members, which outlive the controller because the test function owns it.
    std::unique_ptr<ExtensionStatusController> make()
    {
        ExtensionStatusController::Dependencies d;
        d.manager = &m_manager;
        d.clock = &m_clock;
        d.extensionDescriptionPath = m_description.fileName();
        // Looks at m_devices when a probe calls it, so a test changes the list and then advances
        // the clock to have it noticed.
        d.listDevices = [this] { return m_devices; };
        auto controller = std::make_unique<ExtensionStatusController>(std::move(d));
        m_current = controller.get();
        return controller;
    }
    // Does not own the controller. init() sets it back to null, so drain() never reaches for the
    // controller of an earlier test.
    ExtensionStatusController* m_current = nullptr;
    // Lets a probe in flight finish and delivers what it posted to the main queue.
    void drain()
    {
        // The wait has to come first: a probe posts its result when it is done, and delivering
        // events before that would miss it.
        if (m_current)
            m_current->waitForProbe();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_description.open());
        // The version written here is the bundled one, 225, which the tests expect wherever no
        // installed version is known or a new one has just been activated.
        m_description.write(R"({"identifier":"com.kestrelon.app.cameraextension","CFBundleVersion":"225"})");
        // The controller opens the file by its name, so the bytes must have left this object's
        // write buffer.
        m_description.flush();
        // Registered once for the whole run, which is why init() has to zero the counter for each
        // test.
        m_observer = NotificationCenter::defaultCenter().addObserver(
            kestrelonExtensionStatusChanged, [this](const Notification&) { ++m_posts; });
    }
    void init()
    {
        m_current = nullptr;
        // Puts back the defaults of fail and answersPerRequest too, which some tests change. The
        // clock is not reset, so tests rely only on how far they advance it.
        m_manager = FakeManager();
        m_devices.clear();
        m_posts = 0;
    }

    void versionRule_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("aFirst");
        QTest::newRow("10 above 9") << "10"
                                    << "9" << true;
        QTest::newRow("9 below 10") << "9"
                                    << "10" << false;
        // A dot keeps both from being whole numbers, so they compare character by character: after
        // "1." the 9 beats the 1.
        QTest::newRow("1.9 above 1.10 as text") << "1.9"
                                                << "1.10" << true;
        // One side that is not a whole number is enough for a text comparison. Here 2 beats 1 at
        // the first character.
        QTest::newRow("225 above 1.0 as text") << "225"
                                               << "1.0" << true;
        // Tells the two rules apart: as text the plus sign sorts below 4, so the expected result
        // needs the number 5.
        QTest::newRow("+5 is 5") << "+5"
                                 << "4" << true;
        QTest::newRow("-1 below 0") << "-1"
                                    << "0" << false;
        // The ranking is strict: equal versions do not rank before each other, which an ordering
        // used for sorting or picking a maximum requires.
        QTest::newRow("equal") << "7"
                               << "7" << false;
        QTest::newRow("equal text") << "1.2"
                                    << "1.2" << false;
        // The value is 10 to the power of 20, while an unsigned 64-bit number ends near 1.8 times
        // 10 to the power of 19. Compared as text, 1 sorts below 9, so the far longer number
        // loses.
        QTest::newRow("beyond 64 bits is text") << "100000000000000000000"
                                                << "9" << false;
        QTest::newRow("two signs is text") << "+-1"
                                           << "1" << false;
    }
    void versionRule()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, aFirst);
        QCOMPARE(ExtensionStatusController::versionRanksBefore(a, b), aFirst);
    }

    void whichEntryDecides_data()
    {
        QTest::addColumn<std::vector<SystemExtensionProperties>>("entries");
        QTest::addColumn<QString>("state");
        QTest::newRow("none") << std::vector<SystemExtensionProperties>{} << "notInstalled";
        // The winner stands second in the list, so simply taking the first entry would fail, and
        // so would comparing as text, where 9 beats 10.
        QTest::newRow("9 and 10")
            << std::vector{entry("9", true), entry("10", true)}
            << "activated(installedVersion: \"10\", deviceVisible: false, framesFlowing: false)";
        QTest::newRow("1.9 and 1.10")
            << std::vector{entry("1.10", true), entry("1.9", true)}
            << "activated(installedVersion: \"1.9\", deviceVisible: false, framesFlowing: false)";
        // Being enabled counts before the version does: 99 ranks higher but cannot run, so 3
        // decides.
        QTest::newRow("disabled higher loses")
            << std::vector{entry("99", false), entry("3", true)}
            << "activated(installedVersion: \"3\", deviceVisible: false, framesFlowing: false)";
        QTest::newRow("only uninstalling") << std::vector{entry("3", true, true, true)} << "notInstalled";
        // Enabled and not being removed, yet not running, so it does not count as activated.
        QTest::newRow("registered but stopped") << std::vector{entry("3", true, false)} << "notInstalled";
        QTest::newRow("cannot run") << std::vector{entry("3", false)}
                                    << "waitingForUserApproval(installedVersion: \"3\")";
    }
    void whichEntryDecides()
    {
        QFETCH(std::vector<SystemExtensionProperties>, entries);
        QFETCH(QString, state);
        m_manager.entries = entries;
        auto c = make();
        // No row uses 225 as an entry's version, so a version in the expected state must have come
        // from the entries and not from the bundle.
        QCOMPARE(c->bundledVersion(), QStringLiteral("225"));
        c->refreshFromProperties();
        QTRY_COMPARE(c->state().description(), state);
    }

    // The completion runs once, after the state is stored, however many answers arrive.
    void propertiesCompletionRunsOnceAfterTheState()
    {
        m_manager.entries = {entry("225", true)};
        // Two found-properties answers to a single request are what could make the completion run
        // twice.
        m_manager.answersPerRequest = 2;
        auto c = make();
        int runs = 0;
        QString seen;
        c->refreshFromProperties([&] {
            ++runs;
            // Taken inside the completion, so it shows whether the new state was already stored
            // when the completion ran.
            seen = c->state().name();
        });
        QTRY_COMPARE(runs, 1);
        QCOMPARE(seen, QStringLiteral("activated"));
        // Gives a late second run the time to happen; without the wait the next check would pass
        // too early.
        QTest::qWait(50);
        QCOMPARE(runs, 1);
        QCOMPARE(m_posts, 1);

        // A failed properties request still has to run its completion, and it replaces the
        // activated state with notInstalled.
        m_manager.fail = true;
        c->refreshFromProperties([&] { ++runs; });
        QTRY_COMPARE(c->state().name(), QStringLiteral("notInstalled"));
        QTRY_COMPARE(runs, 2);
    }

    void setStateIsDeferredAndEqualStatesPostNothing()
    {
        auto c = make();
        c->setState(ExtensionState::failed(QStringLiteral("x")));
        // The new state only arrives through the main queue, so the old one is still visible right
        // after the call.
        QCOMPARE(c->state().name(), QStringLiteral("unknown"));
        drain();
        QCOMPARE(c->state().name(), QStringLiteral("failed"));
        QCOMPARE(m_posts, 1);
        c->setState(ExtensionState::failed(QStringLiteral("x")));
        drain();
        QCOMPARE(m_posts, 1);
        // The reason is part of the comparison: failed with another text is a different state and
        // is posted.
        c->setState(ExtensionState::failed(QStringLiteral("y")));
        drain();
        QCOMPARE(m_posts, 2);
    }

    void outcomes()
    {
        auto c = make();
        SystemExtensionError cancelled;
        cancelled.code = SystemExtensionError::requestCanceled;
        m_manager.entries = {entry("224", true)};
        c->handleActivationFailed(cancelled);
        // The fake counts inside the call, so the new properties request is visible before any
        // event has run.
        QCOMPARE(m_manager.submitted, 1); // re-polls instead of failing
        QTRY_COMPARE(c->state().name(), QStringLiteral("activated"));

        // Approval while activated keeps the installed version.
        c->requestNeedsUserApproval(*SystemExtensionRequest::activationRequest(c->extensionID()));
        QTRY_COMPARE(c->state().description(),
                     QStringLiteral("waitingForUserApproval(installedVersion: \"224\")"));
        // The first call left the state waiting for approval, so there is no activated version
        // left to keep and the bundled 225 is used.
        c->requestNeedsUserApproval(*SystemExtensionRequest::activationRequest(c->extensionID()));
        drain();
        QCOMPARE(c->state().version, QStringLiteral("225")); // now the bundled one

        SystemExtensionError other;
        other.code = SystemExtensionError::serviceDidNotStart;
        other.localizedDescription = QStringLiteral("did not start");
        c->handleActivationFailed(other);
        QTRY_COMPARE(c->state().description(), QStringLiteral("failed(reason: \"did not start\")"));
        c->handleActivationCompleted(SystemExtensionRequestResult::willCompleteAfterReboot);
        QTRY_COMPARE(c->state().description(),
                     QStringLiteral("willCompleteAfterReboot(pendingVersion: \"225\")"));
        // A completed activation takes the bundled version, 225, although the manager's list still
        // holds 224: the outcome itself sets the state.
        c->handleActivationCompleted(SystemExtensionRequestResult::completed);
        QTRY_COMPARE(c->state().description(),
                     QStringLiteral(
                         "activated(installedVersion: \"225\", deviceVisible: false, framesFlowing: false)"));

        // A finished removal reads what is registered, never "activated".
        m_manager.entries = {};
        // The result is the same "completed" as for the activation above, so the kind of request
        // has to make the difference.
        c->requestDidFinish(*SystemExtensionRequest::deactivationRequest(c->extensionID()),
                            SystemExtensionRequestResult::completed);
        QTRY_COMPARE(c->state().name(), QStringLiteral("notInstalled"));
    }

    // Walks one device through appearing, streaming, being replaced and vanishing, with the manual
    // clock placing each probe. Each step changes m_devices first, then advances the clock and
    // drains, because the controller learns of a device only through a probe.
    void probeFollowsTheDeviceAndAnnouncesEachNewOne()
    {
        auto c = make();
        QSignalSpy appeared(c.get(), &ExtensionStatusController::cameraDeviceAppeared);
        c->handleActivationCompleted(SystemExtensionRequestResult::completed);
        drain();
        QCOMPARE(c->state().description(),
                 QStringLiteral(
                     "activated(installedVersion: \"225\", deviceVisible: false, framesFlowing: false)"));

        // The first device is running but has another name, so it must count neither as visible
        // nor as delivering frames.
        m_devices = {{QStringLiteral("Other Camera"), QStringLiteral("o"), true},
                     {QStringLiteral("kestrelon Virtual Camera"), QStringLiteral("a"), false}};
        // Probes come every two seconds: after 1999 ms the device is still unknown, and one more
        // millisecond brings the probe that finds it.
        m_clock.advance(1999ms);
        drain();
        QVERIFY(!c->state().deviceVisible);
        m_clock.advance(1ms);
        drain();
        QCOMPARE(c->state().description(),
                 QStringLiteral(
                     "activated(installedVersion: \"225\", deviceVisible: true, framesFlowing: false)"));
        QCOMPARE(appeared.count(), 1);

        // The same device starting to run changes framesFlowing but is no new appearance, so the
        // signal count stays at one further down.
        m_devices[1].running = true;
        m_clock.advance(2s);
        drain();
        QVERIFY(c->state().framesFlowing);
        const int posts = m_posts;
        m_clock.advance(2s);
        drain();
        QCOMPARE(m_posts, posts); // unchanged: nothing posted
        QCOMPARE(appeared.count(), 1);

        // Restarted between two probes: a new device, announced although it never looked gone.
        m_devices[1].deviceID = QStringLiteral("b");
        m_clock.advance(2s);
        drain();
        QCOMPARE(appeared.count(), 2);
        QCOMPARE(appeared.last().at(0).toString(), QStringLiteral("b"));

        // The name match is case-sensitive.
        m_devices = {{QStringLiteral("Kestrelon Camera"), QStringLiteral("c"), true}};
        m_clock.advance(2s);
        drain();
        // The device is running, so only the capital K in its name can keep both flags false.
        QVERIFY(!c->state().deviceVisible && !c->state().framesFlowing);
    }

    // A stopped or flooded extension answers late or never: the probe must not hold up the main
    // thread (URL hand-overs and windows wait on it), and probes do not pile up meanwhile.
    void aStuckDeviceNeverBlocksTheMainThread()
    {
        // Put together by hand because this test needs its own listDevices. drain() is no help
        // here either: it would wait for the very probe that is meant to be stuck.
        ExtensionStatusController::Dependencies d;
        d.manager = &m_manager;
        d.clock = &m_clock;
        d.extensionDescriptionPath = m_description.fileName();
        // Atomic because the probe counts on another thread. Declared before the controller, so it
        // is destroyed after it.
        std::atomic<int> dials{0};
        d.listDevices = [&dials] {
            ++dials;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a device that does not answer
            return std::vector<ExtensionStatusController::CameraDevice>{
                {QStringLiteral("kestrelon Virtual Camera"), QStringLiteral("a"), true}};
        };
        ExtensionStatusController c(std::move(d));
        c.handleActivationCompleted(SystemExtensionRequestResult::completed);
        // Delivers the activated state without waiting for a probe in flight.
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        c.runHealthProbe();
        // Ten seconds of clock time pass in an instant while the first listing still sleeps, so
        // five more probes fall due and must be skipped.
        for (int i = 0; i < 5; ++i)
            m_clock.advance(2s);
        // A single listing on the main thread would already take 1500 ms, three times this limit.
        QVERIFY2(timer.elapsed() < 500,
                 qPrintable(QStringLiteral("main thread held %1 ms").arg(timer.elapsed())));
        // Frames flow only once the slow listing has returned, which proves that the late answer
        // is used and not dropped.
        QTRY_VERIFY_WITH_TIMEOUT(c.state().framesFlowing, 10000);
        // The manual clock stands still after the loop, so no further probe can start and raise
        // the count.
        QCOMPARE(dials.load(), 1);
    }

    // A killed camera service is noticed by the probe: once activated, every probe asks for the
    // registered service to run, so a supervisor killed in between is started again.
    void probeKeepsTheCameraServiceRunning()
    {
        auto c = make();
        // Calls made while the controller was being built must not count.
        m_manager.ensured.clear();
        c->handleActivationCompleted(SystemExtensionRequestResult::completed);
        drain();
        m_clock.advance(2s);
        drain();
        m_clock.advance(2s);
        drain();
        // Exactly two entries, one for each two-second step. The activation itself adds none.
        QCOMPARE(m_manager.ensured, QStringList(2, QStringLiteral("com.kestrelon.app.cameraextension")));
    }

    // The probe that an activation starts runs before the new state is stored; it must not bring
    // the replaced version back.
    void aReplacementKeepsTheNewVersion()
    {
        auto c = make();
        // The device is visible from the start, so the probes have a change to write into the
        // state, and with it the chance to write an old version.
        m_devices = {{QStringLiteral("kestrelon Virtual Camera"), QStringLiteral("a"), false}};
        m_manager.entries = {entry("224", true)};
        c->refreshFromProperties();
        QTRY_COMPARE(c->state().version, QStringLiteral("224"));
        c->handleActivationCompleted(SystemExtensionRequestResult::completed);
        drain();
        // One more probe, now with the new state stored: it may update the device flags but has to
        // leave 225 in place.
        m_clock.advance(2s);
        drain();
        QCOMPARE(c->state().description(),
                 QStringLiteral(
                     "activated(installedVersion: \"225\", deviceVisible: true, framesFlowing: false)"));
    }

    void pollingStopsOnceActivated()
    {
        auto c = make();
        m_manager.entries = {};
        c->startPolling(1s);
        QTRY_COMPARE(c->state().name(), QStringLiteral("notInstalled"));
        m_clock.advance(1s);
        drain();
        QVERIFY(c->isPolling());
        m_manager.entries = {entry("225", true)};
        // Taken before the tick that finds the extension, so the final check allows that one
        // request and none from the five seconds after it.
        const int before = m_manager.submitted;
        m_clock.advance(1s);
        QTRY_COMPARE(c->state().name(), QStringLiteral("activated"));
        QTRY_VERIFY(!c->isPolling());
        m_clock.advance(5s);
        drain();
        QCOMPARE(m_manager.submitted, before + 1);
    }
};

// No widgets are involved, so a core application with an event loop is enough.
QTEST_GUILESS_MAIN(ExtensionStatusTest)
#include "tst_extension_status.moc"
