#pragma once

#include "Event.h"

#include <QDateTime>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

namespace platform::crash {

struct HangRecord
{
    QDateTime began;    // when the main thread stopped answering
    QDateTime detected; // when the limit passed
    std::chrono::milliseconds duration{0};
    std::vector<Frame> frames; // the main thread's stack at detection, innermost first
};

// Watches the main thread from a thread of its own: pings the event loop and, once a ping
// goes unanswered past the limit, takes the main thread's stack (a signal to that thread) and
// reports the hang once. The next hang is reported after the loop has answered again.
class HangWatchdog
{
public:
    using Handler = std::function<void(const HangRecord&)>; // called on the watchdog's thread

    explicit HangWatchdog(std::chrono::milliseconds limit, Handler onHang);
    ~HangWatchdog();

    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

    // Call on the main thread, with the event loop running or about to run.
    void start();
    void stop();

    std::chrono::milliseconds limit() const { return m_limit; }

private:
    void run();

    const std::chrono::milliseconds m_limit;
    Handler m_onHang;
    QObject* m_mainContext = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<qint64> m_lastAnswerMs{0};
};

} // namespace platform::crash
