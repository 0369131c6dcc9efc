#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// A recording source of the sound server (PulseAudio, or PipeWire's pulse server).
struct AudioInputDevice
{
    QString uniqueID;      // the source name; what a saved choice keeps
    QString localizedName; // the source description shown to the user
    QString modelID;       // the card's product name when known, else the driver
    int sampleRate = 0;    // the source's own rate; 0 when unknown
    bool operator==(const AudioInputDevice&) const = default;
};

// What a capture needs of the sound server; tests substitute their own.
class AudioInputBackend
{
public:
    // Receives whole mono signed 16-bit samples at the stream's rate, on the stream's own thread.
    using SampleHandler = std::function<void(const std::int16_t* samples, qsizetype count)>;
    // Called at most once, on the stream's thread, when an open stream dies (its source removed,
    // the sound server gone); no samples follow.
    using FailureHandler = std::function<void(const QString& message)>;

    struct StreamOptions
    {
        int sampleRate = 16000;
        FailureHandler onFailure;
    };

    class Stream
    {
    public:
        virtual ~Stream() = default; // stops delivery; no handler call starts afterwards
    };

    virtual ~AudioInputBackend() = default;
    // Microphones only: outputs' monitors (and filters over them) are left out.
    virtual std::vector<AudioInputDevice> inputDevices() = 0;
    virtual std::optional<AudioInputDevice> defaultInputDevice() = 0;
    // The monitor of the default output: what the machine plays.
    virtual std::optional<AudioInputDevice> defaultOutputMonitor() = 0;
    // Opens a mono s16 record stream from the device at options.sampleRate, or returns none with
    // *error set.
    virtual std::unique_ptr<Stream> open(const AudioInputDevice& device, SampleHandler handler,
                                         const StreamOptions& options, QString* error) = 0;

    static AudioInputBackend& system();
};

// The sound server's backend. Device queries give up after timeout and then read as empty.
class PulseAudioInputBackend final : public AudioInputBackend
{
public:
    explicit PulseAudioInputBackend(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
    std::vector<AudioInputDevice> inputDevices() override;
    std::optional<AudioInputDevice> defaultInputDevice() override;
    std::optional<AudioInputDevice> defaultOutputMonitor() override;
    std::unique_ptr<Stream> open(const AudioInputDevice& device, SampleHandler handler,
                                 const StreamOptions& options, QString* error) override;

private:
    std::chrono::milliseconds m_timeout;
};

} // namespace platform
