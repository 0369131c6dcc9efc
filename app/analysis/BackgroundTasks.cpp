/*
 * Runs tasks on detached threads and keeps a count of them under one mutex.
 */
#include "BackgroundTasks.h"

#include "core/DetachedWork.h"

void BackgroundTasks::start(std::function<void()> task)
{
    {
        // Counted before the thread starts, so waitUntilIdle() called right after start() cannot
        // find zero too early.
        std::lock_guard lock(m_counter->mutex);
        ++m_counter->running;
    }
    platform::runDetached([counter = m_counter, task = std::move(task)] {
        task();
        std::lock_guard lock(counter->mutex);
        if (--counter->running == 0)
            counter->idle.notify_all();
    });
}

void BackgroundTasks::waitUntilIdle() const
{
    std::unique_lock lock(m_counter->mutex);
    m_counter->idle.wait(lock, [&] { return m_counter->running == 0; });
}

int BackgroundTasks::running() const
{
    std::lock_guard lock(m_counter->mutex);
    return m_counter->running;
}
