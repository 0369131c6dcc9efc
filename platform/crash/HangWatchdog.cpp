#include "HangWatchdog.h"

#include "CrashSpool.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <csignal>
#include <execinfo.h>
#include <pthread.h>

namespace platform::crash {

namespace {

constexpr int kMaxFrames = 64;

// The main thread's stack, written by the signal handler running on that thread.
struct StackCapture
{
    void* frames[kMaxFrames];
    std::atomic<int> count{-1};
    pthread_t mainThread{};
    std::once_flag installed;
};

StackCapture g_capture;

int captureSignal()
{
    return SIGRTMIN + 4;
}

void onCaptureSignal(int)
{
    const int savedErrno = errno;
    const int n = ::backtrace(g_capture.frames, kMaxFrames);
    g_capture.count.store(n, std::memory_order_release);
    errno = savedErrno;
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

HangWatchdog::HangWatchdog(std::chrono::milliseconds limit, Handler onHang)
    : m_limit(limit), m_onHang(std::move(onHang))
{
}

HangWatchdog::~HangWatchdog()
{
    stop();
    delete m_mainContext;
}

void HangWatchdog::start()
{
    if (m_thread.joinable())
        return;
    g_capture.mainThread = ::pthread_self();
    std::call_once(g_capture.installed, [] {
        void* warm[2];
        ::backtrace(warm, 2);
        struct sigaction action
        {
        };
        action.sa_handler = onCaptureSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(captureSignal(), &action, nullptr);
    });
    if (!m_mainContext)
        m_mainContext = new QObject;
    m_lastAnswerMs = steadyMs();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
    }
    m_thread = std::thread([this] { run(); });
}

void HangWatchdog::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void HangWatchdog::run()
{
    const auto tick = std::max(std::chrono::milliseconds(10), m_limit / 4);
    bool pingOutstanding = false;
    bool reported = false;
    qint64 pingSentMs = 0;
    std::shared_ptr<std::atomic<bool>> answered;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        const qint64 now = steadyMs();
        if (pingOutstanding && answered->load()) {
            pingOutstanding = false;
            reported = false;
        }
        if (!pingOutstanding) {
            answered = std::make_shared<std::atomic<bool>>(false);
            pingSentMs = now;
            pingOutstanding = true;
            QMetaObject::invokeMethod(
                m_mainContext, [answered] { answered->store(true); }, Qt::QueuedConnection);
        } else if (!reported && now - pingSentMs >= m_limit.count()) {
            reported = true;
            HangRecord record;
            record.duration = std::chrono::milliseconds(now - pingSentMs);
            record.detected = QDateTime::currentDateTimeUtc();
            record.began = record.detected.addMSecs(-(now - pingSentMs));
            g_capture.count.store(-1);
            if (::pthread_kill(g_capture.mainThread, captureSignal()) == 0) {
                for (int i = 0; i < 50 && g_capture.count.load(std::memory_order_acquire) < 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const int count = g_capture.count.load(std::memory_order_acquire);
                if (count > 0)
                    record.frames = symbolize(g_capture.frames, count);
            }
            if (m_onHang)
                m_onHang(record);
        }
        lock.lock();
        m_wake.wait_for(lock, tick, [this] { return m_stopping; });
    }
}

} // namespace platform::crash
