#pragma once

#include "CaptureFrameBuffer.h"
#include "CaptureServiceSupport.h"
#include "PiPSentinelConfig.h"
#include "core/SerialQueue.h"
#include "screen/CaptureStream.h"

#include <atomic>
#include <memory>

// Insetcaster's service: the picture-in-picture surface, its listener, the capture of one window
// or one display region into it (or an animated test pattern), and the sentinel and visibility
// watchers.
//
// `queue` owns the service state and runs the listener, every timer and every state change.
// Capture work (starting, stopping and swapping the stream, the visibility probe) runs on one
// serial capture queue, one piece at a time: a sentinel change that a newer one has overtaken
// is skipped, so two reactions never overlap, no stream is left running behind a newer one and a
// late start never cancels a newer test pattern. Frames arrive on the stream's sample queue.
class InsetcasterService
{
public:
    explicit InsetcasterService(CaptureServiceEnvironment environment);
    ~InsetcasterService();
    InsetcasterService(const InsetcasterService&) = delete;
    InsetcasterService& operator=(const InsetcasterService&) = delete;

    // A disabled sentinel at start: the surface for the pending dial, nothing else.
    void startListenerOnly();
    // An enabled sentinel at start: surface, listener, capture or test pattern, watchers.
    void startFull(const PiPSentinelConfig& config);

    const PiPFrameBuffer& frameBuffer() const { return m_frameBuffer; }
    const platform::Logger& logger() const { return m_log; }
    // Waits until the work posted so far, and what it posts in turn, has run (tests).
    void drain();
    bool isPaused() const { return m_paused.load(); }
    bool hasTestPattern();
    std::optional<platform::ContentFilter> streamFilter();

private:
    enum class Reaction { InPlace, Restart, TestPattern };

    // queue
    void startListener();
    void shutdownAndExit();
    void startSentinelWatcher();
    void checkSentinel();
    void startTestPatternTimer();
    void startVisibilityWatcher();
    void checkVisibility();
    void exitWithStatus(int status);
    // capture queue
    void react(Reaction reaction, quint32 windowID);
    void startStreamAsync();
    void reconfigureContentFilter(quint32 windowID);
    void stopStream();
    void fallBackToTestPattern();
    // the stream's sample queue
    void didOutputFrame(const platform::CapturedFrame& frame);

    CaptureServiceEnvironment m_env;
    platform::Clock& m_clock;
    const platform::Logger m_log;
    platform::SerialQueue m_queue;
    platform::SerialQueue m_captureQueue;
    PiPFrameBuffer m_frameBuffer;

    // queue
    std::unique_ptr<platform::SurfaceServiceListener> m_listener;
    platform::TimerHandle m_testPatternTimer;
    double m_phase = 0.0;
    platform::TimerHandle m_sentinelTimer;
    platform::TimerHandle m_visibilityTimer;
    PiPSentinelConfig m_currentConfig;
    bool m_exited = false;

    // capture queue
    std::unique_ptr<platform::CaptureStream> m_stream;

    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<quint64> m_latestReaction{0};
};
