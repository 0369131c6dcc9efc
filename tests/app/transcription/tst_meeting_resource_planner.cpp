// How much meeting audio and which model context fit in the machine's free memory.
#include "MeetingResourcePlanner.h"

#include <QTest>
#include <cmath>
#include <limits>

// Checks the planner's three results for a meeting: seconds of audio to buffer, model context
// length and an optional warning. The table runs through plans(), one row per mix of duration and
// free memory, and warningText() pins the whole message once. Unknown inputs (a length of zero,
// below zero or NaN, or zero free bytes) must give a plan without a warning.
class MeetingResourcePlannerTest : public QObject
{
    Q_OBJECT

private slots:
    void plans_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("context");
        QTest::addColumn<int>("warnMinutes"); // −1: no warning; else the kept minutes named

        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("unknown length, little memory") << 0.0 << quint64(1) << 3600 << 16384 << -1;
        QTest::newRow("negative length") << -5.0 << quint64(0) << 3600 << 16384 << -1;
        QTest::newRow("NaN length") << nan << quint64(1000) << 3600 << 16384 << -1;
        QTest::newRow("30 min, unknown memory") << 1800.0 << quint64(0) << 3600 << 16384 << -1;
        // The expected seconds are the duration plus a quarter, truncated and kept within 3600 to
        // 10800: 3599.9 × 1.25 = 4499.875 gives 4499, while 1800 s gives 2250 and is raised to
        // 3600.
        QTest::newRow("just under long") << 3599.9 << quint64(0) << 4499 << 16384 << -1;
        QTest::newRow("60 min, unknown memory") << 3600.0 << quint64(0) << 4500 << 32768 << -1;
        QTest::newRow("4 h") << 14400.0 << quint64(0) << 10800 << 32768 << -1;
        QTest::newRow("60 min fits in 4e9") << 3600.0 << quint64(4'000'000'000ULL) << 4500 << 32768 << -1;
        // With a budget of 70% of free memory, 2.52e9, and 2.45e9 set aside for the larger
        // context, (2.52e9 − 2.45e9) / 32000 = 2187.5, so 2187 s, or 36 whole minutes.
        QTest::newRow("60 min short in 3.6e9") << 3600.0 << quint64(3'600'000'000ULL) << 2187 << 16384 << 36;
        // A budget of 0.7e9 is below the overhead, so the subtraction would go negative; the
        // expected result is the 1800 s floor.
        QTest::newRow("below the overhead") << 3600.0 << quint64(1'000'000'000ULL) << 1800 << 16384 << 30;
        // Budget 2.03e9 against 3600 s × 32000 + 1.95e9: short; (2.03e9 − 1.95e9) / 32000 = 2500 s.
        QTest::newRow("30 min short") << 1800.0 << quint64(2'900'000'010ULL) << 2500 << 16384 << 41;
        QTest::newRow("4 h fits") << 14400.0 << quint64(5'900'000'000ULL) << 10800 << 32768 << -1;
        // Budget 2.59e9 → affordable 4375 s, below 4500: the context drops to 16384.
        QTest::newRow("long, short of 4500 s") << 7200.0 << quint64(3'700'000'000ULL) << 4375 << 16384 << 72;
        QTest::newRow("huge length") << 1e300 << quint64(0) << 10800 << 32768 << -1;
    }
    void plans()
    {
        QFETCH(double, duration);
        QFETCH(quint64, available);
        QFETCH(int, seconds);
        QFETCH(int, context);
        QFETCH(int, warnMinutes);
        const MeetingResourcePlan plan = MeetingResourcePlanner::plan(duration, available);
        QCOMPARE(plan.bufferSeconds, seconds);
        QCOMPARE(plan.contextLength, context);
        // A mismatch returns here, so the dereference below is reached only when a message exists.
        QCOMPARE(plan.warningMessage.has_value(), warnMinutes >= 0);
        if (warnMinutes >= 0)
            QVERIFY2(plan.warningMessage->contains(QStringLiteral("Only the last ~%1 min").arg(warnMinutes)),
                     qPrintable(*plan.warningMessage));
    }

    void warningText()
    {
        const MeetingResourcePlan plan = MeetingResourcePlanner::plan(3600, 3'600'000'000ULL);
        QCOMPARE(*plan.warningMessage,
                 QStringLiteral(
                     "Heads up — this 60-minute meeting needs more memory than this computer currently has "
                     "free. Only the last ~36 min of audio will be captured for the post-meeting "
                     "summary. Closing other apps before the meeting starts gives the full window."));
    }
};

QTEST_GUILESS_MAIN(MeetingResourcePlannerTest)
#include "tst_meeting_resource_planner.moc"
