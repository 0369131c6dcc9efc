// The meeting-state monitor over scripted signals and a manual clock: attribution, ad-hoc
// sessions, the post-meeting hold, manual ends and their suppression, self consumers, and what
// reaches the notifications, counters, breadcrumbs and the log.
#include "FakeMeetingSignals.h"
#include "FeatureCounterStore.h"
#include "MeetingStateMonitor.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <QCoreApplication>
#include <QTest>
#include <mutex>

using namespace std::chrono_literals;

namespace {

const QDateTime T0(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC);

CalendarEvent makeEvent(const QString& id, const QString& title, QDateTime start, QDateTime end)
{
    CalendarEvent e;
    e.id = id;
    e.title = title;
    e.startsAt = std::move(start);
    e.endsAt = std::move(end);
    return e;
}

} // namespace

class StateMonitorTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<platform::ManualClock> m_clock;
    std::shared_ptr<FakeMeetingSignals> m_signals;
    std::unique_ptr<MeetingStateMonitor> m_monitor;
    std::vector<platform::Notification> m_states, m_adHoc;
    std::vector<QVariantMap> m_crumbs;
    QStringList m_log; // written from the monitor's queue: under m_logMutex
    std::mutex m_logMutex;
    platform::ObserverToken m_stateToken, m_adHocToken;
    platform::Logger::Sink m_previousSink;

    void settle()
    {
        m_monitor->waitForQueue();
        QCoreApplication::processEvents();
    }
    void advance(std::chrono::milliseconds by)
    {
        m_clock->advance(by);
        settle();
    }
    QStringList phases() const
    {
        QStringList out;
        for (const auto& n : m_states)
            out << n.userInfo.value(QStringLiteral("phase")).toString();
        return out;
    }
    void startMonitor()
    {
        m_monitor->start();
        settle();
    }

private slots:
    void init()
    {
        m_clock = std::make_unique<platform::ManualClock>(T0);
        m_signals = std::make_shared<FakeMeetingSignals>();
        MeetingStateMonitor::Dependencies d;
        d.signalSource = m_signals;
        d.clock = m_clock.get();
        d.leadMinutes = [] { return qint64(5); };
        d.breadcrumb = [this](const QString&, const QString&, const QVariantMap& data) {
            m_crumbs.push_back(data);
        };
        m_monitor = std::make_unique<MeetingStateMonitor>(d);
        m_states.clear();
        m_adHoc.clear();
        m_crumbs.clear();
        m_log.clear();
        auto& center = platform::NotificationCenter::defaultCenter();
        m_stateToken = center.addObserver(kestrelonMeetingStateChanged,
                                          [this](const platform::Notification& n) { m_states.push_back(n); });
        m_adHocToken = center.addObserver(kestrelonAdHocCallEnded,
                                          [this](const platform::Notification& n) { m_adHoc.push_back(n); });
        m_previousSink = platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            std::lock_guard lock(m_logMutex);
            if (e.category == QLatin1String("MeetingStateMonitor"))
                m_log << e.message;
        });
        FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
    }

    void cleanup()
    {
        m_monitor.reset();
        platform::Logger::setTestSink(m_previousSink);
    }

    // Camera + meeting app with no calendar: an ad-hoc call, abandoned once the app is gone.
    void adHocCallStartsAndEnds()
    {
        m_signals->setFrontmost(QStringLiteral("zoom"));
        m_signals->setCamera(true);
        m_signals->setWindow(QStringLiteral("Zoom Meeting — Secret board review"));
        startMonitor();
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
        QVERIFY(!m_monitor->lastActiveMeeting());
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>()).value(
                     QStringLiteral("meeting_attribution_missing")),
                 1);

        advance(120s);
        m_signals->setFrontmost({}); // the user switched away and the camera stopped
        m_signals->setCamera(false);
        advance(6s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QCOMPARE(phases(), (QStringList{"foreground", "background", "idle"}));
        QCOMPARE(m_states.front().userInfo.value(QStringLiteral("active")), QVariant(true));
        QCOMPARE(m_states.back().userInfo.value(QStringLiteral("active")), QVariant(false));

        // Last seen frontmost at the tick of 119.5 s; abandoned at the first tick more than 5 s later.
        QCOMPARE(m_adHoc.size(), size_t(1));
        const QVariantMap info = m_adHoc.front().userInfo;
        QCOMPARE(info.value(QStringLiteral("duration")).toDouble(), 125.5);
        QCOMPARE(info.value(QStringLiteral("duration")).typeId(), QMetaType::Double);
        QCOMPARE(info.value(QStringLiteral("sessionID")).toString(),
                 QStringLiteral("adhoc-%1").arg(T0.toSecsSinceEpoch()));
        QCOMPARE(info.value(QStringLiteral("startedAt")).toDateTime(), T0);
        QVERIFY(m_log.filter(QStringLiteral("ad-hoc call ended — duration=125s sessionID=adhoc-")).size() ==
                1);
        const auto counts = FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("meeting_t7c_adhoc_abandoned")), 1);
        QCOMPARE(counts.value(QStringLiteral("meeting_t5_foreground_to_background")), 1);

        // Titles never reach the log.
        QVERIFY(m_log.filter(QStringLiteral("Tier 3 windowPresent=1 app=zoom")).size() == 1);
        QVERIFY(m_log.filter(QStringLiteral("Secret")).isEmpty());
    }

    // An unattributed call whose window closed ends through postMeeting and is still announced,
    // with its duration up to the close.
    void adHocCallEndedByClosingItsWindow()
    {
        m_signals->setFrontmost(QStringLiteral("zoom"));
        m_signals->setCamera(true);
        m_signals->setMicrophone(true);
        m_signals->setWindow(QStringLiteral("Zoom Meeting"));
        startMonitor();
        advance(60s);
        m_signals->setWindow({});
        m_signals->setCamera(false);
        advance(6s); // last seen at 59.5 s, confirmed gone at 65.5 s
        QCOMPARE(m_monitor->phase(), MeetingPhase::postMeeting);
        QVERIFY(m_adHoc.empty());
        advance(30s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QCOMPARE(m_adHoc.size(), size_t(1));
        QCOMPARE(m_adHoc[0].userInfo.value(QStringLiteral("duration")).toDouble(), 65.5);
    }

    // An in-progress calendar meeting joined by audio; the closed window ends it, the hold expires.
    void calendarMeetingThroughPostMeeting()
    {
        const CalendarEvent standup =
            makeEvent(QStringLiteral("ev-1"), QStringLiteral("Standup"), T0.addSecs(-60), T0.addSecs(1800));
        m_monitor->setCalendarSnapshot(std::nullopt, standup);
        m_signals->setFrontmost(QStringLiteral("teams-for-linux"));
        m_signals->setMicrophone(true);
        m_signals->setWindow(QStringLiteral("Standup | Microsoft Teams"), QStringLiteral("teams-for-linux"));
        startMonitor();
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
        QCOMPARE(m_monitor->lastActiveMeeting()->id, QStringLiteral("ev-1"));
        // The breadcrumb shows the snapshot the transition was decided on: no event yet.
        QCOMPARE(m_crumbs.front().value(QStringLiteral("transition")).toString(),
                 QStringLiteral("T2b_idle_to_foreground_audio_only"));
        QCOMPARE(m_crumbs.front().value(QStringLiteral("in_scheduled_window")), QVariant(false));
        QCOMPARE(m_crumbs.front().size(), 10);

        advance(10s);
        m_signals->setWindow({}); // the user left the call
        m_signals->setMicrophone(false);
        advance(5s); // last seen at 9.5 s: exactly 5 s at 14.5 s is not yet gone
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
        advance(1s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::postMeeting);
        QCOMPARE(m_monitor->lastActiveMeeting()->id, QStringLiteral("ev-1"));
        advance(29s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::postMeeting);
        advance(1s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QVERIFY(!m_monitor->lastActiveMeeting());
        QCOMPARE(phases(), (QStringList{"foreground", "postMeeting", "idle"}));
        QCOMPARE(m_crumbs.at(1).value(QStringLiteral("transition")).toString(),
                 QStringLiteral("T7d_window_closed_to_postmeeting"));
        QCOMPARE(m_crumbs.at(1).value(QStringLiteral("in_scheduled_window")), QVariant(true));
        QCOMPARE(m_crumbs.at(1).value(QStringLiteral("from")).toString(), QStringLiteral("foreground"));
        QVERIFY(m_adHoc.empty());
        const auto counts = FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("meeting_t7d_window_closed")), 1);
        QCOMPARE(counts.value(QStringLiteral("meeting_t8_postmeeting_hold_expired")), 1);
    }

    // Manual end of a calendar meeting: straight to postMeeting, no audio re-entry while the
    // event runs, a camera join still works, and the suppression ends strictly after end + 300 s.
    void manualEndOfCalendarMeeting()
    {
        const CalendarEvent review =
            makeEvent(QStringLiteral("ev-2"), QStringLiteral("Review"), T0.addSecs(-60), T0.addSecs(60));
        m_monitor->setCalendarSnapshot(std::nullopt, review);
        m_signals->setFrontmost(QStringLiteral("zoom"));
        m_signals->setMicrophone(true);
        startMonitor();
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
        m_monitor->endMeetingManually();
        settle();
        QCOMPARE(m_monitor->phase(), MeetingPhase::postMeeting);
        QVERIFY(m_log.filter(QStringLiteral("manual end suppression set for meeting id=ev-2")).size() == 1);

        // T10a in postMeeting keeps the phase, restarts the hold and announces again.
        advance(20s);
        m_monitor->endMeetingManually();
        settle();
        QCOMPARE(phases(), (QStringList{"foreground", "postMeeting", "postMeeting"}));
        advance(29s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::postMeeting);
        advance(1s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);

        advance(30s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle); // no T2b for the ended event

        // The suppression clears at the first tick after 10:01 + 300 s.
        m_clock->advance(std::chrono::milliseconds(T0.addSecs(360).toMSecsSinceEpoch() -
                                                   m_clock->now().toMSecsSinceEpoch()));
        settle();
        QVERIFY(m_log.filter(QStringLiteral("manual end suppression cleared")).isEmpty());
        advance(1s);
        QCOMPARE(m_log.filter(QStringLiteral("manual end suppression cleared for id=ev-2")).size(), 1);

        m_signals->setCamera(true);
        advance(1s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>()).value(
                     QStringLiteral("meeting_t10a_manual_end_calendar")),
                 2);
    }

    // A manual end of an ad-hoc call ends its session: the next call gets its own start and id.
    void manualEndOfAdHocCall()
    {
        m_signals->setFrontmost(QStringLiteral("discord"));
        m_signals->setCamera(true);
        startMonitor();
        advance(30s);
        m_monitor->endMeetingManually();
        settle();
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QCOMPARE(m_adHoc.size(), size_t(1));
        QCOMPARE(m_adHoc[0].userInfo.value(QStringLiteral("duration")).toDouble(), 30.0);
        QCOMPARE(m_adHoc[0].userInfo.value(QStringLiteral("sessionID")).toString(),
                 QStringLiteral("adhoc-%1").arg(T0.toSecsSinceEpoch()));

        advance(1s); // signals still there: a new call
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
        m_signals->setFrontmost({});
        m_signals->setCamera(false);
        advance(10s);
        QCOMPARE(m_adHoc.size(), size_t(2));
        QCOMPARE(m_adHoc[1].userInfo.value(QStringLiteral("startedAt")).toDateTime(), T0.addMSecs(30500));
    }

    // Own previews reading the camera never make a meeting; the count never goes below 0.
    void selfConsumersMaskTheStream()
    {
        m_monitor->decrementSelfStreamConsumer();
        m_monitor->incrementSelfStreamConsumer();
        m_signals->setFrontmost(QStringLiteral("zoom"));
        m_signals->setStream(true);
        startMonitor();
        advance(3s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QVERIFY(m_log.contains(QStringLiteral("selfStreamConsumerCount → 0 (decremented)")));
        m_monitor->decrementSelfStreamConsumer();
        advance(1s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::foreground);
    }

    // Imminent meeting: preMeeting, then back to idle once its start has passed unjoined.
    void preMeetingLeadTime()
    {
        const CalendarEvent later =
            makeEvent(QStringLiteral("ev-3"), QStringLiteral("Planning"), T0.addSecs(301), T0.addSecs(3600));
        m_monitor->setCalendarSnapshot(later, std::nullopt);
        startMonitor();
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle); // 301 s > 5 min
        advance(2s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::preMeeting);
        // The same ids with other times change nothing.
        CalendarEvent moved = later;
        moved.startsAt = T0.addSecs(-10);
        m_monitor->setCalendarSnapshot(moved, std::nullopt);
        settle();
        QCOMPARE(m_monitor->phase(), MeetingPhase::preMeeting);
        m_monitor->setCalendarSnapshot(std::nullopt, std::nullopt);
        settle();
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QCOMPARE(phases(), (QStringList{"preMeeting", "idle"}));
    }

    // Without a calendar match, a pending event is attributed: by its window-time alone, or by
    // the meeting window's title among several; later events attribute a running call.
    void pendingEventAttribution()
    {
        const QList<CalendarEvent> two{
            makeEvent(QStringLiteral("a"), QStringLiteral("  Budget Review "), T0.addSecs(120),
                      T0.addSecs(1800)),
            makeEvent(QStringLiteral("b"), QStringLiteral("1:1"), T0.addSecs(-600), T0.addSecs(600))};
        m_monitor->setPendingPreMeetingEvents(two, false);
        m_signals->setFrontmost(QStringLiteral("zoom"));
        m_signals->setCamera(true);
        m_signals->setWindow(QStringLiteral("Zoom Meeting - budget review"));
        startMonitor();
        QCOMPARE(m_monitor->lastActiveMeeting()->id, QStringLiteral("a"));
        const auto counts = FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("meeting_attribution_via_window_title")), 1);
        QCOMPARE(counts.value(QStringLiteral("meeting_attribution_via_pending")), 1);
        QVERIFY(m_log.filter(QStringLiteral("Budget")).isEmpty());
    }

    void retroactiveAttributionEndsThroughPostMeeting()
    {
        m_signals->setFrontmost(QStringLiteral("zoom"));
        m_signals->setCamera(true);
        startMonitor();
        QVERIFY(!m_monitor->lastActiveMeeting());
        m_monitor->setPendingPreMeetingEvents(
            {makeEvent(QStringLiteral("c"), QStringLiteral("Sync"), T0.addSecs(-30), T0.addSecs(900))}, true);
        settle();
        QCOMPARE(m_monitor->lastActiveMeeting()->id, QStringLiteral("c"));
        m_signals->setFrontmost({});
        m_signals->setCamera(false);
        advance(62s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::postMeeting); // T7b, not T7c
        advance(30s);
        QCOMPARE(m_monitor->phase(), MeetingPhase::idle);
        QVERIFY(m_adHoc.empty());
        QCOMPARE(FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>()).value(
                     QStringLiteral("meeting_attribution_retroactive")),
                 1);
    }

    // In a meeting without transitions the stuck-state line repeats every 10 s.
    void stuckStateDiagnostic()
    {
        m_signals->setFrontmost(QStringLiteral("zoom"));
        m_signals->setCamera(true);
        startMonitor();
        advance(25s);
        QCOMPARE(m_log.filter(QStringLiteral("[stuck-state] phase=foreground")).size(), 2);
    }
};

QTEST_GUILESS_MAIN(StateMonitorTest)
#include "tst_state_monitor.moc"
