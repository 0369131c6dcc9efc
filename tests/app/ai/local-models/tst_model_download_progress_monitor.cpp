/*
 * Drives a ModelDownloadProgressMonitor with a hand-moved clock and a real partial file, and
 * checks which fractions it reports and when. Each test creates the monitor with a path, a total,
 * a callback and the clock, starts it, waits until a timer is pending and then moves the clock.
 * That order matters, because time moved before the timer is armed would not count towards it. The
 * callbacks write to locals of the test by reference and without locks, which relies on them
 * arriving on the main thread.
 */
#include "ModelDownloadProgressMonitor.h"
#include "core/Clock.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace std::chrono_literals;

class ModelDownloadProgressMonitorTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString partial() const { return m_dir.path() + QStringLiteral("/ggml-small.en-q5_1.bin.partial"); }
    // WriteOnly truncates, so size is the whole new length of the file, not an addition to it.
    void grow(qint64 size)
    {
        QFile file(partial());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }

    // Moves the clock in small steps and lets the main queue deliver.
    static void run(platform::ManualClock& clock, std::chrono::milliseconds total)
    {
        // Whole steps only, so a total is rounded up to the next 50 ms: 110 ms takes three steps
        // and moves the clock by 150 ms.
        for (auto moved = 0ms; moved < total; moved += 50ms) {
            clock.advance(50ms);
            QCoreApplication::processEvents();
        }
        QTest::qWait(20);
        QCoreApplication::processEvents();
    }
    // The monitor arms its timers on its own queue: wait until one is armed before the clock
    // moves on, however late that queue runs.
    static bool armed(const platform::ManualClock& clock)
    {
        return QTest::qWaitFor([&] { return clock.pendingCount() > 0; }, 5000);
    }

private slots:
    // Runs after each data row too. The tests share one path, so without this the "no file" row
    // would find the bytes of the row before.
    void cleanup() { QFile::remove(partial()); }

    void fractions_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("size"); // -1: no file
        QTest::addColumn<double>("expected");
        QTest::newRow("a quarter") << qint64(1000) << qint64(250) << 0.25;
        QTest::newRow("complete") << qint64(1000) << qint64(1000) << 0.99;
        // 1500 of 1000 bytes gives 0.99, like a complete file: the reported fraction stops short
        // of 1.
        QTest::newRow("larger") << qint64(1000) << qint64(1500) << 0.99;
        QTest::newRow("no file") << qint64(1000) << qint64(-1) << 0.0;
        QTest::newRow("no total") << qint64(0) << qint64(250) << 0.0;
    }

    void fractions()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, size);
        QFETCH(double, expected);
        if (size >= 0)
            grow(size);
        platform::ManualClock clock;
        QList<double> seen;
        QList<bool> onMain;
        auto monitor = ModelDownloadProgressMonitor::create(
            partial(), total,
            [&](double f) {
                seen << f;
                onMain << (QThread::currentThread() == QCoreApplication::instance()->thread());
            },
            clock);
        monitor->start();
        QVERIFY(armed(clock));
        run(clock, 50ms);
        // Only 50 ms have passed, so the first poll, due at 100 ms, must not have reported yet.
        QVERIFY(seen.isEmpty());
        run(clock, 50ms); // 0.1 s after start
        QTRY_COMPARE(seen.size(), 1);
        QCOMPARE(seen.first(), expected);
        QVERIFY(onMain.first());
        QVERIFY(armed(clock));
        run(clock, 500ms);
        QTRY_COMPARE(seen.size(), 2);
        monitor->stop();
    }

    void fileAppearingLaterIsSeenAtTheNextPoll()
    {
        platform::ManualClock clock;
        QList<double> seen;
        auto monitor = ModelDownloadProgressMonitor::create(
            partial(), 1000, [&](double f) { seen << f; }, clock);
        monitor->start();
        QVERIFY(armed(clock));
        run(clock, 110ms);
        QTRY_COMPARE(seen.size(), 1);
        QVERIFY(armed(clock));
        grow(500);
        run(clock, 500ms);
        // The first poll found no file and still reported 0.0; the second finds 500 of 1000 bytes.
        QTRY_COMPARE(seen, (QList<double>{0.0, 0.5}));
        monitor->stop();
    }

    void startTwiceKeepsOneRhythm()
    {
        platform::ManualClock clock;
        int calls = 0;
        auto monitor = ModelDownloadProgressMonitor::create(
            partial(), 1000, [&](double) { ++calls; }, clock);
        monitor->start();
        monitor->start();
        QVERIFY(armed(clock));
        // Over 3 s: a poll 0.1 s after the start that counts, then every 0.5 s, six in all (one
        // fewer when the queue arms the second start late). Two rhythms would give about twice
        // as many.
        for (int step = 0; step < 60; ++step) {
            clock.advance(50ms);
            QTest::qWait(5);
        }
        QTest::qWait(50);
        QVERIFY2(calls >= 4 && calls <= 6, qPrintable(QString::number(calls)));
        monitor->stop();
    }

    void stopSilencesAndStartAgainWorks()
    {
        platform::ManualClock clock;
        int calls = 0;
        auto monitor = ModelDownloadProgressMonitor::create(
            partial(), 1000, [&](double) { ++calls; }, clock);
        monitor->stop(); // before start: nothing happens
        monitor->start();
        QVERIFY(armed(clock));
        run(clock, 150ms);
        QTRY_COMPARE(calls, 1);
        monitor->stop();
        // Waits for the pending timer to go before the clock moves, so that the next 2 s test
        // silence and not a race with stop(). A monitor still polling every 0.5 s would report
        // about four more times.
        QTRY_COMPARE(clock.pendingCount(), 0);
        run(clock, 2000ms);
        QCOMPARE(calls, 1);
        monitor->start();
        QVERIFY(armed(clock));
        run(clock, 150ms);
        QTRY_COMPARE(calls, 2);
        monitor->stop();
    }

    void releasingTheMonitorEndsPolling()
    {
        platform::ManualClock clock;
        int calls = 0;
        auto monitor = ModelDownloadProgressMonitor::create(
            partial(), 1000, [&](double) { ++calls; }, clock);
        monitor->start();
        QVERIFY(armed(clock));
        run(clock, 150ms);
        QTRY_COMPARE(calls, 1);
        // No stop() comes first: dropping this handle alone has to end the polling.
        monitor.reset();
        run(clock, 2000ms);
        QCOMPARE(calls, 1);
    }
};

QTEST_GUILESS_MAIN(ModelDownloadProgressMonitorTest)
#include "tst_model_download_progress_monitor.moc"
