#pragma once

#include "PCMRingBuffer.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"
#include "media/AudioCapture.h"

#include <QString>
#include <memory>
#include <optional>

namespace platform {
class UserDefaults;
}

// Records the chosen microphone into audioBuffer (16 kHz mono s16) while a meeting runs. It does
// no recognition: the live driver and the post-meeting pass read the buffer. start() and stop()
// only enqueue on the service's queue, so they take effect in call order; failures are logged.
class TranscriptionService
{
public:
    enum class State { stopped, starting, running, stopping };

    struct Options
    {
        platform::AudioInputBackend* backend = nullptr; // the sound server when none
        platform::UserDefaults* defaults = nullptr;     // the standard defaults when none
        platform::Clock* clock = nullptr;               // the system clock when none
    };

    static inline const QString inputDeviceKey = QStringLiteral("kestrelonTranscriptionInputDeviceUID");
    static constexpr double sanityWindowSeconds = 10.0;

    TranscriptionService();
    explicit TranscriptionService(Options options);
    ~TranscriptionService();
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    void start();
    void stop();

    PCMRingBuffer& audioBuffer() { return *m_audioBuffer; }
    // Lets the live driver hold the buffer without keeping it alive.
    std::weak_ptr<PCMRingBuffer> audioBufferReference() const { return m_audioBuffer; }

    // Waits for the calls made so far, then reports the state.
    State state() const;
    static const char* stateName(State state);

    std::optional<platform::AudioInputDevice> resolveCaptureDevice() const;
    static float computeRMS(const std::int16_t* samples, qsizetype count);

private:
    void startOnQueue();
    void stopOnQueue();
    void didOutput(const std::int16_t* samples, qsizetype count, quint64 generation);
    void streamFailed(const QString& message, quint64 generation);

    platform::AudioInputBackend& m_backend;
    platform::UserDefaults& m_defaults;
    platform::Clock& m_clock;
    std::shared_ptr<PCMRingBuffer> m_audioBuffer;

    // Queue-only state.
    State m_state = State::stopped;
    std::unique_ptr<platform::AudioInputBackend::Stream> m_stream;
    quint64 m_generation = 0; // drops buffers a stopped stream queued before it closed
    bool m_loggedFirstBuffer = false;
    std::chrono::milliseconds m_sanityWindowStart{0};
    double m_sanityRMSSum = 0;
    qint64 m_sanityRMSCount = 0;
    bool m_sanityCheckFired = false;
    QString m_sanityDeviceName;

    // Declared last so it is destroyed first.
    mutable platform::SerialQueue m_queue;
};
