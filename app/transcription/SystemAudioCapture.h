#pragma once

#include "PCMRingBuffer.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"
#include "media/AudioCapture.h"
#include "media/AudioResampler.h"

#include <memory>
#include <optional>
#include <vector>

// Records what the machine plays (the default output's monitor, at its own rate, converted here to
// 16 kHz mono s16) into its own buffer while a meeting runs, for the post-meeting pass to mix with
// the microphone. The sound server mixes every program into the monitor, this one included.
// start() and stop() only enqueue; failures are logged and leave a meeting with the microphone.
class SystemAudioCapture
{
public:
    struct Options
    {
        platform::AudioInputBackend* backend = nullptr; // the sound server when none
        platform::Clock* clock = nullptr;               // the system clock when none
    };

    // The rate asked of the monitor when the server does not say its own.
    static constexpr int fallbackInputRate = 48000;

    static SystemAudioCapture& shared();
    explicit SystemAudioCapture(Options options);
    ~SystemAudioCapture();
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    void start();
    void stop();

    PCMRingBuffer& audioBuffer() { return *m_audioBuffer; }
    std::weak_ptr<PCMRingBuffer> audioBufferReference() const { return m_audioBuffer; }

    // Waits for the calls made so far, then reports the flags (tests and diagnostics).
    bool isRunning() const;
    bool isCapturing() const;
    // The converter's input rate, 0 while there is none.
    int converterInputRate() const;

private:
    void startOnQueue();
    void didOutput(const std::int16_t* samples, qsizetype count, quint64 generation);
    void streamFailed(const QString& message, quint64 generation);

    platform::AudioInputBackend& m_backend;
    platform::Clock& m_clock;
    std::shared_ptr<PCMRingBuffer> m_audioBuffer;

    // Queue-only state.
    bool m_running = false;
    std::unique_ptr<platform::AudioInputBackend::Stream> m_stream;
    // Made for the first stream, kept across a stream that dies, dropped by stop(); remade when a
    // new stream runs at another rate.
    std::unique_ptr<platform::AudioResampler> m_converter;
    std::vector<std::int16_t> m_converted;
    quint64 m_generation = 0;
    qint64 m_bufferCountSinceLastLog = 0;
    std::optional<std::chrono::milliseconds> m_lastBufferLogAt; // none: never logged

    // Declared last so it is destroyed first.
    mutable platform::SerialQueue m_queue;
};
