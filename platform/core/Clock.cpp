/*
 * Schedules callbacks on the thread of a context object, against real time or against time that a
 * caller moves by hand. schedule() and scheduleRepeating() create a shared cancel flag, pass it to
 * the virtual arm() and return a handle to the same flag. SystemClock then starts a QTimer on the
 * context's thread, while ManualClock files the call under its due uptime and runs it from
 * advance(). Both look at the flag right before the callback, so cancelling needs no access to the
 * timer or entry.
 */
#include "Clock.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <vector>

namespace platform {

void TimerHandle::cancel() const
{
    if (m_state)
        m_state->cancelled = true;
}

bool TimerHandle::isCancelled() const
{
    return m_state && m_state->cancelled;
}

TimerHandle Clock::schedule(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn)
{
    TimerHandle handle;
    handle.m_state = std::make_shared<TimerHandle::State>();
    // A negative delay counts as zero. The zero interval is what tells arm() that the call is
    // one-shot.
    arm(std::max(delay, std::chrono::milliseconds(0)), std::chrono::milliseconds(0), context, std::move(fn),
        handle.m_state);
    return handle;
}

TimerHandle Clock::scheduleRepeating(std::chrono::milliseconds interval, QObject* context, std::function<void()> fn)
{
    TimerHandle handle;
    handle.m_state = std::make_shared<TimerHandle::State>();
    // An interval of 0 would mean one-shot to arm(). At least 1 ms also makes each repeat in
    // ManualClock::advance() fall later than the last, so its loop ends.
    interval = std::max(interval, std::chrono::milliseconds(1));
    arm(interval, interval, context, std::move(fn), handle.m_state);
    return handle;
}

void Clock::post(QObject* context, const std::function<void()>& fn, const Guarded& state)
{
    QMetaObject::invokeMethod(
        context,
        [fn, state] {
            if (!state->cancelled)
                fn();
        },
        Qt::QueuedConnection);
}

Clock& Clock::system()
{
    // Never destroyed: stores saved at exit log through it after static destructors have run.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

std::chrono::milliseconds SystemClock::uptime() const
{
    // Counts from the first call in the process, so only differences between two readings mean
    // anything.
    static QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return std::chrono::milliseconds(started.elapsed());
}

void SystemClock::arm(std::chrono::milliseconds delay, std::chrono::milliseconds interval, QObject* context,
                      std::function<void()> fn, Guarded state)
{
    // Taken before the hop to the context's thread, so time spent in its event queue counts: with
    // a delay of 100 ms and 30 ms in the queue, the timer starts with 70 ms.
    const auto deadline = uptime() + delay;
    // The QTimer must be created on the context's thread.
    QMetaObject::invokeMethod(
        context,
        [this, context, deadline, interval, fn = std::move(fn), state] {
            if (state->cancelled)
                return;
            // The context is the timer's parent, so destroying it ends the calls too.
            auto* timer = new QTimer(context);
            timer->setTimerType(Qt::PreciseTimer);
            timer->setSingleShot(interval.count() == 0);
            QObject::connect(timer, &QTimer::timeout, context, [this, timer, interval, fn, state] {
                // cancel() only sets the flag; the timer itself goes away here, at its next
                // timeout.
                if (state->cancelled) {
                    timer->stop();
                    timer->deleteLater();
                    return;
                }
                // The first timeout of a repeating call came after the remaining time only (70 ms
                // in a late start of a 100 ms interval), so the timer is restarted once with the
                // full interval. A one-shot timer is deleted later by the event loop, which keeps
                // this lambda and its fn alive during the call below.
                if (interval.count() == 0) {
                    timer->deleteLater();
                } else if (timer->interval() != int(interval.count())) {
                    timer->start(int(interval.count()));
                }
                fn();
            });
            const auto remaining = std::max<qint64>(0, (deadline - uptime()).count());
            timer->start(int(std::min<qint64>(remaining, std::numeric_limits<int>::max())));
        },
        Qt::QueuedConnection);
}

struct ManualClock::Entry
{
    QPointer<QObject> context;
    std::function<void()> fn;
    Guarded state;
    std::chrono::milliseconds interval{0};
};

ManualClock::ManualClock(QDateTime start) : m_wall(std::move(start)) {}

QDateTime ManualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_wall;
}

std::chrono::milliseconds ManualClock::uptime() const
{
    std::lock_guard lock(m_mutex);
    return m_uptime;
}

// Due times are kept in uptime, so moving the wall clock makes no call due.
void ManualClock::setNow(const QDateTime& wallTime)
{
    std::lock_guard lock(m_mutex);
    m_wall = wallTime;
}

int ManualClock::pendingCount() const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& [due, entry] : m_entries)
        n += entry->state->cancelled ? 0 : 1;
    return n;
}

void ManualClock::arm(std::chrono::milliseconds delay, std::chrono::milliseconds interval, QObject* context,
                      std::function<void()> fn, Guarded state)
{
    auto entry = std::make_shared<Entry>();
    entry->context = context;
    entry->fn = std::move(fn);
    entry->state = std::move(state);
    entry->interval = interval;
    std::lock_guard lock(m_mutex);
    // The multimap keeps entries with equal due times in insertion order, so they run in the order
    // they were armed.
    m_entries.emplace(m_uptime + delay, std::move(entry));
}

void ManualClock::advance(std::chrono::milliseconds by)
{
    std::unique_lock lock(m_mutex);
    const auto target = m_uptime + by;
    // The first entry is looked up afresh each round, because a callback may have scheduled
    // another call that is due before the target.
    while (!m_entries.empty() && m_entries.begin()->first <= target) {
        auto node = m_entries.extract(m_entries.begin());
        const auto due = node.key();
        auto entry = node.mapped();
        // Both clocks move to the due time before the call. With calls due at 100 and 250 ms,
        // advance(300) from 0 lets them see an uptime of 100 and 250, then ends at 300.
        m_wall = m_wall.addMSecs((due - m_uptime).count());
        m_uptime = due;
        if (entry->state->cancelled || !entry->context)
            continue;
        // Filed again from its due time, not from the target, so repeats don't drift: an interval
        // of 100 ms and advance(350) give calls at 100, 200 and 300 and leave one at 400.
        if (entry->interval.count() > 0)
            m_entries.emplace(due + entry->interval, entry);
        // The callback may call now(), schedule() or pendingCount(), which take this non-recursive
        // mutex.
        lock.unlock();
        QObject* context = entry->context;
        const auto run = [entry] {
            if (!entry->state->cancelled)
                entry->fn();
        };
        // A blocking queued call to the current thread would wait for itself forever.
        if (context->thread() == QThread::currentThread())
            run();
        else
            QMetaObject::invokeMethod(context, run, Qt::BlockingQueuedConnection);
        lock.lock();
    }
    m_wall = m_wall.addMSecs((target - m_uptime).count());
    m_uptime = target;
}

} // namespace platform
