/*
 * Drives the calendar monitor through whole polls with a hand-moved clock and a scripted calendar,
 * and checks what it announces, keeps and logs. A clock step releases a tick, the monitor queries
 * the provider off the main thread, and the announcement comes back through the main thread's
 * event queue. A test therefore steps the clock, waits for the poll count to rise and then runs
 * events, in that order, which poll() packs into one call. Tests that stop the monitor in
 * mid-query take these steps by hand while the provider holds its answer back. The announcements
 * gather in one list, emptied before each test.
 */
#include "CalendarMonitor.h"
#include "CalendarProvider.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The origin for the times in these tests: clocks start here and meetings are placed by an offset
// in seconds. kTen.addSecs(180), for example, is 10:03.
const QDateTime kTen(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC);

// The end is worked out from the start, so zero minutes gives an event that starts and ends at the
// same instant; derive_data() uses one.
CalendarEvent meeting(const QString& id, const QDateTime& start, qint64 minutes)
{
    CalendarEvent e;
    e.id = id;
    e.title = QStringLiteral("Meeting ") + id;
    e.startsAt = start;
    e.endsAt = start.addSecs(minutes * 60);
    return e;
}

// A calendar the test edits between polls; it can also fail or hold its answer back.
class ScriptedProvider : public CalendarProvider
{
public:
    using CalendarProvider::CalendarProvider;
    bool hasPermission() const override { return permitted; }
    bool requestPermission() override { return permitted; }
    // Runs on the monitor's side while the test runs on the main thread, so it works under the
    // mutex. The call is recorded and signalled before the hold is looked at, which lets
    // waitForCalls() return while the query is still blocked. The wait gives the mutex up, so
    // hold() and setCalendar() can get in, and a held query answers from the calendar as it stands
    // on release.
    CalendarEventsResult events(const QDateTime& from, const QDateTime& to) override
    {
        std::unique_lock lock(mutex);
        windows << qMakePair(from, to);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [this] { return !holding; });
        // A scripted failure goes before the calendar. Without an error of the test's own choosing
        // it reads "offline".
        if (failing)
            return CalendarEventsResult::failure(
                failure.value_or(CalendarProviderError::unavailable(QStringLiteral("offline"))));
        QList<CalendarEvent> inWindow;
        for (const CalendarEvent& e : calendar)
            if (e.startsAt < to && e.endsAt > from)
                inWindow << e;
        return {inWindow, std::nullopt};
    }
    void setCalendar(QList<CalendarEvent> events)
    {
        std::lock_guard lock(mutex);
        calendar = std::move(events);
    }
    void hold(bool on)
    {
        std::lock_guard lock(mutex);
        holding = on;
        changed.notify_all();
    }
    // The count runs from the provider's creation, not from the last wait, so callers pass totals
    // such as 3 and 4. After ten seconds it returns without a verdict; a check that follows has to
    // show whether the call came.
    void waitForCalls(int n)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return calls >= n; });
    }

    // The tests set this field, failing and failure directly, without the mutex, and do so only
    // while no query runs: before the monitor starts or between two polls.
    bool permitted = true;
    bool failing = false;
    std::optional<CalendarProviderError> failure;
    std::mutex mutex;
    // One condition serves both directions: a new call wakes the test, and a release wakes the
    // query. Hence notify_all, and a predicate in both waits.
    std::condition_variable changed;
    QList<CalendarEvent> calendar;
    // One from/to pair per query, in order of the calls and kept for failed queries too, so last()
    // is the window of the latest poll.
    QList<QPair<QDateTime, QDateTime>> windows;
    int calls = 0;
    bool holding = false;
};

} // namespace

class CalendarMonitorTest : public QObject
{
    Q_OBJECT
    QList<QVariantMap> m_posts;
    platform::ObserverToken m_observer;

    // Advances to the next poll and waits until its answer has been handled and announced.
    void poll(platform::ManualClock& clock, CalendarMonitor& monitor, std::chrono::milliseconds by = 30000ms)
    {
        monitor.waitForQueue(); // start() has armed its timer
        // Read before the clock moves, so the poll this step releases is the one waited for.
        const int before = monitor.completedPolls();
        clock.advance(by);
        QTRY_COMPARE(monitor.completedPolls(), before + 1);
        // The poll count can rise while the announcement is still queued. Running the events here
        // delivers it, so callers may check m_posts straight away.
        QCoreApplication::processEvents();
    }

private slots:
    // Qt Test calls this before each test function and also before each data row, so counts of
    // m_posts start from zero every time.
    void init()
    {
        m_posts.clear();
        m_observer = platform::NotificationCenter::defaultCenter().addObserver(
            QLatin1String(kestrelonUpcomingMeetingChanged),
            [this](const platform::Notification& n) { m_posts << n.userInfo; });
    }

    void derive_data()
    {
        QTest::addColumn<QList<CalendarEvent>>("events");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("running");
        QTest::addColumn<QStringList>("futures");
        // Starts at midnight and lasts 24 hours, so it covers 10:00 and would take the running
        // slot if all-day events counted.
        CalendarEvent allDay = meeting("allday", kTen.addSecs(-10 * 3600), 24 * 60);
        allDay.isAllDay = true;
        // Runs from 09:50 to 10:20 and would be the running meeting if it were not cancelled. The
        // one below starts at 10:02 and would be the next.
        CalendarEvent cancelled = meeting("cancelled", kTen.addSecs(-600), 30);
        cancelled.isCancelled = true;
        CalendarEvent cancelledLater = meeting("cancelled-later", kTen.addSecs(120), 30);
        cancelledLater.isCancelled = true;
        // Seen from 10:00, "a" runs from 09:30 to 10:30 and "b" starts at 10:03. The running
        // meeting does not appear among the futures.
        QTest::newRow("lead window") << QList<CalendarEvent>{meeting("a", kTen.addSecs(-1800), 60),
                                                             meeting("b", kTen.addSecs(180), 30)}
                                     << "b"
                                     << "a" << QStringList{"b"};
        QTest::newRow("starts now is running") << QList<CalendarEvent>{meeting("a", kTen, 30)} << ""
                                               << "a" << QStringList{};
        // The end is exclusive: 09:30 plus 30 minutes is exactly 10:00, so the meeting is over.
        // The start is inclusive, as the row above shows.
        QTest::newRow("ends now is neither")
            << QList<CalendarEvent>{meeting("a", kTen.addSecs(-1800), 30)} << ""
            << "" << QStringList{};
        // With the start inclusive and the end exclusive, an event without length covers no
        // instant, not even its own start.
        QTest::newRow("zero length now is neither") << QList<CalendarEvent>{meeting("a", kTen, 0)} << ""
                                                    << "" << QStringList{};
        // The order of the list decides, not the start time: "late" began at 09:59 and "early" at
        // 09:50, yet the first in the list is taken.
        QTest::newRow("two running: first listed")
            << QList<CalendarEvent>{meeting("late", kTen.addSecs(-60), 30),
                                    meeting("early", kTen.addSecs(-600), 30)}
            << ""
            << "late" << QStringList{};
        QTest::newRow("all-day and cancelled never take a slot")
            << QList<CalendarEvent>{allDay, cancelled, meeting("real", kTen.addSecs(-300), 30),
                                    cancelledLater}
            << ""
            << "real" << QStringList{};
    }
    void derive()
    {
        QFETCH(QList<CalendarEvent>, events);
        QFETCH(QString, next);
        QFETCH(QString, running);
        QFETCH(QStringList, futures);
        // The derivation takes the list and the instant as arguments, so it is tested here without
        // a monitor, a clock or a thread.
        const CalendarMonitor::Snapshot s = CalendarMonitor::derive(events, kTen);
        QCOMPARE(s.nextFuture ? s.nextFuture->id : QString(), next);
        QCOMPARE(s.inProgress ? s.inProgress->id : QString(), running);
        QStringList ids;
        for (const CalendarEvent& e : s.nextFutures)
            ids << e.id;
        QCOMPARE(ids, futures);
    }

    void announcesOnlyIdentityChanges()
    {
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        // The first poll comes at 10:00:00.5 with five minutes of lead, so its window ends at
        // 10:05:00.5. "b" at 10:03 lies inside it. "far" at 10:07 is outside, which is why one
        // future meeting is expected below.
        provider->setCalendar({meeting("a", kTen.addSecs(-1800), 60), meeting("b", kTen.addSecs(180), 30),
                               meeting("far", kTen.addSecs(420), 30)});
        // The function gives the lead time in minutes: 5 becomes the 300 seconds checked below.
        CalendarMonitor monitor(provider, clock, [] { return qint64(5); });
        monitor.start();
        poll(clock, monitor, 500ms);
        QCOMPARE(provider->windows.last().first, kTen.addMSecs(500)); // first poll half a second in
        QCOMPARE(provider->windows.last().second, kTen.addMSecs(500).addSecs(300));
        QCOMPARE(m_posts.size(), 1);
        const QVariantMap info = m_posts.last();
        QCOMPARE(info.value("inProgress").value<CalendarEvent>().id, QStringLiteral("a"));
        QCOMPARE(info.value("nextFuture").value<CalendarEvent>(), provider->calendar.at(1));
        QCOMPARE(info.value("nextFutures").value<QList<CalendarEvent>>().size(), 1);
        // The sixty minutes of the running meeting "a", not the thirty of "b". With nothing
        // running, the next meeting's length is given, as the restart test shows.
        QCOMPARE(monitor.snapshotUpcomingDurationSeconds(), 3600.0);

        // A new title or time alone is not news; the snapshot keeps what was announced.
        QList<CalendarEvent> edited = provider->calendar;
        // The id and the start stay as they were, so the monitor sees the same meeting as before.
        edited[1].title = QStringLiteral("Renamed");
        edited[1].endsAt = edited[1].endsAt.addSecs(600);
        provider->setCalendar(edited);
        poll(clock, monitor);
        QCOMPARE(m_posts.size(), 1);
        QCOMPARE(monitor.snapshot().nextFuture->title, QStringLiteral("Meeting b"));

        // A failing source changes nothing.
        provider->failing = true;
        // The failed poll still counts as completed, otherwise poll() would time out. It neither
        // announces nor clears anything, so "a" stays in the snapshot.
        poll(clock, monitor);
        QCOMPARE(m_posts.size(), 1);
        QCOMPARE(monitor.snapshot().inProgress->id, QStringLiteral("a"));
        provider->failing = false;

        // Emptied: one announcement without keys, then silence.
        provider->setCalendar({});
        poll(clock, monitor);
        QCOMPARE(m_posts.size(), 2);
        QVERIFY(m_posts.last().isEmpty());
        poll(clock, monitor);
        QCOMPARE(m_posts.size(), 2);
        monitor.stop();
    }

    // The system calendar says which calendar it could not read by the name the user gave it,
    // often an e-mail address: every failed poll logs the reason with the calendar's id instead.
    void aFailedPollLogsNoCalendarName()
    {
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        provider->failing = true;
        // The error carries two texts: the first is the one description() shows to the user, the
        // second is the one that belongs in the log.
        provider->failure = CalendarProviderError::unavailable(
            QStringLiteral("The calendar \"dana.whitlock@example.org\" could not be read: Backend is dead"),
            QStringLiteral("calendar 4f1c9a could not be read: Backend is dead"));
        QStringList lines;
        // Log entries can come from the monitor's side while the test runs, so the sink and the
        // reading below share this mutex.
        std::mutex linesMutex;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) {
            std::lock_guard lock(linesMutex);
            lines << entry.message;
        });
        // Detaches the sink even when a failing check returns early. It is declared after the list
        // and the mutex that the sink refers to, so it runs before they are destroyed.
        const auto unsink = qScopeGuard([] { platform::Logger::setTestSink(nullptr); });
        CalendarMonitor monitor(provider, clock, [] { return qint64(5); });
        monitor.start();
        poll(clock, monitor, 500ms);
        poll(clock, monitor);
        monitor.stop();
        // Lets work still queued after the stop finish before the lines are counted.
        monitor.waitForQueue();
        std::lock_guard lock(linesMutex);
        // Two polls failed, and each has to leave exactly one such line.
        QCOMPARE(
            lines
                .filter(QStringLiteral("upcomingEvents failed: Calendar unavailable: calendar 4f1c9a could "
                                       "not be read: Backend is dead"))
                .size(),
            2);
        for (const QString& line : lines)
            QVERIFY2(!line.contains(QStringLiteral("dana.whitlock")), qPrintable(line));
        // What the user is shown still names it.
        QVERIFY(provider->failure->description().contains(QStringLiteral("dana.whitlock@example.org")));
    }

    void restartAnnouncesAgainAndEmptyStartIsSilent()
    {
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        CalendarMonitor monitor(provider, clock, [] { return qint64(5); });
        monitor.start();
        poll(clock, monitor, 500ms);
        // An empty first answer equals the state the monitor starts in, so there is no change to
        // announce.
        QCOMPARE(m_posts.size(), 0);

        provider->setCalendar({meeting("b", kTen.addSecs(180), 30)});
        poll(clock, monitor);
        QCOMPARE(m_posts.size(), 1);
        monitor.stop();
        monitor.start();
        poll(clock, monitor, 500ms);
        // The meeting is the same as before the stop, yet it is announced again: a new run does
        // not remember what the last one announced.
        QCOMPARE(m_posts.size(), 2);
        QCOMPARE(monitor.snapshotUpcomingDurationSeconds(), 1800.0);
        monitor.stop();
        monitor.waitForQueue();
        QCOMPARE(monitor.snapshotUpcomingDurationSeconds(), 1800.0); // kept after a stop
    }

    void answerInFlightAtStopIsDropped()
    {
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        provider->setCalendar({meeting("b", kTen.addSecs(180), 30)});
        CalendarMonitor monitor(provider, clock, [] { return qint64(5); });
        monitor.start();
        monitor.waitForQueue();
        // Set before the clock moves, so that the query is sure to block inside the provider.
        provider->hold(true);
        clock.advance(500ms);
        // Makes certain that the query is under way before the stop. Otherwise the test could stop
        // a monitor that had asked nothing yet.
        provider->waitForCalls(1);
        monitor.stop();
        // Returns although the query is still held, so a slow provider does not block the
        // monitor's own queue.
        monitor.waitForQueue();
        provider->hold(false);
        // The dropped answer still counts as a completed poll, which gives the test something to
        // wait for before it checks that nothing was announced.
        QTRY_COMPARE(monitor.completedPolls(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(m_posts.size(), 0);
        QVERIFY(!monitor.snapshot().nextFuture);
    }

    // A slow calendar: ticks that come while the query runs start no other query.
    void oneQueryAtATime()
    {
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        provider->setCalendar({meeting("b", kTen.addSecs(180), 30)});
        CalendarMonitor monitor(provider, clock, [] { return qint64(5); });
        monitor.start();
        monitor.waitForQueue();
        provider->hold(true);
        clock.advance(500ms);
        provider->waitForCalls(1);
        // Three full periods pass during the held query. Draining the queue after each step lets
        // the tick be handled, so a second query would show up in the count.
        for (int i = 0; i < 3; ++i) {
            clock.advance(30s);
            monitor.waitForQueue();
        }
        QCOMPARE(provider->calls, 1);
        provider->hold(false);
        QTRY_COMPARE(monitor.completedPolls(), 1);
        QTRY_COMPARE(m_posts.size(), 1);
        poll(clock, monitor);
        QCOMPARE(provider->calls, 2);

        // Stopped and started again while a query runs: the new run's first poll follows that
        // query's end instead of waiting for the next period.
        provider->hold(true);
        clock.advance(30s);
        provider->waitForCalls(3);
        monitor.stop();
        monitor.start();
        monitor.waitForQueue();
        // The new run's first tick falls due while the old query is still held, so the count has
        // to stay at 3.
        clock.advance(500ms);
        monitor.waitForQueue();
        QCOMPARE(provider->calls, 3);
        provider->hold(false);
        // The clock is not moved between the release and this wait, so the fourth query can come
        // only from the poll that was put off.
        provider->waitForCalls(4);
        QCOMPARE(provider->calls, 4);
        // The old run's third answer is dropped but counted. With the first two and the new run's
        // own poll, that makes 4.
        QTRY_COMPARE(monitor.completedPolls(), 4);
        QTRY_COMPARE(m_posts.size(), 2); // the new run announces its meeting again
        monitor.stop();
    }

    // An announcement already queued to the main thread when the owner stops or drops the
    // monitor never reaches the observers: they have just cleared the meetings it names.
    void announcementQueuedBeforeAStopIsDropped_data()
    {
        QTest::addColumn<QString>("then");
        QTest::newRow("stopped") << "stop";
        QTest::newRow("stopped and started again") << "restart";
        QTest::newRow("dropped") << "drop";
    }
    void announcementQueuedBeforeAStopIsDropped()
    {
        QFETCH(QString, then);
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        provider->setCalendar({meeting("b", kTen.addSecs(180), 30)});
        auto monitor = std::make_unique<CalendarMonitor>(provider, clock, [] { return qint64(5); });
        monitor->start();
        monitor->waitForQueue();
        clock.advance(500ms);
        // Wait for the publication without running the main thread's events.
        QElapsedTimer waited;
        waited.start();
        // QTRY_COMPARE would not do here: it runs the event loop while it waits and would deliver
        // the announcement before the stop.
        while (monitor->completedPolls() < 1 && waited.elapsed() < 10000)
            monitor->waitForQueue();
        QCOMPARE(monitor->completedPolls(), 1);
        // The snapshot already names the meeting while its announcement still waits in the event
        // queue. That gap is what this test is about.
        QVERIFY(monitor->snapshot().nextFuture);
        if (then == QLatin1String("drop")) {
            monitor->stop();
            monitor.reset();
        } else {
            monitor->stop();
            if (then == QLatin1String("restart"))
                monitor->start();
        }
        // Delivers whatever is still queued, after the stop, the restart or the destruction of the
        // monitor.
        QCoreApplication::processEvents();
        QCOMPARE(m_posts.size(), 0);
        if (then == QLatin1String("restart")) {
            // Only the earlier run's announcement is dropped; the restarted run makes its own at
            // its first poll.
            poll(clock, *monitor, 500ms);
            QCOMPARE(m_posts.size(), 1);
        }
    }

    void withoutPermissionNothingPolls()
    {
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        provider->permitted = false;
        CalendarMonitor monitor(provider, clock);
        monitor.start();
        monitor.waitForQueue();
        // No timer is armed at all, so moving the clock past the usual first poll cannot start a
        // query.
        QCOMPARE(clock.pendingCount(), 0);
        clock.advance(1000ms);
        QCOMPARE(provider->calls, 0);
    }

    void leadTimeIsBounded_data()
    {
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("absent or zero") << qint64(0) << qint64(300);
        QTest::newRow("negative") << qint64(-3) << qint64(300);
        QTest::newRow("ten") << qint64(10) << qint64(600);
        // Turning this many minutes into seconds would overflow 64 bits. The lead time ends at one
        // day, 86400 seconds, instead.
        QTest::newRow("overflowing") << std::numeric_limits<qint64>::max() << qint64(24 * 3600);
    }
    void leadTimeIsBounded()
    {
        QFETCH(qint64, stored);
        QFETCH(qint64, seconds);
        platform::ManualClock clock(kTen);
        auto provider = std::make_shared<ScriptedProvider>(clock);
        CalendarMonitor monitor(provider, clock, [stored] { return stored; });
        monitor.start();
        poll(clock, monitor, 500ms);
        // The lead time is read off as the width of the window the provider was asked for.
        QCOMPARE(provider->windows.last().first.secsTo(provider->windows.last().second), seconds);
        monitor.stop();
    }
};

QTEST_GUILESS_MAIN(CalendarMonitorTest)
#include "tst_calendar_monitor.moc"
