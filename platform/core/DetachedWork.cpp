/*
 * Runs blocking work on detached threads and counts those still running, so the end of the process
 * can wait for them. runDetached() raises the count, the thread lowers it when its work is done,
 * and the last one wakes waitForDetachedWork(). finishProcess() builds on both: it returns
 * normally if the count reaches zero in time and otherwise ends the process itself.
 */
#include "core/DetachedWork.h"

#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct DetachedCounter
{
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

// Never destroyed: a detached thread may finish after static destruction has begun.
DetachedCounter& counter()
{
    static DetachedCounter* c = new DetachedCounter;
    return *c;
}

} // namespace

void runDetached(std::function<void()> work)
{
    DetachedCounter& c = counter();
    {
        // Counted before the thread exists, so a wait that begins right after runDetached()
        // already includes this work.
        std::lock_guard lock(c.mutex);
        ++c.running;
    }
    std::thread([work = std::move(work)]() mutable {
        work();
        // The work's captures go before the count drops, so nothing they own outlives the wait.
        work = nullptr;
        DetachedCounter& c = counter();
        std::lock_guard lock(c.mutex);
        if (--c.running == 0)
            c.idle.notify_all();
    }).detach();
}

bool waitForDetachedWork(std::chrono::milliseconds timeout)
{
    DetachedCounter& c = counter();
    std::unique_lock lock(c.mutex);
    return c.idle.wait_for(lock, timeout, [&c] { return c.running == 0; });
}

int runningDetachedWork()
{
    DetachedCounter& c = counter();
    std::lock_guard lock(c.mutex);
    return c.running;
}

int finishProcess(int status, std::chrono::milliseconds grace)
{
    SerialQueue::stopAll();
    if (waitForDetachedWork(grace))
        return status;
    Logger(QStringLiteral("com.kestrelon.process"), QStringLiteral("exit"))
        .notice(QStringLiteral("%1 background call(s) still blocked at exit; ending without teardown")
                    .arg(runningDetachedWork()));
    // _Exit() doesn't flush stdio buffers, so output still held there would be lost.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace platform
