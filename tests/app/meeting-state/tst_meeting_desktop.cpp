// The meeting state on the test desktop with real signals: meeting windows from the X11 window
// peer, parecord on the pipe microphone "ci_mic", and kestrelon-camera-snapshot streaming our
// camera from the real camera extension. Time moves through a manual clock; the signals are live.
#include "ExtensionProcess.h"
#include "FeatureCounterStore.h"
#include "MeetingStateMonitor.h"
#include "X11WindowPeer.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "screen/ScreenBackend.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// A window of a meeting program: the peer with that program's WM_CLASS, made active.
class MeetingWindow : public X11WindowPeer
{
public:
    MeetingWindow(const QString& title, const QString& windowClass)
        : X11WindowPeer(QStringLiteral(X11_WINDOW_PEER), title, QRect(200, 200, 640, 360),
                        QStringLiteral("3050a0"), {}, {}, {QStringLiteral("--class"), windowClass})
    {
    }
};

class Recorder
{
public:
    explicit Recorder(const QString& source)
    {
        m_process.start(QStringLiteral("parecord"),
                        {QStringLiteral("--device=") + source, QStringLiteral("/dev/null")});
    }
    ~Recorder() { stop(); }
    // Until the sound server lists the stream.
    bool waitListed()
    {
        for (int i = 0; i < 100; ++i) {
            QProcess pactl;
            pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
            pactl.waitForFinished(5000);
            if (pactl.readAllStandardOutput().contains(
                    QStringLiteral("application.process.id = \"%1\"").arg(m_process.processId()).toUtf8()))
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }

private:
    QProcess m_process;
};

// kestrelon-camera-snapshot reading our camera for up to a minute.
class Consumer
{
public:
    Consumer()
    {
        m_process.start(QStringLiteral(CAMERA_SNAPSHOT), {QStringLiteral("--rate"), QStringLiteral("60")});
    }
    ~Consumer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

CalendarEvent makeEvent(const QString& id, const QString& title, const QDateTime& start, const QDateTime& end)
{
    CalendarEvent e;
    e.id = id;
    e.title = title;
    e.startsAt = start;
    e.endsAt = end;
    return e;
}

} // namespace

class MeetingDesktopTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<platform::ManualClock> m_clock;
    std::shared_ptr<LinuxMeetingSignals> m_signals;
    std::unique_ptr<MeetingStateMonitor> m_monitor;
    std::vector<platform::Notification> m_states, m_adHoc;
    platform::ObserverToken m_stateToken, m_adHocToken;
    QStringList m_log; // written from the monitor's queue: under m_logMutex
    std::mutex m_logMutex;
    platform::Logger::Sink m_previousSink;

    void settle()
    {
        m_monitor->waitForQueue();
        QCoreApplication::processEvents();
    }
    // One tick per second of manual time; each tick samples the live signals.
    void seconds(int n)
    {
        for (int i = 0; i < n; ++i) {
            m_clock->advance(1s);
            settle();
        }
    }
    // Ticks until the phase is reached (the live signals may need a moment to show).
    bool reach(MeetingPhase phase, int maxTicks = 20)
    {
        for (int i = 0; i < maxTicks && m_monitor->phase() != phase; ++i) {
            seconds(1);
            QTest::qWait(50);
        }
        return m_monitor->phase() == phase;
    }
    QStringList phases() const
    {
        QStringList out;
        for (const auto& n : m_states)
            out << n.userInfo.value(QStringLiteral("phase")).toString() +
                       (n.userInfo.value(QStringLiteral("active")).toBool() ? QStringLiteral("+")
                                                                            : QStringLiteral("-"));
        return out;
    }
    void startMonitor(std::shared_ptr<MeetingSignalSource> source)
    {
        MeetingStateMonitor::Dependencies d;
        d.signalSource = std::move(source);
        d.clock = m_clock.get();
        d.leadMinutes = [] { return qint64(5); };
        m_monitor = std::make_unique<MeetingStateMonitor>(d);
    }

private slots:
    void init()
    {
        m_clock = std::make_unique<platform::ManualClock>(QDateTime::currentDateTimeUtc());
        m_signals = std::make_shared<LinuxMeetingSignals>(platform::openScreenBackend());
        m_states.clear();
        m_adHoc.clear();
        m_log.clear();
        auto& center = platform::NotificationCenter::defaultCenter();
        m_stateToken = center.addObserver(kestrelonMeetingStateChanged,
                                          [this](const platform::Notification& n) { m_states.push_back(n); });
        m_adHocToken = center.addObserver(kestrelonAdHocCallEnded,
                                          [this](const platform::Notification& n) { m_adHoc.push_back(n); });
        m_previousSink = platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            std::lock_guard lock(m_logMutex);
            m_log << e.message;
        });
    }

    void cleanup()
    {
        m_monitor.reset();
        m_signals.reset();
        platform::Logger::setTestSink(m_previousSink);
        // No window or meeting title in any line of the log.
        for (const QString& line : std::as_const(m_log)) {
            QVERIFY2(!line.contains(QLatin1String("Quarterly")), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("Zoom Meeting")), qPrintable(line));
        }
    }

    // The probes themselves against the live session.
    void probes()
    {
        auto detector = MeetingWindowDetector(platform::openScreenBackend());
        MeetingWindow other(QStringLiteral("Zoom Meeting"), QStringLiteral("x11-window,Notes"));
        QTRY_VERIFY_WITH_TIMEOUT(detector.detect().available, 15000);
        QVERIFY(!detector.detect().present); // a title alone is not enough: not a meeting program

        MeetingWindow zoom(QStringLiteral("Zoom Meeting ID 123"), QStringLiteral("zoom,zoom"));
        MeetingWindow meet(QStringLiteral("Meet - abc-defg-hij - Google Chrome"),
                           QStringLiteral("google-chrome,Google-chrome"));
        QVERIFY(zoom.window() && meet.window());
        QVERIFY(zoom.send("raise"));
        // The front window of the stacking wins.
        QTRY_COMPARE_WITH_TIMEOUT(detector.detect().application, QStringLiteral("zoom"), 15000);
        const MeetingWindowDetectionResult r = detector.detect();
        QVERIFY(r.present);
        QCOMPARE(r.title, QStringLiteral("Zoom Meeting ID 123"));
        QCOMPARE(r.bounds, std::optional<QRectF>(QRectF(200, 768 - 200 - 360, 640, 360)));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->frontmostApplication().identity, QStringLiteral("zoom"), 15000);
        QVERIFY(meet.send("raise"));
        QTRY_COMPARE_WITH_TIMEOUT(detector.detect().application, QStringLiteral("google-chrome"), 15000);
        QCOMPARE(detector.detect().service, QStringLiteral("Google Meet"));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->frontmostApplication().identity, QStringLiteral("google-chrome"),
                                  15000);

        // The microphone: while parecord records ci_mic, and not at the very next probe after.
        QVERIFY(!m_signals->anyAudioInputDeviceRunning());
        {
            Recorder monitorRecorder(QStringLiteral("ci_sink.monitor"));
            QVERIFY(monitorRecorder.waitListed());
            QVERIFY(!m_signals->anyAudioInputDeviceRunning());
        }
        Recorder mic(QStringLiteral("ci_mic"));
        QVERIFY(mic.waitListed());
        QVERIFY(m_signals->anyAudioInputDeviceRunning());
        mic.stop();
        QVERIFY(!m_signals->anyAudioInputDeviceRunning());
    }

    // Another program streaming our camera is the stream signal; this process reading it (our
    // own previews) is not, also while the other one streams.
    void cameraStreamSignal()
    {
        ExtensionProcess extension(QStringLiteral("synthetic"));
        QVERIFY(extension.waitForDevice());
        const auto streaming = [this] { return scanCameras(m_signals->cameraDevices(), false).streamActive; };
        QVERIFY(!streaming());
        auto own = platform::CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        QVERIFY(own && own->startStream());
        QVERIFY(own->nextFrame(5000ms));
        QVERIFY(!streaming());
        auto consumer = std::make_unique<Consumer>();
        QTRY_VERIFY_WITH_TIMEOUT(streaming(), 10000);
        consumer.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!streaming(), 10000);
        own->stopStream();
    }

    // Calendar meeting in progress + meeting window + recording microphone: idle → foreground →
    // postMeeting (window closed) → idle after the hold.
    void calendarMeetingOnTheDesktop()
    {
        startMonitor(m_signals);
        const QDateTime now = m_clock->now();
        const CalendarEvent review = makeEvent(QStringLiteral("ev-desk"), QStringLiteral("Quarterly review"),
                                               now.addSecs(-120), now.addSecs(1800));
        m_monitor->setCalendarSnapshot(std::nullopt, review);
        m_monitor->start();
        settle();
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);

        auto window = std::make_unique<MeetingWindow>(QStringLiteral("Quarterly review | Microsoft Teams"),
                                                      QStringLiteral("teams-for-linux,teams-for-linux"));
        QVERIFY(window->send("raise"));
        Recorder mic(QStringLiteral("ci_mic"));
        QVERIFY(mic.waitListed());
        QVERIFY(reach(MeetingPhase::foreground));
        QCOMPARE(m_monitor->lastActiveMeeting()->id, QStringLiteral("ev-desk"));

        // The user leaves: the window closes and the microphone stops.
        mic.stop();
        window.reset();
        QVERIFY(reach(MeetingPhase::postMeeting, 10));
        m_clock->advance(30s);
        settle();
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QVERIFY(!m_monitor->lastActiveMeeting());
        // With the window gone nothing is frontmost: background first, then the closed window ends it.
        QCOMPARE(phases(), (QStringList{"foreground+", "background+", "postMeeting+", "idle-"}));
        QVERIFY(m_adHoc.empty());
        QVERIFY(m_log.filter(QStringLiteral("Tier 3 windowPresent=1 app=teams-for-linux")).size() == 1);
    }

    // No calendar: our camera streamed with the meeting window in front starts an ad-hoc call;
    // "End meeting" ends it with its duration and session id.
    void adHocCallOnTheDesktop()
    {
        ExtensionProcess extension(QStringLiteral("synthetic"));
        QVERIFY(extension.waitForDevice());
        startMonitor(m_signals);
        m_monitor->start();
        settle();

        MeetingWindow window(QStringLiteral("Zoom Meeting"), QStringLiteral("zoom,zoom"));
        QVERIFY(window.send("raise"));
        Recorder mic(QStringLiteral("ci_mic"));
        QVERIFY(mic.waitListed());
        Consumer consumer;
        QVERIFY(reach(MeetingPhase::foreground));
        QVERIFY(!m_monitor->lastActiveMeeting());

        seconds(90);
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
        m_monitor->endMeetingManually();
        settle();
        const QDateTime ended = m_clock->now();
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QCOMPARE(m_adHoc.size(), size_t(1));
        const QVariantMap info = m_adHoc.front().userInfo;
        const QDateTime started = info.value(QStringLiteral("startedAt")).toDateTime();
        QVERIFY(started.msecsTo(ended) >= 90000 && started.msecsTo(ended) < 92000);
        QCOMPARE(info.value(QStringLiteral("duration")).toDouble(), started.msecsTo(ended) / 1000.0);
        QCOMPARE(info.value(QStringLiteral("sessionID")).toString(),
                 QStringLiteral("adhoc-%1").arg(started.toSecsSinceEpoch()));
        QCOMPARE(phases().mid(0, 2), (QStringList{"foreground+", "idle-"}));
    }

    // Without an X server the detector is blind, nothing crashes, and the calendar still moves
    // the phase.
    void noXServer()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        qputenv("WAYLAND_DISPLAY", "wayland-kestrelon-test");
        auto blind = std::make_shared<LinuxMeetingSignals>(platform::openScreenBackend());
        qputenv("DISPLAY", display);
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(!blind->detectMeetingWindow().available);
        QVERIFY(!blind->frontmostApplication().meetingApp);

        startMonitor(blind);
        const QDateTime now = m_clock->now();
        m_monitor->setCalendarSnapshot(makeEvent(QStringLiteral("ev-soon"),
                                                 QStringLiteral("Quarterly planning"), now.addSecs(120),
                                                 now.addSecs(1800)),
                                       std::nullopt);
        Recorder mic(QStringLiteral("ci_mic"));
        QVERIFY(mic.waitListed());
        m_monitor->start();
        settle();
        seconds(3);
        QCOMPARE(m_monitor->phase(), MeetingPhase::preMeeting);
        QVERIFY(m_log.filter(QStringLiteral("Tier 1b mic=1")).size() == 1);
    }
};

QTEST_GUILESS_MAIN(MeetingDesktopTest)
#include "tst_meeting_desktop.moc"
