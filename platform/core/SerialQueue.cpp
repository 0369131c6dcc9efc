#include "SerialQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <condition_variable>
#include <optional>
#include <vector>

namespace platform {

namespace {

// Never destroyed: queues owned by objects that live until exit unregister during static teardown.
struct QueueRegistry
{
    std::mutex mutex;
    std::vector<SerialQueue*> queues;
    std::vector<std::unique_ptr<SerialQueue>> retired;
    // The queue stopAll() works on outside the lock; its destructor waits until it is done.
    SerialQueue* busy = nullptr;
    std::condition_variable idle;
    std::mutex mainMutex; // posting to the main queue and stopping it exclude each other
    bool mainStopped = false;
};

QueueRegistry& registry()
{
    static QueueRegistry* r = new QueueRegistry;
    return *r;
}

// Signals the waiting caller once the block has run or was dropped unrun (its last copy destroyed).
struct SyncWaiter
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;

    void wait()
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished; });
    }
};

struct SyncSignal
{
    explicit SyncSignal(std::shared_ptr<SyncWaiter> w) : waiter(std::move(w)) {}
    SyncSignal(const SyncSignal&) = delete;
    SyncSignal& operator=(const SyncSignal&) = delete;
    std::shared_ptr<SyncWaiter> waiter;
    ~SyncSignal()
    {
        std::lock_guard lock(waiter->mutex);
        waiter->finished = true;
        waiter->done.notify_all();
    }
};

// Posts fn to context and waits until it ran or was dropped; true when it ran.
template <typename Post> bool postAndWait(const std::function<void()>& fn, Post&& post)
{
    auto waiter = std::make_shared<SyncWaiter>();
    {
        auto signal = std::make_shared<SyncSignal>(waiter);
        if (!post([signal, &fn] {
                fn();
                signal->waiter->ran = true;
            }))
            return false;
    }
    waiter->wait();
    return waiter->ran;
}

} // namespace

SerialQueue::SerialQueue(const QString& label, Clock& clock) : m_label(label), m_clock(clock)
{
    m_thread.setObjectName(label);
    m_context = new QObject;
    m_context->setObjectName(label);
    m_context->moveToThread(&m_thread);
    m_thread.start();
    QueueRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.queues.push_back(this);
}

SerialQueue::~SerialQueue()
{
    Q_ASSERT(!isCurrent());
    {
        QueueRegistry& r = registry();
        std::unique_lock lock(r.mutex);
        r.idle.wait(lock, [&] { return r.busy != this; });
        r.queues.erase(std::remove(r.queues.begin(), r.queues.end(), this), r.queues.end());
    }
    if (m_stopped.load()) {
        m_thread.wait();
        // Stopped by stopAll(), objects that outlive the queue may still point into the context:
        // leave it to the process's end. A retired queue's owner is gone.
        if (m_retired)
            delete m_context;
        return;
    }
    QObject* context = m_context;
    // Children of the context (sockets, timers) must be destroyed on their own thread.
    QMetaObject::invokeMethod(
        context, [context] { delete context; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == &m_thread;
}

std::function<void()> SerialQueue::guarded(std::function<void()> fn)
{
    // Work already queued or timed does not start once the queue is stopping.
    return [this, fn = std::move(fn)] {
        if (!m_stopped.load())
            fn();
    };
}

void SerialQueue::async(std::function<void()> fn)
{
    std::lock_guard lock(m_postMutex);
    if (m_stopped.load())
        return;
    QMetaObject::invokeMethod(m_context, guarded(std::move(fn)), Qt::QueuedConnection);
}

TimerHandle SerialQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn)
{
    return m_clock.schedule(delay, m_context, guarded(std::move(fn)));
}

TimerHandle SerialQueue::repeating(std::chrono::milliseconds interval, std::function<void()> fn)
{
    return m_clock.scheduleRepeating(interval, m_context, guarded(std::move(fn)));
}

bool SerialQueue::sync(const std::function<void()>& fn)
{
    if (isCurrent()) {
        fn();
        return true;
    }
    return postAndWait(fn, [this](std::function<void()> block) {
        std::lock_guard lock(m_postMutex);
        if (m_stopped.load())
            return false;
        QMetaObject::invokeMethod(m_context, guarded(std::move(block)), Qt::QueuedConnection);
        return true;
    });
}

void SerialQueue::stop()
{
    Q_ASSERT(!isCurrent());
    {
        std::lock_guard lock(m_postMutex);
        if (m_stopped.exchange(true))
            return;
    }
    // Destroying the unrun blocks also releases callers waiting in sync().
    QCoreApplication::removePostedEvents(m_context);
    m_thread.quit();
    m_thread.wait();
    QCoreApplication::removePostedEvents(m_context);
}

void SerialQueue::stopAll()
{
    QueueRegistry& r = registry();
    {
        std::lock_guard lock(r.mainMutex);
        r.mainStopped = true;
    }
    // A queue may be waiting for the main thread: drop what was posted here so it is released.
    if (QCoreApplication* app = QCoreApplication::instance())
        QCoreApplication::removePostedEvents(app, QEvent::MetaCall);
    // Refuse new work everywhere first, so one queue's last block cannot wait on a stopped one.
    std::vector<SerialQueue*> queues;
    {
        std::lock_guard lock(r.mutex);
        queues = r.queues;
        for (SerialQueue* queue : queues) {
            std::lock_guard postLock(queue->m_postMutex);
            queue->m_stopped.store(true);
            queue->m_thread.quit();
        }
    }
    // Dropped blocks run their captures' destructors, which may destroy queues: each queue is
    // claimed under the lock (if still alive) and worked on outside it.
    const auto withEach = [&r, &queues](const std::function<void(SerialQueue*)>& work) {
        for (SerialQueue* queue : queues) {
            {
                std::lock_guard lock(r.mutex);
                if (std::find(r.queues.begin(), r.queues.end(), queue) == r.queues.end())
                    continue;
                r.busy = queue;
            }
            work(queue);
            {
                std::lock_guard lock(r.mutex);
                r.busy = nullptr;
            }
            r.idle.notify_all();
        }
    };
    // Releases callers waiting in sync() on any queue before any thread is waited for.
    withEach([](SerialQueue* queue) { QCoreApplication::removePostedEvents(queue->m_context); });
    withEach([](SerialQueue* queue) {
        queue->m_thread.wait();
        QCoreApplication::removePostedEvents(queue->m_context);
    });
    std::vector<std::unique_ptr<SerialQueue>> retired;
    {
        std::lock_guard lock(r.mutex);
        retired.swap(r.retired);
    }
}

void SerialQueue::retire(std::unique_ptr<SerialQueue> queue)
{
    if (!queue)
        return;
    {
        std::lock_guard lock(queue->m_postMutex);
        queue->m_stopped.store(true);
        queue->m_retired = true;
    }
    queue->m_thread.quit();
    QCoreApplication::removePostedEvents(queue->m_context);
    std::vector<std::unique_ptr<SerialQueue>> finished;
    QueueRegistry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        for (auto& old : r.retired)
            if (old->m_thread.isFinished() && !old->isCurrent())
                finished.push_back(std::move(old));
        r.retired.erase(std::remove(r.retired.begin(), r.retired.end(), nullptr), r.retired.end());
        r.retired.push_back(std::move(queue));
    }
    // Destroyed outside the lock: a destructor unregisters under it.
}

int SerialQueue::liveQueueCount()
{
    QueueRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    return int(
        std::count_if(r.queues.begin(), r.queues.end(), [](SerialQueue* q) { return !q->isStopped(); }));
}

namespace MainQueue {

static QObject* mainContext()
{
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT_X(app, "MainQueue", "needs a QCoreApplication");
    return app;
}

void async(std::function<void()> fn)
{
    QueueRegistry& r = registry();
    std::lock_guard lock(r.mainMutex);
    if (r.mainStopped)
        return;
    QMetaObject::invokeMethod(mainContext(), std::move(fn), Qt::QueuedConnection);
}

TimerHandle asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn, Clock& clock)
{
    return clock.schedule(delay, mainContext(), std::move(fn));
}

bool isCurrent()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool sync(const std::function<void()>& fn)
{
    if (isCurrent()) {
        fn();
        return true;
    }
    return postAndWait(fn, [](std::function<void()> block) {
        QueueRegistry& r = registry();
        std::lock_guard lock(r.mainMutex);
        if (r.mainStopped || !QCoreApplication::instance())
            return false;
        QMetaObject::invokeMethod(mainContext(), std::move(block), Qt::QueuedConnection);
        return true;
    });
}

} // namespace MainQueue

} // namespace platform
