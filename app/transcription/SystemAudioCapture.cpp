/*
 * Keeps one system-audio stream open on a serial queue and turns its samples into 16 kHz audio in
 * the shared ring buffer. Public calls and the stream's callbacks post tasks to that queue, so the
 * stream, converter and flags are touched on the queue alone and need no lock. A generation number
 * ties each queued task to the stream that produced it; tasks from a closed stream are dropped.
 * The buffer outlives individual streams: nothing here empties it on stop or failure.
 */
#include "SystemAudioCapture.h"

#include "core/Logger.h"

#include <atomic>
#include <vector>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"),
                                      QStringLiteral("SystemAudioCapture"));
    return log;
}

// The first-buffer line is written once per process, not once per start.
std::atomic<bool> g_didLogFirstAudioBuffer{false};

} // namespace

// The function-local static is built on the first call, and the language makes that initialisation
// thread-safe.
SystemAudioCapture& SystemAudioCapture::shared()
{
    static SystemAudioCapture capture{Options{}};
    return capture;
}

// A null option selects the system backend or clock. The buffer is sized for 3600 seconds, which
// at 32000 bytes per second is 115,200,000 bytes.
SystemAudioCapture::SystemAudioCapture(Options options)
    : m_backend(options.backend ? *options.backend : platform::AudioInputBackend::system()),
      m_clock(options.clock ? *options.clock : platform::Clock::system()),
      m_audioBuffer(std::make_shared<PCMRingBuffer>(3600)),
      m_queue(QStringLiteral("com.kestrelon.app.SystemAudioCapture"), m_clock)
{
}

SystemAudioCapture::~SystemAudioCapture()
{
    // Runs after the tasks already queued and waits for them, so the stream, whose callbacks post
    // to m_queue, is closed while the queue still exists.
    m_queue.sync([this] { m_stream.reset(); });
}

void SystemAudioCapture::start()
{
    m_queue.async([this] {
        if (m_running)
            return;
        m_running = true;
        startOnQueue();
    });
}

void SystemAudioCapture::stop()
{
    m_queue.async([this] {
        if (!m_running)
            return;
        m_running = false;
        m_stream.reset();
        m_converter.reset();
        // Buffers the closed stream had already queued carry the old number: opened as 5, the
        // stream leaves tasks marked 5, and after this step to 6 didOutput drops them even if a
        // new start has run.
        ++m_generation;
    });
}

bool SystemAudioCapture::isRunning() const
{
    return m_queue.syncResult([this] { return m_running; });
}

// Can be false while isRunning() is true: a start that found no monitor leaves m_running set with
// no stream.
bool SystemAudioCapture::isCapturing() const
{
    return m_queue.syncResult([this] { return m_stream != nullptr; });
}

int SystemAudioCapture::converterInputRate() const
{
    return m_queue.syncResult([this] { return m_converter ? m_converter->inputRate() : 0; });
}

void SystemAudioCapture::startOnQueue()
{
    const std::optional<platform::AudioInputDevice> monitor = m_backend.defaultOutputMonitor();
    if (!monitor) {
        // Stays running: further starts do nothing until the phase's stop.
        logger().error(QStringLiteral("no output monitor available for system audio"));
        return;
    }
    const quint64 generation = ++m_generation;
    // The monitor is read at the output's own rate and converted here: one conversion, ours.
    platform::AudioInputBackend::StreamOptions options;
    options.sampleRate = monitor->sampleRate > 0 ? monitor->sampleRate : fallbackInputRate;
    options.onFailure = [this, generation](const QString& message) {
        m_queue.async([this, generation, message] { streamFailed(message, generation); });
    };
    // A converter survives streamFailed but not stop(), so this reuse applies to a restart after a
    // failure at an unchanged rate.
    if (!m_converter || m_converter->inputRate() != options.sampleRate)
        m_converter = std::make_unique<platform::AudioResampler>(options.sampleRate, 16000);
    else
        m_converter->reset(); // the next stream's audio does not continue the last one's
    QString error;
    m_stream = m_backend.open(
        *monitor,
        [this, generation](const std::int16_t* samples, qsizetype count) {
            // The samples are copied because the task runs after this callback has returned; the
            // shared pointer keeps the copy alive until then.
            auto copy = std::make_shared<std::vector<std::int16_t>>(samples, samples + count);
            m_queue.async(
                [this, copy, generation] { didOutput(copy->data(), qsizetype(copy->size()), generation); });
        },
        options, &error);
    if (!m_stream) {
        logger().error(QStringLiteral("System audio stream start failed: %1").arg(error));
        // Unlike the case without a monitor, a failed open clears the flag, so the next start()
        // tries again.
        m_running = false;
    }
}

void SystemAudioCapture::didOutput(const std::int16_t* samples, qsizetype count, quint64 generation)
{
    if (!m_running || generation != m_generation || count <= 0 || !m_converter)
        return;
    if (!g_didLogFirstAudioBuffer.exchange(true))
        logger().notice(
            QStringLiteral("SystemAudioCapture received first audio buffer — audio pipeline alive"));
    ++m_bufferCountSinceLastLog;
    const std::chrono::milliseconds now = m_clock.uptime();
    // The first buffer logs at once with 0 seconds; later lines come with the first buffer at
    // least 10 seconds after the last line. The time is cut to whole seconds, so 10,900 ms is
    // logged as 10.
    if (!m_lastBufferLogAt || now - *m_lastBufferLogAt >= std::chrono::seconds(10)) {
        const qint64 seconds =
            m_lastBufferLogAt
                ? std::chrono::duration_cast<std::chrono::seconds>(now - *m_lastBufferLogAt).count()
                : 0;
        logger().notice(QStringLiteral("SystemAudioCapture alive — %1 buffers in last %2s, buffer size=%3B")
                            .arg(m_bufferCountSinceLastLog)
                            .arg(seconds)
                            .arg(m_audioBuffer->byteCount()));
        m_bufferCountSinceLastLog = 0;
        m_lastBufferLogAt = now;
    }
    // The vector is a member so its capacity is reused from buffer to buffer; clearing it keeps
    // the previous buffer's output from being appended twice.
    m_converted.clear();
    m_converter->process(samples, count, m_converted);
    if (!m_converted.empty())
        m_audioBuffer->append(m_converted.data(), qsizetype(m_converted.size()));
}

void SystemAudioCapture::streamFailed(const QString& message, quint64 generation)
{
    // A failure queued before a stop or restart must not close the stream that replaced it.
    if (!m_running || generation != m_generation)
        return;
    // No restart here: the next start() (the next phase change) opens a new stream.
    logger().error(QStringLiteral("System audio stream stopped with error: %1").arg(message));
    m_running = false;
    m_stream.reset();
    ++m_generation;
}
