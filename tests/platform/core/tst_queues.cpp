/*
 * Checks the threading helpers: SerialQueue, MainQueue, their timers, detached work and the
 * shutdown at the end of the process. Timer slots mostly use a ManualClock, so time passes only
 * through advance() and the results do not depend on the machine's speed. An empty sync() serves
 * as a barrier before results are read from the test's thread. The program has a second role: one
 * slot starts it again with a special argument, and main() then plays a process whose background
 * work is stuck at exit.
 */
#include "core/DetachedWork.h"
#include "core/SerialQueue.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

class QueuesTest : public QObject
{
    Q_OBJECT
private slots:
    void asyncRunsInOrderOnOneThread()
    {
        SerialQueue queue(QStringLiteral("com.kestrelon.app.Test"));
        std::vector<int> order;
        std::set<QThread*> threads;
        for (int i = 0; i < 200; ++i)
            queue.async([&, i] {
                // No lock is needed: blocks of one queue do not overlap, and the test reads the
                // containers only after the sync() below.
                order.push_back(i);
                threads.insert(QThread::currentThread());
            });
        // Returns after the 200 blocks queued before it have run.
        queue.sync([] {});
        QCOMPARE(order.size(), size_t(200));
        QVERIFY(std::is_sorted(order.begin(), order.end()));
        QCOMPARE(threads.size(), size_t(1));
        QVERIFY(*threads.begin() != QThread::currentThread());
    }

    void syncFromOwnThreadRunsInline()
    {
        SerialQueue queue(QStringLiteral("q"));
        bool inner = false;
        queue.sync([&] {
            QVERIFY(queue.isCurrent());
            // Queueing this call would make the thread wait for itself forever, so a sync() from
            // the queue's own thread has to run the block directly.
            queue.sync([&] { inner = true; });
        });
        QVERIFY(inner);
        QCOMPARE(queue.syncResult([] { return 42; }), 42);
    }

    void asyncAfterWaitsForTheClock()
    {
        ManualClock clock;
        SerialQueue queue(QStringLiteral("q"), clock);
        std::atomic<int> fired{0};
        // The returned handle is dropped, yet the call still fires: only cancel() stops it.
        queue.asyncAfter(5s, [&] { ++fired; });
        // One millisecond short of the 5 s; the next step of 1 ms reaches the due time exactly.
        clock.advance(4999ms);
        queue.sync([] {});
        QCOMPARE(fired.load(), 0);
        clock.advance(1ms);
        queue.sync([] {});
        QCOMPARE(fired.load(), 1);
        // A long step afterwards shows that the call was made once and does not repeat.
        clock.advance(1h);
        queue.sync([] {});
        QCOMPARE(fired.load(), 1);
    }

    void cancelledCallNeverRuns()
    {
        ManualClock clock;
        SerialQueue queue(QStringLiteral("q"), clock);
        std::atomic<int> fired{0};
        TimerHandle early = queue.asyncAfter(2s, [&] { ++fired; });
        early.cancel();
        // Both due at once: the first cancels the second before it starts.
        TimerHandle second;
        // The block refers to the variable and not to its present value, so it sees the handle
        // assigned on the next line. Nothing can fire in between, since the clock has not moved.
        queue.asyncAfter(1s, [&] { second.cancel(); });
        second = queue.asyncAfter(1s, [&] { ++fired; });
        clock.advance(3s);
        QCOMPARE(fired.load(), 0);
        QVERIFY(second.isCancelled());
    }

    void repeatingTimerFiresEveryInterval()
    {
        ManualClock clock;
        SerialQueue queue(QStringLiteral("q"), clock);
        std::vector<qint64> times;
        TimerHandle handle = queue.repeating(30s, [&] { times.push_back(clock.uptime().count()); });
        clock.advance(95s);
        queue.sync([] {});
        // One step of 95 s contains three due times, and each call reads the clock at its own due
        // time, not at 95000. The next one would be at 120 s.
        QCOMPARE(times, (std::vector<qint64>{30000, 60000, 90000}));
        handle.cancel();
        // Moves to 155 s, past the due times at 120 and 150 s that the cancelled timer would have
        // had.
        clock.advance(60s);
        queue.sync([] {});
        QCOMPARE(times.size(), size_t(3));
        QCOMPARE(clock.pendingCount(), 0);
    }

    void manualClockMovesWallTimeWithCalls()
    {
        ManualClock clock;
        const QDateTime start = clock.now();
        SerialQueue queue(QStringLiteral("q"), clock);
        QDateTime seen;
        queue.asyncAfter(90s, [&] { seen = clock.now(); });
        clock.advance(90s);
        queue.sync([] {});
        // The wall time moves together with the uptime, so the call sees a date 90 s after the
        // start.
        QCOMPARE(start.secsTo(seen), 90);
    }

    void systemClockTimerFires()
    {
        SerialQueue queue(QStringLiteral("q"));
        std::atomic<bool> fired{false};
        queue.asyncAfter(20ms, [&] { fired = true; });
        QTRY_VERIFY_WITH_TIMEOUT(fired.load(), 2000);
    }

    void mainQueueRunsOnMainThread()
    {
        SerialQueue queue(QStringLiteral("q"));
        QThread* ranOn = nullptr;
        queue.async([&] { MainQueue::async([&] { ranOn = QThread::currentThread(); }); });
        // The inner block needs the main event loop, which this macro keeps running while it
        // polls.
        QTRY_VERIFY(ranOn != nullptr);
        QCOMPARE(ranOn, QCoreApplication::instance()->thread());
        QVERIFY(MainQueue::isCurrent());
    }

    void mainQueueAsyncAfterUsesTheClock()
    {
        ManualClock clock;
        bool fired = false;
        MainQueue::asyncAfter(
            3s, [&] { fired = true; }, clock);
        // Shows that running the event loop alone does not fire the call; the clock has to move
        // first.
        QCoreApplication::processEvents();
        QVERIFY(!fired);
        clock.advance(3s);
        QCoreApplication::processEvents();
        QVERIFY(fired);
    }

    void destroyingQueueRunsSubmittedWorkFirst()
    {
        // Declared outside the braces because the blocks still count up while the queue is being
        // destroyed.
        std::atomic<int> ran{0};
        {
            SerialQueue queue(QStringLiteral("q"));
            queue.async([&] {
                // Holds the queue up, so the ten short blocks are still waiting when the
                // destructor starts; it has to run them as well, 1 + 10 = 11.
                QThread::msleep(50);
                ++ran;
            });
            for (int i = 0; i < 10; ++i)
                queue.async([&] { ++ran; });
        }
        QCOMPARE(ran.load(), 11);
    }

    // One-off background calls are counted: the process's end waits for them, and their captures
    // are gone by the time the wait returns. One that stays blocked does not hold the exit up, and
    // the process ends with its status instead of tearing libraries down under it.
    void detachedWorkIsWaitedForAtExit()
    {
        std::mutex gate;
        // The test holds the mutex, so the detached call stays blocked until the unlock below.
        std::unique_lock held(gate);
        auto capture = std::make_shared<int>(1);
        std::weak_ptr<int> watch = capture;
        // The pointer is moved into the block, which leaves the block as its only owner. The weak
        // pointer therefore expires exactly when the block's captures are destroyed.
        runDetached([&gate, capture = std::move(capture)] { std::lock_guard wait(gate); });
        QVERIFY(!waitForDetachedWork(30ms));
        QCOMPARE(runningDetachedWork(), 1);
        held.unlock();
        QVERIFY(waitForDetachedWork(5s));
        QVERIFY(watch.expired());
        QCOMPARE(runningDetachedWork(), 0);

        QProcess blocked;
        // Starts this same program again; main() sees the argument and runs no tests.
        blocked.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--blocked-at-exit")});
        QVERIFY(blocked.waitForFinished(10000));
        QCOMPARE(blocked.exitStatus(), QProcess::NormalExit);
        // The 7 is the status main() hands to finishProcess(), so it has to survive the stuck
        // work.
        QCOMPARE(blocked.exitCode(), 7);
        QVERIFY(blocked.readAllStandardError().contains("still blocked at exit"));
    }

    // The process's end (kept last: it stops the main queue's cross-thread work for good). Every
    // queue still alive, also one owned by an object that lives until exit, is joined before
    // stopAll() returns: the running block finishes, the rest is dropped, callers waiting in
    // sync() are released, and work submitted later is refused.
    void stopAllJoinsEveryQueueBeforeMainReturns()
    {
        auto* processWide = new SerialQueue(QStringLiteral("process-wide")); // never destroyed
        SerialQueue other(QStringLiteral("other"));
        std::atomic<bool> started{false}, finished{false}, dropped{false}, loggedAfter{false};
        processWide->async([&] {
            started = true;
            QThread::msleep(200);
            finished = true;
        });
        // Waits behind the sleeping block, so it is still queued when stopAll() arrives and must
        // be dropped.
        processWide->async([&] { dropped = true; });
        // A dropped block that holds the last reference to a queue destroys it while stopping.
        auto doomed = std::make_shared<SerialQueue>(QStringLiteral("doomed"));
        // Keeps the next block queued for about 100 ms. After the reset below, that block holds
        // the last reference to the doomed queue.
        other.async([&] { QThread::msleep(100); });
        other.async([doomed] {});
        doomed.reset();
        QTRY_VERIFY(started.load());
        std::atomic<int> syncAnswer{-1};
        // The waiter's block is queued behind the sleeping one. sync() returns false for a dropped
        // block, so the answer becomes 0, while -1 would mean it had not returned.
        std::thread waiter([&] { syncAnswer = processWide->sync([&] { dropped = true; }) ? 1 : 0; });
        // Gives the waiter time to get into sync() before the stop.
        QTest::qWait(20);

        SerialQueue::stopAll();
        QVERIFY(finished.load());
        QVERIFY(!dropped.load());
        // Would hang here if stopAll() left the waiting caller blocked.
        waiter.join();
        QCOMPARE(syncAnswer.load(), 0);
        QVERIFY(processWide->isStopped() && other.isStopped());
        QCOMPARE(SerialQueue::liveQueueCount(), 0);
        processWide->async([&] { loggedAfter = true; });
        // A stopped queue does not run the function, and the caller gets a default value: 0
        // instead of 7.
        QCOMPARE(processWide->syncResult([] { return 7; }), 0);
        // Leaves a wrongly accepted block time to run before the check.
        QTest::qWait(50);
        QVERIFY(!loggedAfter.load());
    }
};

// Written out instead of using the Qt Test macro because the argument has to be looked at before
// any test runs.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--blocked-at-exit") == 0) {
        runDetached([] {
            std::mutex never;
            std::condition_variable wake;
            std::unique_lock lock(never);
            // The condition is false each time, so this block stays on its thread until the
            // process ends.
            wake.wait(lock, [] { return false; });
        });
        // The wait is limited to 100 ms, after which the process ends with status 7 although the
        // block is still there.
        return finishProcess(7, 100ms);
    }
    QueuesTest test;
    // Slots run in the order they are declared, which is what keeps the stopAll() slot last.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_queues.moc"
