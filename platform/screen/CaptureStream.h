#pragma once

#include "ScreenBackend.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// A running capture of one filter at a fixed frame rate, on its own serial queue. The output
// handler and the stop handler run on that queue; they must not wait for the thread that calls
// start, update or stop, and must not destroy the stream.
//
// After updateContentFilter() returns, every frame delivered comes from the new filter; after
// stopCapture() returns, or once the stop handler has run, no frame is delivered at all.
class CaptureStream
{
public:
    enum class State { Idle, Running, Stopped };
    using OutputHandler = std::function<void(const CapturedFrame& frame)>;
    using StopHandler = std::function<void(const ScreenError& error)>;

    CaptureStream(std::shared_ptr<ScreenBackend> backend, ContentFilter filter,
                  StreamConfiguration configuration,
                  const QString& queueLabel = QStringLiteral("com.kestrelon.app.CaptureStream"),
                  Clock& clock = Clock::system());
    ~CaptureStream();

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Set before startCapture().
    void setOutputHandler(OutputHandler handler);
    void setStopHandler(StopHandler handler);

    // Opens the filter's target and starts delivering frames, the first one at once.
    std::optional<ScreenError> startCapture();
    // Replaces what is captured without stopping; on failure the old filter stays in force.
    std::optional<ScreenError> updateContentFilter(const ContentFilter& filter);
    std::optional<ScreenError> stopCapture();

    State state() const;
    ContentFilter contentFilter() const;
    const StreamConfiguration& configuration() const { return m_configuration; }

private:
    void tick();
    void stopWithError(const ScreenError& error);
    QImage fitToOutput(QImage image) const;

    std::shared_ptr<ScreenBackend> m_backend;
    StreamConfiguration m_configuration;
    OutputHandler m_output;
    StopHandler m_stopHandler;

    // Owned by m_queue; m_mutex guards the copies read from other threads.
    std::unique_ptr<CaptureSource> m_source;
    TimerHandle m_firstTick;
    TimerHandle m_timer;
    FrameStatus m_lastStatus = FrameStatus::Complete;
    quint64 m_sequence = 0;

    mutable std::mutex m_mutex;
    State m_state = State::Idle;
    ContentFilter m_filter;

    // Last, so its thread has ended before anything it runs is destroyed.
    SerialQueue m_queue;
};

} // namespace platform
