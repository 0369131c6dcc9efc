#pragma once

#include "CaptureFrameBuffer.h"
#include "CaptureServiceSupport.h"
#include "DeskModeSentinelConfig.h"
#include "core/SerialQueue.h"
#include "screen/CaptureStream.h"

#include <atomic>
#include <memory>

// Tablecaster's service: the desk-mode surface (1920 × 1080), its listener, the capture of one
// window or the whole main display into it, and the sentinel watcher. When capture cannot start
// the surface keeps its allocated zero bytes and nothing is drawn in its place.
//
// `queue` owns the service state; the start, the capture and every filter swap run one at a time
// on the capture queue, the newest sentinel change overtaking older ones still waiting there.
class TablecasterService
{
public:
    explicit TablecasterService(CaptureServiceEnvironment environment);
    ~TablecasterService();
    TablecasterService(const TablecasterService&) = delete;
    TablecasterService& operator=(const TablecasterService&) = delete;

    void startListenerOnly();
    // Surface, listener, capture attempt, then the sentinel watcher; returns at once.
    void start(const DeskModeSentinelConfig& config);

    const DeskModeFrameBuffer& frameBuffer() const { return m_frameBuffer; }
    void drain(); // tests
    std::optional<platform::ContentFilter> streamFilter();
    bool streamShowsCursor();

private:
    // queue
    void startListener();
    void shutdownAndExit();
    void startSentinelWatcher();
    void checkSentinel();
    void exitWithStatus(int status);
    // capture queue
    void bootstrap();
    void startStreamAsync();
    void reconfigureContentFilter();
    // sample queue
    void didOutputFrame(const platform::CapturedFrame& frame);

    CaptureServiceEnvironment m_env;
    platform::Clock& m_clock;
    const platform::Logger m_log;
    platform::SerialQueue m_queue;
    platform::SerialQueue m_captureQueue;
    DeskModeFrameBuffer m_frameBuffer;

    // queue
    std::unique_ptr<platform::SurfaceServiceListener> m_listener;
    DeskModeSentinelConfig m_sourceConfig;
    platform::TimerHandle m_sentinelTimer;
    QString m_lastObservedSource = QStringLiteral("wholeDesktop");
    std::optional<quint32> m_lastObservedWindowID;
    bool m_exited = false;

    // capture queue
    std::unique_ptr<platform::CaptureStream> m_stream;

    std::atomic<bool> m_stopping{false};
    std::atomic<quint64> m_latestChange{0};
};
