#include "TablecasterService.h"

#include "DeskModeSurfaceProtocol.h"
#include "SentinelFile.h"

using namespace platform;

namespace {

const QString kSubsystem = QStringLiteral("com.kestrelon.app.tablecaster");
constexpr std::chrono::milliseconds kSentinelInterval{150};

} // namespace

TablecasterService::TablecasterService(CaptureServiceEnvironment environment)
    : m_env(std::move(environment)), m_clock(m_env.clock ? *m_env.clock : Clock::system()),
      m_log(kSubsystem, QStringLiteral("main")), m_queue(kSubsystem + QStringLiteral(".service"), m_clock),
      m_captureQueue(kSubsystem + QStringLiteral(".capture"), m_clock)
{
    if (!m_env.exit)
        m_env.exit = exitCaptureService;
}

TablecasterService::~TablecasterService()
{
    m_stopping = true;
    m_queue.sync([this] {
        m_exited = true;
        m_sentinelTimer.cancel();
    });
    m_captureQueue.sync([this] { m_stream.reset(); });
    m_queue.sync([this] { m_listener.reset(); });
}

void TablecasterService::drain()
{
    for (int i = 0; i < 3; ++i) {
        m_queue.sync([] {});
        m_captureQueue.sync([] {});
    }
    m_queue.sync([] {});
}

std::optional<ContentFilter> TablecasterService::streamFilter()
{
    return m_captureQueue.syncResult([this]() -> std::optional<ContentFilter> {
        if (!m_stream || m_stream->state() != CaptureStream::State::Running)
            return std::nullopt;
        return m_stream->contentFilter();
    });
}

bool TablecasterService::streamShowsCursor()
{
    return m_captureQueue.syncResult([this] { return m_stream && m_stream->configuration().showsCursor; });
}

void TablecasterService::exitWithStatus(int status)
{
    m_stopping = true;
    m_exited = true;
    m_env.exit(status);
}

void TablecasterService::startListenerOnly()
{
    if (!m_frameBuffer.allocate()) {
        m_log.error(QStringLiteral("frame buffer allocation failed — exiting"));
        m_queue.sync([this] { exitWithStatus(1); });
        return;
    }
    m_queue.sync([this] { startListener(); });
}

void TablecasterService::start(const DeskModeSentinelConfig& config)
{
    m_queue.sync([&] { m_sourceConfig = config; });
    m_captureQueue.async([this] {
        if (!m_stopping)
            bootstrap();
    });
}

void TablecasterService::bootstrap()
{
    if (!m_frameBuffer.allocate()) {
        m_log.error(QStringLiteral("frame buffer allocation failed — exiting"));
        m_queue.sync([this] { exitWithStatus(1); });
        return;
    }
    bool listening = false;
    m_queue.sync([&] {
        if (m_exited)
            return;
        startListener();
        m_lastObservedSource = m_sourceConfig.source;
        m_lastObservedWindowID = m_sourceConfig.windowID;
        listening = !m_exited;
    });
    if (!listening)
        return;
    startStreamAsync();
    m_queue.sync([this] {
        if (!m_exited)
            startSentinelWatcher();
    });
}

void TablecasterService::startListener()
{
    m_listener = listenForSurfaceFetches(DeskModeSurfaceProtocol, m_queue, m_env.listenerOptions,
                                         m_frameBuffer, m_log, [this] {
                                             if (!m_exited)
                                                 shutdownAndExit();
                                         });
    if (!m_listener)
        exitWithStatus(1);
}

void TablecasterService::shutdownAndExit()
{
    m_log.notice(QStringLiteral("shutdown — invalidating listener + exit"));
    m_sentinelTimer.cancel();
    if (m_listener)
        m_listener->stop();
    m_stopping = true;
    m_captureQueue.async([this] {
        if (m_stream)
            m_stream->stopCapture();
    });
    exitWithStatus(0);
}

void TablecasterService::startSentinelWatcher()
{
    m_sentinelTimer = m_queue.repeating(kSentinelInterval, [this] {
        if (!m_exited)
            checkSentinel();
    });
}

void TablecasterService::checkSentinel()
{
    const DeskModeSentinelConfig next = readDeskModeSentinel(m_log);
    if (!next.enabled) {
        m_log.notice(QStringLiteral("sentinel flipped to disabled — shutting down"));
        shutdownAndExit();
        return;
    }
    if (next.source == m_lastObservedSource && next.windowID == m_lastObservedWindowID)
        return;
    m_log.notice(QStringLiteral("sentinel source changed: %1 → %2").arg(m_lastObservedSource, next.source));
    m_lastObservedSource = next.source;
    m_lastObservedWindowID = next.windowID;
    m_sourceConfig = next;
    const quint64 change = ++m_latestChange;
    m_captureQueue.async([this, change] {
        // The newest change reads the newest configuration; older ones waiting here are skipped.
        if (!m_stopping && change == m_latestChange.load())
            reconfigureContentFilter();
    });
}

void TablecasterService::startStreamAsync()
{
    auto content = m_env.screen->shareableContent({.onScreenWindowsOnly = true});
    if (!content) {
        m_log.error(QStringLiteral("listing the screen's windows failed: %1")
                        .arg(content.error().localizedDescription()));
        return;
    }
    const DeskModeSentinelConfig config = m_queue.syncResult([this] { return m_sourceConfig; });
    std::optional<ContentFilter> filter;
    if (config.capturesWindow()) {
        if (!content->window(*config.windowID)) {
            m_log.error(QStringLiteral("window id=%1 is not on screen; window may have closed since "
                                       "pick. Falling back to disabled mode.")
                            .arg(*config.windowID));
            return;
        }
        filter = ContentFilter::window(*config.windowID);
        // The window's title is left out: it can name documents, mail subjects or meetings.
        m_log.notice(QStringLiteral("filter=window id=%1").arg(*config.windowID));
    } else {
        const ShareableDisplay* display = content->display(m_env.screen->mainDisplayID());
        if (!display && !content->displays.empty())
            display = &content->displays.front();
        if (!display) {
            m_log.error(QStringLiteral("no display available to capture"));
            return;
        }
        filter = ContentFilter::display(display->displayID);
        m_log.notice(
            QStringLiteral("filter=wholeDesktop %1×%2").arg(display->width()).arg(display->height()));
    }
    StreamConfiguration configuration;
    configuration.outputSize = QSize(DeskModeFrameBuffer::targetWidth, DeskModeFrameBuffer::targetHeight);
    configuration.minimumFrameInterval = std::chrono::milliseconds(1000 / 30);
    configuration.scalesToFit = false;
    configuration.showsCursor = config.source != QLatin1String("window");
    auto stream = std::make_unique<CaptureStream>(m_env.screen, *filter, configuration,
                                                  kSubsystem + QStringLiteral(".sample"), m_clock);
    stream->setOutputHandler([this](const CapturedFrame& frame) { didOutputFrame(frame); });
    stream->setStopHandler([this](const ScreenError& error) {
        m_log.error(
            QStringLiteral("screen capture stopped with error: %1").arg(error.localizedDescription()));
    });
    if (const auto error = stream->startCapture()) {
        m_log.error(QStringLiteral("screen capture start failed: %1").arg(error->localizedDescription()));
        return;
    }
    m_stream = std::move(stream);
    m_log.notice(QStringLiteral("screen capture started — %1×%2 @ 30fps")
                     .arg(configuration.outputSize.width())
                     .arg(configuration.outputSize.height()));
}

void TablecasterService::reconfigureContentFilter()
{
    if (!m_stream) {
        m_log.error(QStringLiteral("reconfigureContentFilter: no active stream"));
        return;
    }
    auto content = m_env.screen->shareableContent({.onScreenWindowsOnly = true});
    if (!content) {
        m_log.error(QStringLiteral("reconfigureContentFilter: listing the screen's windows failed: %1")
                        .arg(content.error().localizedDescription()));
        return;
    }
    const DeskModeSentinelConfig config = m_queue.syncResult([this] { return m_sourceConfig; });
    ContentFilter filter = ContentFilter::display(0);
    if (config.capturesWindow()) {
        if (!content->window(*config.windowID)) {
            m_log.error(QStringLiteral("reconfigureContentFilter: window id=%1 gone").arg(*config.windowID));
            return;
        }
        m_log.notice(QStringLiteral("in-place filter swap → window id=%1").arg(*config.windowID));
        filter = ContentFilter::window(*config.windowID);
    } else {
        const ShareableDisplay* display = content->display(m_env.screen->mainDisplayID());
        if (!display && !content->displays.empty())
            display = &content->displays.front();
        if (!display) {
            m_log.error(QStringLiteral("reconfigureContentFilter: no display"));
            return;
        }
        m_log.notice(QStringLiteral("in-place filter swap → wholeDesktop"));
        filter = ContentFilter::display(display->displayID);
    }
    if (const auto error = m_stream->updateContentFilter(filter))
        m_log.error(QStringLiteral("updateContentFilter failed: %1").arg(error->localizedDescription()));
}

void TablecasterService::didOutputFrame(const CapturedFrame& frame)
{
    if (frame.status != FrameStatus::Complete || frame.image.isNull() || m_stopping.load())
        return;
    m_frameBuffer.writeFrame(frame.image);
}
