/*
 * Captures a window or a screen region into the shared frame buffer, and draws a moving pattern
 * when there is nothing to capture. m_queue guards the configuration, the timers and the exit;
 * m_captureQueue guards the stream. Work on the capture queue may wait for m_queue, so work on
 * m_queue must only post to the capture queue, as waiting in both directions could deadlock. A
 * timer polls the sentinel, checkSentinel() turns a change into a reaction, and react() carries it
 * out on the capture queue.
 */
#include "InsetcasterService.h"

#include "PiPSurfaceProtocol.h"
#include "SentinelFile.h"

#include <unistd.h>

using namespace platform;

namespace {

const QString kSubsystem = QStringLiteral("com.kestrelon.app.insetcaster");
constexpr std::chrono::milliseconds kTestPatternInterval{33};
constexpr std::chrono::milliseconds kSentinelInterval{150};
constexpr std::chrono::milliseconds kVisibilityInterval{2000};

StreamConfiguration streamConfiguration(bool regionMode)
{
    StreamConfiguration c;
    c.outputSize = QSize(1280, 720);
    // Integer division gives 33 ms, the same interval as the test pattern.
    c.minimumFrameInterval = std::chrono::milliseconds(1000 / 30);
    c.scalesToFit = false;
    c.showsCursor = regionMode;
    return c;
}

} // namespace

// m_clock and the queues are built from m_env and m_clock, not from the moved-from parameter, so
// those members have to be declared in that order.
InsetcasterService::InsetcasterService(CaptureServiceEnvironment environment)
    : m_env(std::move(environment)), m_clock(m_env.clock ? *m_env.clock : Clock::system()),
      m_log(kSubsystem, QStringLiteral("main")), m_queue(kSubsystem + QStringLiteral(".service"), m_clock),
      m_captureQueue(kSubsystem + QStringLiteral(".capture"), m_clock)
{
    if (!m_env.exit)
        m_env.exit = exitCaptureService;
}

InsetcasterService::~InsetcasterService()
{
    // Set before any waiting, so capture work still queued gives up early. The timers go next,
    // then the stream on its own queue, and the listener last; each wait lets earlier work on that
    // queue finish before its members are torn down.
    m_stopping = true;
    m_queue.sync([this] {
        m_exited = true;
        m_sentinelTimer.cancel();
        m_visibilityTimer.cancel();
        m_testPatternTimer.cancel();
    });
    m_captureQueue.sync([this] { m_stream.reset(); });
    m_queue.sync([this] { m_listener.reset(); });
}

// Work hops between the queues, for example from a sentinel check to a reaction and back to
// m_queue for the pattern timer. One pass would miss the later hops, so several alternate.
void InsetcasterService::drain()
{
    for (int i = 0; i < 3; ++i) {
        m_queue.sync([] {});
        m_captureQueue.sync([] {});
    }
    m_queue.sync([] {});
}

bool InsetcasterService::hasTestPattern()
{
    return m_queue.syncResult(
        [this] { return m_testPatternTimer.isValid() && !m_testPatternTimer.isCancelled(); });
}

std::optional<ContentFilter> InsetcasterService::streamFilter()
{
    return m_captureQueue.syncResult([this]() -> std::optional<ContentFilter> {
        if (!m_stream || m_stream->state() != CaptureStream::State::Running)
            return std::nullopt;
        return m_stream->contentFilter();
    });
}

// The flags are set before the exit call because a replaced exit function can return; tasks that
// are still queued then see them and do nothing.
void InsetcasterService::exitWithStatus(int status)
{
    m_stopping = true;
    m_exited = true;
    m_env.exit(status);
}

// MARK: start

void InsetcasterService::startListenerOnly()
{
    if (!m_frameBuffer.allocate()) {
        m_log.error(QStringLiteral("frame buffer allocation failed — exiting"));
        m_queue.sync([this] { exitWithStatus(1); });
        return;
    }
    m_queue.sync([this] { startListener(); });
}

void InsetcasterService::startFull(const PiPSentinelConfig& config)
{
    // The configuration is stored before anything that reads it is queued: the start below, the
    // sentinel comparison and the stream start all use it.
    m_queue.sync([&] { m_currentConfig = config; });
    // Allocating before listening means the first fetch already finds a surface.
    if (!m_frameBuffer.allocate()) {
        m_log.error(QStringLiteral("frame buffer allocation failed — exiting"));
        m_queue.sync([this] { exitWithStatus(1); });
        return;
    }
    m_queue.sync([this] {
        startListener();
        // A failed listen has already called the exit function. If that returned, no capture or
        // timer may start.
        if (m_exited)
            return;
        const bool region = m_currentConfig.isRegionMode();
        if ((!region && !m_currentConfig.windowID) ||
            (region && (m_currentConfig.regionWidth < 1 || m_currentConfig.regionHeight < 1))) {
            startTestPatternTimer();
        } else {
            // The first start takes a number like any later reaction, so a sentinel change that
            // arrives before it runs replaces it.
            const quint64 generation = ++m_latestReaction;
            m_captureQueue.async([this, generation] {
                if (!m_stopping && generation == m_latestReaction.load())
                    startStreamAsync();
            });
        }
        startSentinelWatcher();
        startVisibilityWatcher();
    });
}

void InsetcasterService::startListener()
{
    m_listener = listenForSurfaceFetches(PiPSurfaceProtocol, m_queue, m_env.listenerOptions, m_frameBuffer,
                                         m_log, [this] {
                                             if (!m_exited)
                                                 shutdownAndExit();
                                         });
    if (!m_listener)
        exitWithStatus(1);
}

// Has to run on m_queue, since it cancels the timers and stops the listener there.
void InsetcasterService::shutdownAndExit()
{
    m_log.notice(QStringLiteral("shutdown — invalidating listener + exit"));
    m_sentinelTimer.cancel();
    m_visibilityTimer.cancel();
    m_testPatternTimer.cancel();
    m_stopping = true;
    // Posted, not awaited: the capture queue may itself be waiting for this queue. With m_stopping
    // already set, starts and reactions queued ahead of it return at once.
    m_captureQueue.async([this] { stopStream(); });
    // Removes the socket, so the next dial starts a new service instead of reaching this one.
    if (m_listener)
        m_listener->stop();
    exitWithStatus(0);
}

// MARK: sentinel

void InsetcasterService::startSentinelWatcher()
{
    m_sentinelTimer = m_queue.repeating(kSentinelInterval, [this] {
        if (!m_exited)
            checkSentinel();
    });
}

void InsetcasterService::checkSentinel()
{
    const PiPSentinelConfig next = readPiPSentinel(m_log);
    if (!next.enabled) {
        m_log.notice(QStringLiteral("sentinel flipped to disabled — shutting down"));
        shutdownAndExit();
        return;
    }
    // This is a reference to the stored configuration, not a copy, so the comparisons and the log
    // line must come before the assignment below.
    const PiPSentinelConfig& old = m_currentConfig;
    const bool sourceChanged = next.source != old.source;
    const bool windowChanged = next.windowID != old.windowID;
    const bool regionChanged = next.regionX != old.regionX || next.regionY != old.regionY ||
                               next.regionWidth != old.regionWidth || next.regionHeight != old.regionHeight ||
                               next.regionDisplayID != old.regionDisplayID;
    // Only the source, window and region fields count; a difference elsewhere in the file causes
    // no reaction.
    if (!sourceChanged && !windowChanged && !regionChanged)
        return;
    m_log.notice(QStringLiteral("sentinel changed: source %1 → %2, wid %3 → %4")
                     .arg(old.source, next.source, SentinelFields::windowNumberText(old.windowID),
                          SentinelFields::windowNumberText(next.windowID)));
    m_currentConfig = next;

    // Going from window 41 to 57 swaps the filter in place. Switching from a window to an 800×600
    // region restarts the stream, while a region of width 0 or a cleared window ID leaves only the
    // test pattern.
    Reaction reaction;
    if (!sourceChanged && !regionChanged && next.source == QLatin1String("window") && next.windowID)
        reaction = Reaction::InPlace;
    else if (next.isRegionMode())
        reaction =
            next.regionWidth >= 1 && next.regionHeight >= 1 ? Reaction::Restart : Reaction::TestPattern;
    else
        reaction = next.windowID ? Reaction::Restart : Reaction::TestPattern;

    // If reaction 5 is running when 6 and 7 are queued, 6 finds the counter at 7 and is skipped,
    // so quick changes cost one restart instead of two.
    const quint64 generation = ++m_latestReaction;
    // The 0 is never used as a window: InPlace, the one reaction that reads this value, is chosen
    // only when an ID is present.
    const quint32 windowID = next.windowID.value_or(0);
    m_captureQueue.async([this, generation, reaction, windowID] {
        // A later change has been queued behind this one: it alone decides what runs.
        if (m_stopping || generation != m_latestReaction.load())
            return;
        react(reaction, windowID);
    });
}

void InsetcasterService::react(Reaction reaction, quint32 windowID)
{
    switch (reaction) {
    case Reaction::InPlace:
        reconfigureContentFilter(windowID);
        break;
    case Reaction::Restart:
        stopStream();
        startStreamAsync();
        break;
    case Reaction::TestPattern:
        stopStream();
        // The stream is stopped first so that no captured frame lands over the pattern. The timer
        // belongs to m_queue, and a shutdown may have run there in the meantime, hence the second
        // check.
        m_queue.async([this] {
            if (!m_exited)
                startTestPatternTimer();
        });
        break;
    }
}

// MARK: capture

void InsetcasterService::fallBackToTestPattern()
{
    // Waits until the first pattern picture is drawn. This is called on the capture queue, which
    // is why m_queue must never wait for that queue.
    m_queue.sync([this] {
        if (!m_exited)
            startTestPatternTimer();
    });
}

// Despite its name it runs to completion on the capture queue. Every failure after the m_stopping
// check ends in the test pattern, so the surface is not left on a stale picture.
void InsetcasterService::startStreamAsync()
{
    if (m_stopping)
        return;
    // Never two streams writing into the surface.
    stopStream();
    // Windows that are off screen are listed too, so a minimized window can still be started; the
    // visibility check pauses it later.
    auto content = m_env.screen->shareableContent({.onScreenWindowsOnly = false});
    if (!content) {
        m_log.error(QStringLiteral("listing the screen's windows failed: %1")
                        .arg(content.error().localizedDescription()));
        fallBackToTestPattern();
        return;
    }
    // Copied on m_queue, where it is changed. It may already be newer than the change that queued
    // this start, so the mode and dimensions are checked again below.
    const PiPSentinelConfig config = m_queue.syncResult([this] { return m_currentConfig; });
    std::optional<ContentFilter> filter;
    QString description;
    if (config.isRegionMode()) {
        if (config.regionWidth < 1 || config.regionHeight < 1) {
            m_log.error(QStringLiteral(
                "startStreamAsync: region mode without dimensions; falling back to test pattern"));
            fallBackToTestPattern();
            return;
        }
        // Tries the configured display, then the main one, then the first listed. The pointer
        // refers into content, which must stay alive while it is used.
        const ShareableDisplay* display = content->display(config.regionDisplayID);
        if (!display)
            display = content->display(m_env.screen->mainDisplayID());
        if (!display && !content->displays.empty())
            display = &content->displays.front();
        if (!display) {
            m_log.error(QStringLiteral("startStreamAsync: no display available for region capture"));
            fallBackToTestPattern();
            return;
        }
        // Passed on as written; what lies beyond the display is cut off by the capture.
        const auto clampInt = [](qint64 v) { return int(std::clamp<qint64>(v, -(1 << 30), 1 << 30)); };
        filter = ContentFilter::region(display->displayID,
                                       QRect(clampInt(config.regionX), clampInt(config.regionY),
                                             clampInt(config.regionWidth), clampInt(config.regionHeight)));
        description = QStringLiteral("region %1×%2 at (%3,%4) on display %5")
                          .arg(config.regionWidth)
                          .arg(config.regionHeight)
                          .arg(config.regionX)
                          .arg(config.regionY)
                          .arg(display->displayID);
    } else {
        if (!config.windowID) {
            m_log.error(QStringLiteral(
                "startStreamAsync: window mode without window_id; falling back to test pattern"));
            fallBackToTestPattern();
            return;
        }
        if (!content->window(*config.windowID)) {
            m_log.error(QStringLiteral("startStreamAsync: window id=%1 is not on screen; window may have "
                                       "closed. Falling back to test pattern.")
                            .arg(*config.windowID));
            fallBackToTestPattern();
            return;
        }
        filter = ContentFilter::window(*config.windowID);
        // Titles stay out of the log: they can name documents, mail subjects or meetings.
        description = QStringLiteral("window id=%1").arg(*config.windowID);
    }

    auto stream =
        std::make_unique<CaptureStream>(m_env.screen, *filter, streamConfiguration(config.isRegionMode()),
                                        kSubsystem + QStringLiteral(".sample"), m_clock);
    // Both handlers are set before the capture starts, so no early frame or stop is missed. The
    // stop handler only logs: m_stream stays set but no longer reports Running, which
    // reconfigureContentFilter() tests for.
    stream->setOutputHandler([this](const CapturedFrame& frame) { didOutputFrame(frame); });
    stream->setStopHandler([this](const ScreenError& error) {
        m_log.error(
            QStringLiteral("screen capture stopped with error: %1").arg(error.localizedDescription()));
    });
    if (const auto error = stream->startCapture()) {
        m_log.error(QStringLiteral("screen capture start failed: %1").arg(error->localizedDescription()));
        fallBackToTestPattern();
        return;
    }
    // Kept only after a successful start; on failure the local stream is destroyed and m_stream
    // stays empty.
    m_stream = std::move(stream);
    // The pattern runs until capture has really started, so the picture keeps moving during a slow
    // start. Clearing the timer also makes hasTestPattern() report false.
    m_queue.async([this, description] {
        if (m_exited)
            return;
        m_testPatternTimer.cancel();
        m_testPatternTimer = {};
        m_log.notice(QStringLiteral("screen capture started — %1").arg(description));
    });
}

void InsetcasterService::stopStream()
{
    if (!m_stream)
        return;
    // A stream that ended by itself reports StreamNotRunning here, which is expected and not worth
    // an error line.
    if (const auto error = m_stream->stopCapture(); error && error->code != ScreenErrorCode::StreamNotRunning)
        m_log.error(QStringLiteral("stopCapture failed: %1").arg(error->localizedDescription()));
    m_stream.reset();
    m_log.notice(QStringLiteral("screen capture stopped"));
}

void InsetcasterService::reconfigureContentFilter(quint32 windowID)
{
    // A stream of a region (from a change this one overtook) is restarted as a window stream, so
    // its cursor and source settings never carry over; one that stopped (its window closed) can
    // take no new filter, so picking another window starts a new one.
    if (!m_stream || m_stream->state() != CaptureStream::State::Running ||
        m_stream->contentFilter().kind() != ContentFilter::Kind::Window) {
        startStreamAsync();
        return;
    }
    // Unlike a fresh start, the swap accepts only windows now on screen. If it cannot be made, the
    // running stream keeps its current window and no test pattern appears.
    auto content = m_env.screen->shareableContent({.onScreenWindowsOnly = true});
    if (!content) {
        m_log.error(QStringLiteral("reconfigureContentFilter: listing the screen's windows failed: %1")
                        .arg(content.error().localizedDescription()));
        return;
    }
    if (!content->window(windowID)) {
        m_log.error(QStringLiteral("reconfigureContentFilter: window id=%1 gone").arg(windowID));
        return;
    }
    if (const auto error = m_stream->updateContentFilter(ContentFilter::window(windowID))) {
        m_log.error(QStringLiteral("updateContentFilter failed: %1").arg(error->localizedDescription()));
        return;
    }
    m_log.notice(QStringLiteral("in-place filter swap → window id=%1").arg(windowID));
}

void InsetcasterService::didOutputFrame(const CapturedFrame& frame)
{
    if (frame.status != FrameStatus::Complete || frame.image.isNull())
        return;
    // While paused, frames are dropped before they reach the surface, so readers keep seeing the
    // last picture.
    if (m_paused.load() || m_stopping.load())
        return;
    m_frameBuffer.writeFrame(frame.image);
}

// MARK: test pattern and visibility

void InsetcasterService::startTestPatternTimer()
{
    // Without this, a second call would leave two timers advancing the phase, and the colours
    // would cycle twice as fast.
    m_testPatternTimer.cancel();
    auto tick = [this] {
        if (m_exited)
            return;
        // One colour cycle takes π / 0.05, about 63 ticks, or roughly two seconds at 33 ms each.
        m_phase += 0.05;
        m_frameBuffer.renderTestPattern(m_phase);
    };
    // Draws at once, so the surface does not show old content until the first interval has passed.
    tick();
    m_testPatternTimer = m_queue.repeating(kTestPatternInterval, tick);
    m_log.notice(QStringLiteral("test-pattern render timer started @ 30Hz (no window picked)"));
}

void InsetcasterService::startVisibilityWatcher()
{
    m_visibilityTimer = m_queue.repeating(kVisibilityInterval, [this] {
        if (!m_exited)
            checkVisibility();
    });
}

// Reads the configuration on m_queue, lists the windows on the capture queue and returns to
// m_queue to change the pause state, so a slow listing does not hold up the sentinel timer.
void InsetcasterService::checkVisibility()
{
    if (m_currentConfig.source == QLatin1String("window") && m_currentConfig.windowID) {
        const quint32 windowID = *m_currentConfig.windowID;
        m_captureQueue.async([this, windowID] {
            if (m_stopping)
                return;
            auto content = m_env.screen->shareableContent({.onScreenWindowsOnly = false});
            // A failed listing says nothing about the window, so the pause state stays as it was.
            if (!content)
                return;
            const ShareableWindow* window = content->window(windowID);
            // A closed window is missing from the list and a hidden one is listed as off screen;
            // both count as not visible.
            const bool visible = window && window->isOnScreen;
            m_queue.async([this, windowID, visible] {
                if (m_exited)
                    return;
                // Acts only on a change of state, so a window that stays hidden is logged once and
                // not every two seconds.
                if (!visible && !m_paused) {
                    m_paused = true;
                    m_log.notice(
                        QStringLiteral("visibility: window %1 hidden/minimized → pause (freeze last frame)")
                            .arg(windowID));
                } else if (visible && m_paused) {
                    m_paused = false;
                    m_log.notice(QStringLiteral("visibility: window %1 returned → resume").arg(windowID));
                }
            });
        });
    } else if (m_paused) {
        // Without this, a pause left over from a hidden window would go on dropping the frames of
        // a region capture.
        m_paused = false;
        m_log.notice(QStringLiteral("visibility: not in window mode (source=%1); unpaused")
                         .arg(m_currentConfig.source));
    }
}
