// Widget activity counters: what the health report receives, and the phase they follow.
#include "WidgetActivityStore.h"

#include <QCoreApplication>
#include <QTest>

// Checks what a store hands over in a snapshot and how it follows the meeting phase. A test builds
// its own store, so counts do not carry over, while the phase arrives through the shared
// notification center.
class TestWidgetActivity : public QObject
{
    Q_OBJECT
private slots:
    void countsPerKindUntilTheNextSnapshot()
    {
        WidgetActivityStore store;
        // A store with nothing to report gives no value at all, not an empty table.
        QCOMPARE(store.snapshotAndReset(), std::nullopt);
        store.recordDismiss(QStringLiteral("coach"));
        store.recordDismiss(QStringLiteral("coach"));
        store.recordRestore(QStringLiteral("coach"));
        store.recordDismiss(QStringLiteral("sentiment"));
        store.recordDismiss(QString()); // ignored
        store.recordRestore(QString());
        // A key joins the action and the kind, so dismissing and restoring "coach" count apart.
        // The two calls with an empty kind leave no key.
        const QHash<QString, int> expected{
            {"widget_dismiss_coach", 2}, {"widget_restore_coach", 1}, {"widget_dismiss_sentiment", 1}};
        QCOMPARE(store.snapshotAndReset(), std::optional(expected));
        QCOMPARE(store.snapshotAndReset(), std::nullopt);
    }

    void followsTheAnnouncedPhaseWithOneObserver()
    {
        WidgetActivityStore store;
        store.start();
        // Starting twice is allowed and leaves the store started.
        store.start();
        QVERIFY(store.isStarted());
        auto& center = platform::NotificationCenter::defaultCenter();
        center.post(QStringLiteral("kestrelonMeetingStateChanged"),
                    {{"active", true}, {"phase", "foreground"}});
        QCOMPARE(store.currentPhase(), MeetingPhase::foreground);
        center.post(QStringLiteral("kestrelonMeetingStateChanged"),
                    {{"active", true}, {"phase", "Foreground"}});
        center.post(QStringLiteral("kestrelonMeetingStateChanged"), {{"active", false}});
        // A phase in another spelling, or a notification without one, leaves the last known phase
        // standing, even when "active" is false.
        QCOMPARE(store.currentPhase(), MeetingPhase::foreground);
    }

    // Enabled kinds are reported once each; those enabled while a meeting is near or running are
    // also active.
    void enabledKindsFollowThePhase()
    {
        WidgetActivityStore store;
        store.start();
        auto& center = platform::NotificationCenter::defaultCenter();
        // Enabled before a phase was announced, so "clock" counts as enabled but not as active.
        store.recordEnabled(QStringLiteral("clock"));
        store.recordEnabled(QString());
        center.post(QStringLiteral("kestrelonMeetingStateChanged"), {{"phase", "preMeeting"}});
        store.recordEnabled(QStringLiteral("agenda"));
        // Repeats do not add up here: "agenda" stays at 1, whereas a repeated dismissal counts
        // twice.
        store.recordEnabled(QStringLiteral("agenda"));
        center.post(QStringLiteral("kestrelonMeetingStateChanged"), {{"phase", "postMeeting"}});
        // After the meeting is neither near nor running, so "timer" gets no active entry.
        store.recordEnabled(QStringLiteral("timer"));
        const QHash<QString, int> expected{{"widget_enabled_clock", 1},
                                           {"widget_enabled_agenda", 1},
                                           {"widget_enabled_timer", 1},
                                           {"widget_active_agenda", 1}};
        QCOMPARE(store.snapshotAndReset(), std::optional(expected));
        QCOMPARE(store.snapshotAndReset(), std::nullopt);
    }
};

QTEST_MAIN(TestWidgetActivity)
#include "tst_widget_activity.moc"
