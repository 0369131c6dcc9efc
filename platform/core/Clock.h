#pragma once

#include <QDateTime>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QObject;

namespace platform {

// Handle of a scheduled call; copies refer to the same call. cancel() works from any thread
// and guarantees the call does not start afterwards.
class TimerHandle
{
public:
    TimerHandle() = default;
    void cancel() const;
    bool isCancelled() const;
    bool isValid() const { return m_state != nullptr; }

private:
    friend class Clock;
    struct State
    {
        std::atomic<bool> cancelled{false};
    };
    std::shared_ptr<State> m_state;
};

// Time source and timer seam. Production code takes a Clock& (default Clock::system());
// tests pass a ManualClock and advance it instead of waiting real seconds.
class Clock
{
public:
    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;                    // wall clock, UTC
    virtual std::chrono::milliseconds uptime() const = 0; // monotonic

    // Runs fn on context's thread once delay has passed (repeatedly every interval when interval > 0),
    // until the handle is cancelled or context is destroyed.
    TimerHandle schedule(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn);
    TimerHandle scheduleRepeating(std::chrono::milliseconds interval, QObject* context, std::function<void()> fn);

    static Clock& system();

protected:
    using Guarded = std::shared_ptr<TimerHandle::State>;
    virtual void arm(std::chrono::milliseconds delay, std::chrono::milliseconds interval, QObject* context,
                     std::function<void()> fn, Guarded state) = 0;
    // Posts fn to context's thread; it runs there unless state was cancelled meanwhile.
    static void post(QObject* context, const std::function<void()>& fn, const Guarded& state);
};

class SystemClock final : public Clock
{
public:
    QDateTime now() const override;
    std::chrono::milliseconds uptime() const override;

protected:
    void arm(std::chrono::milliseconds delay, std::chrono::milliseconds interval, QObject* context,
             std::function<void()> fn, Guarded state) override;
};

// A clock that only moves when told. advance() runs every call that became due, in due order and
// each at its due time, on its context's thread (inline when that is the calling thread), and
// returns once they have run. A due call must not wait for the thread that calls advance().
class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));

    QDateTime now() const override;
    std::chrono::milliseconds uptime() const override;

    void advance(std::chrono::milliseconds by);
    void setNow(const QDateTime& wallTime); // moves the wall clock only
    int pendingCount() const;

protected:
    void arm(std::chrono::milliseconds delay, std::chrono::milliseconds interval, QObject* context,
             std::function<void()> fn, Guarded state) override;

private:
    struct Entry;
    mutable std::mutex m_mutex;
    QDateTime m_wall;
    std::chrono::milliseconds m_uptime{0};
    std::multimap<std::chrono::milliseconds, std::shared_ptr<Entry>> m_entries;
};

} // namespace platform
