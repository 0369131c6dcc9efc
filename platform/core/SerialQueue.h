#pragma once

#include "Clock.h"

#include <QString>
#include <QThread>
#include <functional>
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
    void sync(const std::function<void()>& fn);

    template <typename F>
    auto syncResult(F&& fn) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(fn));
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

private:
    QString m_label;
    Clock& m_clock;
    QThread m_thread;
    QObject* m_context = nullptr;
};

// The application's main thread (Qt's event loop). Window and menu work happens only here.
namespace MainQueue {
void async(std::function<void()> fn);
TimerHandle asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn, Clock& clock = Clock::system());
bool isCurrent();
// Runs fn on the main thread and waits for it; inline when already there.
void sync(const std::function<void()>& fn);
} // namespace MainQueue

} // namespace platform
