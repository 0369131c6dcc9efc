#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A repeating timer on its own thread with absolute deadlines, so ticks keep their rate. A tick up
// to one interval late runs at once; ticks missed beyond that are merged into it, not queued.
class FrameTimer
{
public:
    FrameTimer(std::chrono::nanoseconds interval, std::function<void()> tick);
    ~FrameTimer(); // cancels and waits; never destroy it from its own tick
    void cancel();

private:
    void run();

    std::chrono::nanoseconds m_interval;
    std::function<void()> m_tick;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    std::thread m_thread;
};
