/*
 * Runs the microphone stream as a small state machine on a serial queue and appends its 16 kHz
 * samples to the ring buffer. start() and stop() queue the transitions, and the stream's callbacks
 * queue their buffers and failures behind them, so the state needs no lock. Each task from a
 * stream carries the generation it was opened under, and is ignored once that stream has been
 * stopped or has failed. The first seconds of each run are also measured, to log whether the
 * microphone delivers any sound.
 */
#include "TranscriptionService.h"

#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <cmath>
#include <vector>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("transcription"));
    return log;
}

} // namespace

TranscriptionService::TranscriptionService() : TranscriptionService(Options{}) {}

// Null options fall back to the system backend, the standard defaults and the system clock. The
// buffer is made once for 3600 seconds, or 115,200,000 bytes at 32000 bytes per second, and is
// kept across stops and starts.
TranscriptionService::TranscriptionService(Options options)
    : m_backend(options.backend ? *options.backend : platform::AudioInputBackend::system()),
      m_defaults(options.defaults ? *options.defaults : platform::UserDefaults::standard()),
      m_clock(options.clock ? *options.clock : platform::Clock::system()),
      m_audioBuffer(std::make_shared<PCMRingBuffer>(3600)),
      m_queue(QStringLiteral("com.kestrelon.app.TranscriptionService"), m_clock)
{
}

TranscriptionService::~TranscriptionService()
{
    // The stream's thread posts to the queue: close it there before the queue goes.
    m_queue.sync([this] { m_stream.reset(); });
}

const char* TranscriptionService::stateName(State state)
{
    switch (state) {
    case State::stopped:
        return "stopped";
    case State::starting:
        return "starting";
    case State::running:
        return "running";
    case State::stopping:
        return "stopping";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state is left out.
    return "stopped";
}

void TranscriptionService::start()
{
    m_queue.async([this] { startOnQueue(); });
}

void TranscriptionService::stop()
{
    m_queue.async([this] { stopOnQueue(); });
}

// The starting and stopping states are entered and left within a single queue task, so a caller
// waiting here gets stopped or running.
TranscriptionService::State TranscriptionService::state() const
{
    return m_queue.syncResult([this] { return m_state; });
}

// A missing setting and an empty one both mean the system default. A saved device that isn't
// connected also falls back to it, and the setting is left alone, so the device is chosen again on
// a start after it returns. The result is empty when there is no default either.
std::optional<platform::AudioInputDevice> TranscriptionService::resolveCaptureDevice() const
{
    const QString saved = m_defaults.stringForKey(inputDeviceKey).value_or(QString());
    if (!saved.isEmpty()) {
        for (const platform::AudioInputDevice& device : m_backend.inputDevices())
            if (device.uniqueID == saved)
                return device;
        logger().notice(
            QStringLiteral("Saved input device UID '%1' not found — falling back to system default")
                .arg(saved));
    }
    return m_backend.defaultInputDevice();
}

void TranscriptionService::startOnQueue()
{
    // A second start while running is dropped rather than reopening the stream; to move to another
    // device, call stop() and then start().
    if (m_state != State::stopped) {
        logger().debug(
            QStringLiteral("start() ignored — state is %1").arg(QLatin1String(stateName(m_state))));
        return;
    }
    m_state = State::starting;
    const std::optional<platform::AudioInputDevice> device = resolveCaptureDevice();
    if (!device) {
        logger().error(QStringLiteral("start() aborted — no audio input device available"));
        m_state = State::stopped;
        return;
    }
    logger().notice(QStringLiteral("Audio device selected: '%1' (modelID=%2)")
                        .arg(device->localizedName, device->modelID));

    // Taken before the open because both callbacks capture it. A failed open uses up its number,
    // which does no harm since numbers are only compared for equality.
    const quint64 generation = ++m_generation;
    QString error;
    platform::AudioInputBackend::StreamOptions options;
    // Asks for the ring buffer's own rate, so the samples can be appended without conversion.
    options.sampleRate = 16000;
    // The failure is handed to the queue instead of being handled in the callback, since
    // streamFailed destroys the stream that is making the call.
    options.onFailure = [this, generation](const QString& message) {
        m_queue.async([this, generation, message] { streamFailed(message, generation); });
    };
    m_stream = m_backend.open(
        *device,
        [this, generation](const std::int16_t* samples, qsizetype count) {
            // Delivered on the stream's thread; the service handles every buffer on its queue.
            auto copy = std::make_shared<std::vector<std::int16_t>>(samples, samples + count);
            m_queue.async(
                [this, copy, generation] { didOutput(copy->data(), qsizetype(copy->size()), generation); });
        },
        options, &error);
    if (!m_stream) {
        logger().error(QStringLiteral("Audio capture stream failed to open: %1").arg(error));
        m_state = State::stopped;
        return;
    }

    // Buffers delivered since the open are waiting behind this task on the queue, so they find the
    // fields reset and the state running; none is lost to the state check in didOutput.
    m_loggedFirstBuffer = false;
    m_sanityWindowStart = m_clock.uptime();
    m_sanityRMSSum = 0;
    m_sanityRMSCount = 0;
    m_sanityCheckFired = false;
    m_sanityDeviceName = device->localizedName;
    m_state = State::running;
    logger().notice(
        QStringLiteral("Transcription started — capture session running (live words from the local speech "
                       "model; the whole recording is transcribed again after the meeting)"));
}

// Does nothing when already stopped, so repeated stops are harmless. The recorded audio stays in
// the buffer for later readers.
void TranscriptionService::stopOnQueue()
{
    if (m_state != State::starting && m_state != State::running)
        return;
    m_state = State::stopping;
    m_stream.reset();
    // Tasks the stream queued before it closed still hold the old number and are dropped, even if
    // another start makes the state running again before they run.
    ++m_generation;
    m_state = State::stopped;
    logger().notice(QStringLiteral("Transcription stopped"));
}

void TranscriptionService::streamFailed(const QString& message, quint64 generation)
{
    // Filters out a failure that was queued before a stop, or that belongs to an earlier stream
    // than the current one.
    if (m_state != State::running || generation != m_generation)
        return;
    // The device went away under us (unplugged, the sound server gone): what was recorded stays,
    // and the next start() (the next phase change or device change) opens a device afresh.
    logger().error(QStringLiteral("Audio capture stream failed: %1 — capture stopped").arg(message));
    m_stream.reset();
    ++m_generation;
    m_state = State::stopped;
}

void TranscriptionService::didOutput(const std::int16_t* samples, qsizetype count, quint64 generation)
{
    if (m_state != State::running || generation != m_generation || count <= 0)
        return;
    // Storing comes before the checks below, whose early returns would otherwise skip audio.
    m_audioBuffer->append(samples, count);
    if (!m_loggedFirstBuffer) {
        m_loggedFirstBuffer = true;
        logger().notice(
            QStringLiteral("First audio buffer received — capture pipeline OK; format=%1Hz, ch=1, "
                           "commonFormat=int16")
                .arg(16000.0, 0, 'f', 6));
    }
    if (m_sanityCheckFired)
        return;
    // Sums one RMS per buffer, so the average gives each buffer the same weight whatever its
    // length. RMS values of 0.02 and 0.04 average to 0.03.
    m_sanityRMSSum += computeRMS(samples, count);
    ++m_sanityRMSCount;
    const auto elapsed = m_clock.uptime() - m_sanityWindowStart;
    // The verdict waits for the first buffer after more than 10,000 ms; one at exactly 10,000 ms
    // is still only added to the sum. If buffers stop coming, no verdict is logged.
    if (elapsed.count() <= qint64(sanityWindowSeconds * 1000))
        return;
    const double average = m_sanityRMSCount == 0 ? 0 : m_sanityRMSSum / double(m_sanityRMSCount);
    // The threshold is a thousandth of full scale, about 33 on the 16-bit range of 32767.
    if (m_sanityRMSCount == 0 || average < 0.001)
        logger().notice(QStringLiteral("⚠ Audio level near-zero on '%1' — capture device may be muted or "
                                       "inaccessible (e.g., a muted source in the sound settings). Settings → "
                                       "General → Mic input lets you pick a different "
                                       "device.")
                            .arg(m_sanityDeviceName));
    else
        logger().notice(
            QStringLiteral("Sanity check OK — avg RMS over first 10s: %1").arg(average, 0, 'f', 4));
    // Ends the measuring until the next successful start, so a run logs one verdict at most and
    // later buffers skip the RMS work.
    m_sanityCheckFired = true;
}

// Root mean square with 32767 as 1.0: the samples 32767 and 0 give the root of 0.5, about 0.707. A
// null pointer or empty buffer gives 0, which also avoids dividing by zero. The sum is kept in
// double so that long buffers don't lose small terms.
float TranscriptionService::computeRMS(const std::int16_t* samples, qsizetype count)
{
    if (!samples || count <= 0)
        return 0;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double x = double(samples[i]) / 32767.0;
        sum += x * x;
    }
    return float(std::sqrt(sum / double(count)));
}
