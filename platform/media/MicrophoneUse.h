#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <vector>

namespace platform {

// Whether some other program records from a microphone, asked of the sound server (PulseAudio, or
// PipeWire's pulse server). One probe per thread; it keeps its connection between calls.
class MicrophoneUseProbe
{
public:
    MicrophoneUseProbe();
    ~MicrophoneUseProbe();
    MicrophoneUseProbe(const MicrophoneUseProbe&) = delete;
    MicrophoneUseProbe& operator=(const MicrophoneUseProbe&) = delete;

    // True while a client other than this process has an uncorked capture stream on a source that
    // is not an output's monitor (nor a filter over one). False when the server cannot be asked
    // within timeout: a failed probe reads as "not recording".
    bool anyInputRecording(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));
    // Whether the last call reached the sound server.
    bool lastCallReachedServer() const { return m_reached; }

private:
    struct Connection;
    bool ensureConnected(std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<Connection> m_connection;
    bool m_reached = false;
};

} // namespace platform
