// The recap and briefing availability stores: what changes, what is announced and when the
// waiting recap clears itself.
#include "BriefingAvailabilityStore.h"
#include "RecapAvailabilityStore.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

// Gives all events the same half hour, 10:00 to 10:30 UTC, so tests tell them apart by id and
// title alone. The recap's 1800 s run from markAvailable() on the manual clock, not from these
// times.
CalendarEvent makeEvent(const QString& id, const QString& title)
{
    CalendarEvent e;
    e.id = id;
    e.title = title;
    e.startsAt = QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC);
    e.endsAt = e.startsAt.addSecs(1800);
    return e;
}

} // namespace

// Posts are counted through observers on the process-wide notification center, while the stores
// are built anew in each test. Titles contain "Secret" and ids do not, so a log line may name an
// event by its id but not by its title.
class AvailabilityStoresTest : public QObject
{
    Q_OBJECT

    int m_recapPosts = 0, m_briefingPosts = 0;
    QStringList m_log;
    // Assigned again in init(). The exact counts below need one live observer per notification:
    // one left over from the test before would count a post twice.
    platform::ObserverToken m_recapToken, m_briefingToken;
    // The sink that was set before init() put in its own; cleanup() needs it to undo that.
    platform::Logger::Sink m_previous;

private slots:
    void init()
    {
        m_recapPosts = m_briefingPosts = 0;
        m_log.clear();
        auto& center = platform::NotificationCenter::defaultCenter();
        m_recapToken =
            center.addObserver(kestrelonRecapAvailabilityChanged, [this](const auto&) { ++m_recapPosts; });
        m_briefingToken = center.addObserver(kestrelonBriefingAvailabilityChanged,
                                             [this](const auto&) { ++m_briefingPosts; });
        m_previous =
            platform::Logger::setTestSink([this](const platform::LogEntry& e) { m_log << e.message; });
    }
    void cleanup()
    {
        // Restored before the check: a failing QVERIFY returns at once, and the sink writing to
        // m_log would otherwise stay installed.
        platform::Logger::setTestSink(m_previous);
        QVERIFY(m_log.filter(QStringLiteral("Secret")).isEmpty()); // meeting titles stay out of the log
    }

    // A repeat is recognised by its event id and neither posts nor replaces anything; it leaves
    // one log line instead.
    void markingTheSameMeetingTwice()
    {
        platform::ManualClock clock;
        RecapAvailabilityStore store(clock);
        store.markAvailable(makeEvent(QStringLiteral("A"), QStringLiteral("Secret A")));
        store.markAvailable(makeEvent(QStringLiteral("A"), QStringLiteral("Secret A")));
        QCOMPARE(m_recapPosts, 1);
        QCOMPARE(m_log.filter(QStringLiteral("recap: markAvailable ignored — already available for event A"))
                     .size(),
                 1);
        QVERIFY(store.isAvailable());
    }

    // B replaces A: transcript pending again, and the 1800 s count from B.
    void anotherMeetingReplacesAndRestartsTheClock()
    {
        // Declared before the store built on it, so it is destroyed after the store.
        platform::ManualClock clock;
        RecapAvailabilityStore store(clock);
        store.markAvailable(makeEvent(QStringLiteral("A"), QStringLiteral("Secret A")));
        store.markTranscriptReady();
        clock.advance(1000s);
        store.markAvailable(makeEvent(QStringLiteral("B"), QStringLiteral("Secret B")));
        QCOMPARE(store.currentEvent()->id, QStringLiteral("B"));
        QVERIFY(!store.transcriptReady());
        clock.advance(1000s); // 2000 s after A
        QVERIFY(store.isAvailable());
        // 1000 + 799 = 1799 s after B, one second short of the limit.
        clock.advance(799s);
        QVERIFY(store.isAvailable());
        // Taken just before the last second, so the check below counts the post of the auto-clear
        // alone.
        const int before = m_recapPosts;
        clock.advance(1s);
        QVERIFY(!store.isAvailable());
        QVERIFY(!store.currentEvent());
        QCOMPARE(m_recapPosts, before + 1);
        QCOMPARE(m_log.filter(QStringLiteral("recap: auto-cleared after 1800s for event B")).size(), 1);
    }

    // Readiness belongs to a waiting recap: with none it is ignored and not remembered for the
    // next one.
    void transcriptReadyOnlyOncePerRecap()
    {
        platform::ManualClock clock;
        RecapAvailabilityStore store(clock);
        store.markTranscriptReady();
        QCOMPARE(m_recapPosts, 0);
        QVERIFY(!store.transcriptReady());
        store.markAvailable(makeEvent(QStringLiteral("A"), QStringLiteral("Secret A")));
        store.markTranscriptReady();
        store.markTranscriptReady();
        QVERIFY(store.transcriptReady());
        // One post for markAvailable() and one for the first markTranscriptReady(); the repeat
        // adds none.
        QCOMPARE(m_recapPosts, 2);
    }

    void consumeCancelsTheAutoClear()
    {
        platform::ManualClock clock;
        RecapAvailabilityStore store(clock);
        // With nothing waiting, both calls are silent.
        store.consume();
        store.dismiss();
        QCOMPARE(m_recapPosts, 0);
        store.markAvailable(makeEvent(QStringLiteral("A"), QStringLiteral("Secret A")));
        clock.advance(1799s);
        store.consume();
        QCOMPARE(m_recapPosts, 2);
        QCOMPARE(m_log.filter(QStringLiteral("recap: consumed for event A")).size(), 1);
        // Now 1809 s after the marking: an auto-clear still running would have fired at 1800 s and
        // posted a third time.
        clock.advance(10s);
        QCOMPARE(m_recapPosts, 2);
        // The timer is gone from the clock, not merely without effect.
        QCOMPARE(clock.pendingCount(), 0);
        // Event A is accepted again once consumed, since a repeat is refused only while that recap
        // waits. The dismissal logged below would be missing otherwise.
        store.markAvailable(makeEvent(QStringLiteral("A"), QStringLiteral("Secret A")));
        store.dismiss();
        QVERIFY(!store.isAvailable());
        QCOMPARE(m_log.filter(QStringLiteral("recap: dismissed by user for event A")).size(), 1);
    }

    // Unlike the recap, briefings collect side by side in order of arrival. A known id keeps its
    // place and its first title, so the third call changes nothing and posts nothing.
    void briefingsInOrderWithoutDuplicates()
    {
        BriefingAvailabilityStore store;
        store.clearForPhaseExit();
        store.dismiss();
        QCOMPARE(m_briefingPosts, 0);
        store.markAvailable(makeEvent(QStringLiteral("1"), QStringLiteral("Secret one")));
        store.markAvailable(makeEvent(QStringLiteral("2"), QStringLiteral("Secret two")));
        store.markAvailable(makeEvent(QStringLiteral("1"), QStringLiteral("Secret one again")));
        QCOMPARE(store.currentEvents().size(), 2);
        QCOMPARE(store.currentEvents()[0].id, QStringLiteral("1"));
        QCOMPARE(store.currentEvents()[0].title, QStringLiteral("Secret one"));
        QCOMPARE(store.currentEvents()[1].id, QStringLiteral("2"));
        QCOMPARE(m_briefingPosts, 2);
        store.dismiss();
        QVERIFY(store.currentEvents().isEmpty());
        QCOMPARE(m_briefingPosts, 3);
        // The number in the line is how many briefings were waiting before the list was emptied.
        QCOMPARE(m_log.filter(QStringLiteral("briefing: dismissed by user (2 event(s))")).size(), 1);
        store.markAvailable(makeEvent(QStringLiteral("3"), QStringLiteral("Secret three")));
        store.clearForPhaseExit();
        QCOMPARE(
            m_log.filter(QStringLiteral("briefing: cleared on phase exit from .preMeeting (had 1 event(s))"))
                .size(),
            1);
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(AvailabilityStoresTest)
#include "tst_availability_stores.moc"
