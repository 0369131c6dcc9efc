#pragma once

#include "Clock.h"

#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace platform {

// A labelled serial queue: one thread with its own Qt event loop. Blocks run one at a time in
// submission order. QObjects a service uses (sockets, network managers) belong on context().
class SerialQueue
{
public:
    explicit SerialQueue(const QString& label, Clock& clock = Clock::system());
    // Runs the blocks already submitted, then stops. Never destroy a queue from its own thread.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return m_label; }
    Clock& clock() const { return m_clock; }
    QObject* context() const { return m_context; }
    bool isCurrent() const;

    void async(std::function<void()> fn);
    TimerHandle asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn);
    TimerHandle repeating(std::chrono::milliseconds interval, std::function<void()> fn);

    // Runs fn on the queue and waits for it. Called from the queue itself, fn runs inline.
    // Returns false, without running fn, once the queue has been stopped.
    bool sync(const std::function<void()>& fn);

    // A stopped queue answers with a default value.
    template <typename F> auto syncResult(F&& fn) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(fn));
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(fn()); });
            return result ? std::move(*result) : R{};
        }
    }

    // Drops the blocks not yet started, lets the running one finish and joins the thread. Work
    // submitted afterwards is dropped; the queue's objects are left as they are.
    void stop();
    bool isStopped() const { return m_stopped.load(); }

    // The process's orderly end: stops every queue still alive and the main queue's cross-thread
    // work, so no queue thread runs once main returns. Call it on the main thread, after the
    // owners that can be destroyed have been.
    static void stopAll();
    // Ends a queue from one of its own blocks: it stops once that block returns and is joined and
    // destroyed later, from another thread (at the latest by stopAll()).
    static void retire(std::unique_ptr<SerialQueue> queue);
    static int liveQueueCount();

private:
    std::function<void()> guarded(std::function<void()> fn);

    QString m_label;
    Clock& m_clock;
    QThread m_thread;
    QObject* m_context = nullptr;
    std::mutex m_postMutex; // posting and stopping exclude each other
    std::atomic<bool> m_stopped{false};
    bool m_retired = false;
};

// The application's main thread (Qt's event loop). Window and menu work happens only here.
namespace MainQueue {
void async(std::function<void()> fn);
TimerHandle asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn,
                       Clock& clock = Clock::system());
bool isCurrent();
// Runs fn on the main thread and waits for it; inline when already there. Returns false, without
// running fn, once the process is shutting down.
bool sync(const std::function<void()>& fn);
} // namespace MainQueue

} // namespace platform
