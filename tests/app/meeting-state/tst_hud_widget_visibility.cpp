/*
 * Checks which widget kinds count as dismissed and what a change sends out: a notification, a
 * count in the shared feature counters and a call to the activity recorder. A single dismiss or
 * restore reaches all three, a bulk restore only the notification. The visibility object is new in
 * each test, but the counters and the notification center are shared by the process. The tests
 * therefore empty the counters before they measure, and reading them with snapshotAndReset()
 * empties them too.
 */
#include "FeatureCounterStore.h"
#include "HUDWidgetVisibility.h"
#include "core/NotificationCenter.h"

#include <QTest>

class HUDWidgetVisibilityTest : public QObject
{
    Q_OBJECT

    int m_posts = 0;
    platform::ObserverToken m_token;
    // Recorder calls in the order they came: the kind, then true for a dismissal or false for a
    // restore.
    std::vector<std::pair<QString, bool>> m_activity;

private slots:
    void init()
    {
        m_posts = 0;
        m_activity.clear();
        m_token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonHUDWidgetVisibilityChanged, [this](const platform::Notification&) { ++m_posts; });
        // Called for its reset; the result is dropped. Counts left by the test before would
        // otherwise show up in this one.
        FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
    }

    // Only effective changes post, count and reach the activity counters.
    void dismissAndRestore()
    {
        HUDWidgetVisibility v;
        v.setActivityRecorder(
            [this](const QString& kind, bool dismissed) { m_activity.emplace_back(kind, dismissed); });
        v.dismiss(QStringLiteral("coach"));
        v.dismiss(QStringLiteral("coach"));
        QVERIFY(v.isDismissed(QStringLiteral("coach")));
        QCOMPARE(m_posts, 1);
        v.restore(QStringLiteral("teleprompter")); // never dismissed
        QCOMPARE(m_posts, 1);
        v.restore(QStringLiteral("coach"));
        QVERIFY(!v.isDismissed(QStringLiteral("coach")));
        QCOMPARE(m_posts, 2);
        const auto counts = FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("hud_widget_user_closed")), 1);
        QCOMPARE(counts.value(QStringLiteral("hud_widget_user_restored")), 1);
        // Checked before the elements are read: a failing QCOMPARE returns, so the indexes below
        // stay in range.
        QCOMPARE(m_activity.size(), size_t(2));
        QCOMPARE(m_activity[0], std::make_pair(QStringLiteral("coach"), true));
        QCOMPARE(m_activity[1], std::make_pair(QStringLiteral("coach"), false));
    }

    // A bulk restore posts once and counts nothing.
    void restoreAll()
    {
        HUDWidgetVisibility v;
        v.setActivityRecorder(
            [this](const QString& kind, bool dismissed) { m_activity.emplace_back(kind, dismissed); });
        v.restoreAll();
        QCOMPARE(m_posts, 0);
        for (const char* kind : {"coach", "sentiment", "ai_prompt"})
            v.dismiss(QLatin1String(kind));
        // The three dismissals have already counted, recorded and posted. All three traces are
        // wiped here so that what follows comes from restoreAll() alone.
        FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        m_activity.clear();
        m_posts = 0;
        v.restoreAll();
        QCOMPARE(m_posts, 1);
        QVERIFY(v.dismissedKinds().isEmpty());
        QVERIFY(FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>()).isEmpty());
        QVERIFY(m_activity.empty());
    }

    // In both rows the expected order differs from the order of dismissal, so a list kept in
    // insertion order fails. Unknown kinds are listed among the others, not dropped.
    void dismissedKindsOrder_data()
    {
        QTest::addColumn<QStringList>("dismissed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("by display name") << QStringList{"sentiment", "ai_prompt", "coach"}
                                         << QStringList{"ai_prompt", "coach", "sentiment"};
        // "Live Captions" < "Q..." (unknown kind "mood") < "Question Queue" < "Room Vibe"; "zeta" after all.
        QTest::newRow("unknown kinds by their own text")
            << QStringList{"zeta", "sentiment", "question_queue", "Mood", "live_captions"}
            << QStringList{"live_captions", "Mood", "question_queue", "sentiment", "zeta"};
    }

    void dismissedKindsOrder()
    {
        QFETCH(QStringList, dismissed);
        QFETCH(QStringList, expected);
        HUDWidgetVisibility v;
        for (const QString& kind : dismissed)
            v.dismiss(kind);
        // Compares length and positions, so a lost or doubled kind fails as well as a misplaced
        // one.
        QCOMPARE(v.dismissedKinds(), expected);
    }

    // Dismissals belong to the instance: the rows before this test dismissed "ai_prompt" on
    // another object and never restored it, yet it is not dismissed here.
    void freshInstanceHasNothingDismissed()
    {
        HUDWidgetVisibility v;
        QVERIFY(!v.isDismissed(QStringLiteral("ai_prompt")));
        QVERIFY(v.dismissedKinds().isEmpty());
    }
};

QTEST_GUILESS_MAIN(HUDWidgetVisibilityTest)
#include "tst_hud_widget_visibility.moc"
