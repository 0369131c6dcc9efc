#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Detached worker threads for blocking model requests, counted so that tests can wait until the
// ones started so far have ended. The counter outlives its owner: a task ends after it.
class BackgroundTasks
{
public:
    void start(std::function<void()> task);
    void waitUntilIdle() const;
    int running() const;

private:
    struct Counter
    {
        mutable std::mutex mutex;
        mutable std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<Counter> m_counter = std::make_shared<Counter>();
};
