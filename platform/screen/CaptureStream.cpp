#include "CaptureStream.h"

#include "core/Logger.h"

namespace platform {

namespace {
const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CaptureStream"));
}

CaptureStream::CaptureStream(std::shared_ptr<ScreenBackend> backend, ContentFilter filter,
                             StreamConfiguration configuration, const QString& queueLabel, Clock& clock)
    : m_backend(std::move(backend)), m_configuration(configuration), m_filter(std::move(filter)),
      m_queue(queueLabel, clock)
{
    if (m_configuration.minimumFrameInterval.count() < 1)
        m_configuration.minimumFrameInterval = std::chrono::milliseconds(1);
}

CaptureStream::~CaptureStream()
{
    m_queue.sync([this] {
        m_firstTick.cancel();
        m_timer.cancel();
        m_source.reset();
    });
}

void CaptureStream::setOutputHandler(OutputHandler handler)
{
    m_queue.sync([&] { m_output = std::move(handler); });
}

void CaptureStream::setStopHandler(StopHandler handler)
{
    m_queue.sync([&] { m_stopHandler = std::move(handler); });
}

CaptureStream::State CaptureStream::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

ContentFilter CaptureStream::contentFilter() const
{
    std::lock_guard lock(m_mutex);
    return m_filter;
}

std::optional<ScreenError> CaptureStream::startCapture()
{
    return m_queue.syncResult([this]() -> std::optional<ScreenError> {
        if (state() == State::Running)
            return ScreenError{ScreenErrorCode::StreamAlreadyRunning,
                               QStringLiteral("The stream is already running")};
        auto source = m_backend->openSource(contentFilter(), m_configuration);
        if (!source)
            return source.error();
        m_source = std::move(source.value());
        m_lastStatus = FrameStatus::Complete;
        {
            std::lock_guard lock(m_mutex);
            m_state = State::Running;
        }
        m_firstTick = m_queue.asyncAfter(std::chrono::milliseconds(0), [this] { tick(); });
        m_timer = m_queue.repeating(m_configuration.minimumFrameInterval, [this] { tick(); });
        logger.info(QStringLiteral("capture started: %1").arg(contentFilter().description()));
        return std::nullopt;
    });
}

std::optional<ScreenError> CaptureStream::updateContentFilter(const ContentFilter& filter)
{
    return m_queue.syncResult([&]() -> std::optional<ScreenError> {
        if (state() != State::Running)
            return ScreenError{ScreenErrorCode::StreamNotRunning,
                               QStringLiteral("The stream is not running")};
        auto source = m_backend->openSource(filter, m_configuration);
        if (!source)
            return source.error();
        // Swapped on the queue that captures, so no frame of the old target follows.
        m_source = std::move(source.value());
        m_lastStatus = FrameStatus::Complete;
        {
            std::lock_guard lock(m_mutex);
            m_filter = filter;
        }
        logger.info(QStringLiteral("content filter swapped: %1").arg(filter.description()));
        return std::nullopt;
    });
}

std::optional<ScreenError> CaptureStream::stopCapture()
{
    return m_queue.syncResult([this]() -> std::optional<ScreenError> {
        if (state() != State::Running)
            return ScreenError{ScreenErrorCode::StreamNotRunning,
                               QStringLiteral("The stream is not running")};
        m_firstTick.cancel();
        m_timer.cancel();
        m_source.reset();
        std::lock_guard lock(m_mutex);
        m_state = State::Stopped;
        return std::nullopt;
    });
}

void CaptureStream::stopWithError(const ScreenError& error)
{
    m_firstTick.cancel();
    m_timer.cancel();
    m_source.reset();
    {
        std::lock_guard lock(m_mutex);
        m_state = State::Stopped;
    }
    logger.notice(QStringLiteral("capture stopped: %1").arg(error.message));
    if (m_stopHandler)
        m_stopHandler(error);
}

void CaptureStream::tick()
{
    if (!m_source || state() != State::Running)
        return;
    CaptureResult result = m_source->captureFrame();
    if (result.error) {
        stopWithError(*result.error);
        return;
    }
    CapturedFrame frame;
    frame.status = result.status;
    if (result.status == FrameStatus::Complete) {
        if (result.image.isNull())
            return;
        frame.image = fitToOutput(std::move(result.image));
    } else if (result.status == m_lastStatus) {
        // A paused source reports its status once, then stays quiet until it changes.
        return;
    }
    m_lastStatus = result.status;
    frame.sequence = ++m_sequence;
    if (m_output)
        m_output(frame);
}

QImage CaptureStream::fitToOutput(QImage image) const
{
    const QSize limit = m_configuration.outputSize;
    if (!limit.isValid() || limit.isEmpty())
        return image;
    const bool tooLarge = image.width() > limit.width() || image.height() > limit.height();
    if (!tooLarge && (!m_configuration.scalesToFit || image.size() == limit))
        return image;
    QImage scaled = image.scaled(limit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (scaled.format() != QImage::Format_ARGB32_Premultiplied)
        scaled = scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return scaled;
}

} // namespace platform
