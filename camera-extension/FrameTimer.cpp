#include "FrameTimer.h"

FrameTimer::FrameTimer(std::chrono::nanoseconds interval, std::function<void()> tick)
    : m_interval(interval), m_tick(std::move(tick))
{
    m_thread = std::thread([this] { run(); });
}

FrameTimer::~FrameTimer()
{
    cancel();
}

void FrameTimer::cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void FrameTimer::run()
{
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_cancelled) {
        lock.unlock();
        m_tick();
        lock.lock();
        next += m_interval;
        // A tick that comes up to one interval late (the thread was preempted, the tick ran long)
        // runs at once, so the rate holds; further behind, the missed ticks become that one tick
        // and the deadlines stay on their grid.
        const auto now = clock::now();
        if (now - next >= m_interval)
            next = now - (now - next) % m_interval;
        m_wake.wait_until(lock, next, [this] { return m_cancelled; });
    }
}
