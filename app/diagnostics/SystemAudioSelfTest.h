#pragma once

#include "core/Clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class SystemAudioCapture;

namespace platform {
class AudioInputBackend;
}

// The verdict of a finished test, shown as one modal alert.
struct SystemAudioTestAlert
{
    bool warning = false; // else informational
    QString message;
    QString informativeText;
};

// One 5 s recording of what the machine plays. It records through a capture of its own (the same
// pipeline and source as the meeting's), so a meeting's system-audio capture that runs meanwhile
// keeps its stream and its recorded audio, and a meeting that starts during the test is not
// stopped by it. Main thread only.
class SystemAudioSelfTest : public QObject
{
    Q_OBJECT
public:
    struct Environment
    {
        platform::Clock* clock = nullptr;                              // the system clock when none
        platform::AudioInputBackend* backend = nullptr;                // the sound server when none
        std::function<void(const SystemAudioTestAlert&)> presentAlert; // a modal message box when none
        std::function<QString()> desktopDirectory;                     // the user's Desktop when none
    };

    static constexpr double duration = 5.0;
    static inline const QString lastTestBytesKey = QStringLiteral("kestrelonSystemAudioLastTestBytes");
    static inline const QString lastTestAtKey = QStringLiteral("kestrelonSystemAudioLastTestAt");
    static inline const QString wavFileName = QStringLiteral("kestrelon-audio-test.wav");

    // Tests replace what every later test uses; an empty environment restores the defaults.
    static void setEnvironment(Environment environment);
    static const Environment& environment();

    // Starts a test and keeps it until it has finished and its alert was closed.
    static SystemAudioSelfTest* start();
    // Tests in flight, oldest first.
    static int pendingCount();
    static SystemAudioSelfTest* pendingTest(int index);

    ~SystemAudioSelfTest() override;
    // What its own capture has recorded so far.
    qint64 recordedBytes() const;
    QByteArray recordedAudio() const;

signals:
    void finished(qint64 bytes, double rms, const QString& wavPath);

private:
    explicit SystemAudioSelfTest(bool earlierSwitchState);
    void finish();

    bool m_earlierSwitchState;
    std::unique_ptr<SystemAudioCapture> m_capture;
    platform::TimerHandle m_timer;
};

// The self-test's operations, beside the diagnostic checks that offer it as a fix action.
namespace DiagnosticChecks {

// Starts the 5 s test and returns true at once; the verdict follows in an alert.
bool runSystemAudioCaptureTest();
// The RMS of 16-bit little-endian samples, 0 to 32768; a trailing odd byte is ignored.
double computeRMS(const QByteArray& pcm);
// Writes "kestrelon-audio-test.wav" (16-bit mono PCM) to the Desktop; none when nothing was written.
std::optional<QString> writeWAV(const QByteArray& pcm, int sampleRate);
// The 44-byte header and the samples, as writeWAV stores them.
QByteArray wavFileData(const QByteArray& pcm, int sampleRate);
// The alert for a test that recorded `bytes` bytes over `duration` seconds.
SystemAudioTestAlert systemAudioTestAlert(qint64 bytes, double rms, double duration,
                                          const std::optional<QString>& wavPath);

} // namespace DiagnosticChecks
