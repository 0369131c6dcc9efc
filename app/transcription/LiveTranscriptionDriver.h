#pragma once

#include "MLSupervisor.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class FeatureCounterStore;
class PCMRingBuffer;
class TranscriptStore;
struct MLTranscribeStreamResponse;

// Every 5 s, the newest 10 s of the microphone buffer go to the local speech process; the reply
// is committed to the transcript so that half-overlapping windows add up without repeats. All
// work happens on the driver's queue; start, drainFinal and stop only enqueue. Its end cuts off
// the request under way: nothing waits for the speech process's answer.
// Posted (no payload) when the reason live transcription cannot run changes.
inline const QString kestrelonLiveTranscriptionProblemChanged =
    QStringLiteral("kestrelonLiveTranscriptionProblemChanged");

class LiveTranscriptionDriver
{
public:
    // Why the running session transcribes nothing, for the user: known from the session's start,
    // none once a window is transcribed and at every session's end.
    enum class Problem { none, noSpeechModel, noSpeechProcess, speechModelStopped };

    struct Options
    {
        MLSupervisor* supervisor = nullptr;      // MLSupervisor::whisper() when none
        TranscriptStore* store = nullptr;        // TranscriptStore::shared() when none
        FeatureCounterStore* counters = nullptr; // FeatureCounterStore::shared() when none
        platform::Clock* clock = nullptr;        // the system clock when none
        std::optional<QString> windowDirectory;  // the private temporary folder when none
        double requestTimeout = 30.0;            // seconds for one window's request
        // Seconds a newly started speech process may take to check and load the model before its
        // first window (the warm-up's time-out).
        double warmTimeout = 60.0;
        // Answers the model check in place of the speech process's "model_status" (a test model
        // outside the process's catalogue); an empty path reports the model missing.
        std::function<QString()> modelPath;
    };

    static constexpr double windowSize = 10.0;
    static constexpr double windowStep = 5.0;
    static constexpr double minBufferSeconds = 3.0;
    static inline const QString initialPrompt = QStringLiteral(
        "Meeting transcript. Common terms include action items, agenda, follow-up, stakeholder, blocker, "
        "deliverable.");

    static LiveTranscriptionDriver& shared();
    explicit LiveTranscriptionDriver(Options options);
    ~LiveTranscriptionDriver();
    LiveTranscriptionDriver(const LiveTranscriptionDriver&) = delete;
    LiveTranscriptionDriver& operator=(const LiveTranscriptionDriver&) = delete;

    // The driver does not keep the buffer alive.
    void start(std::weak_ptr<PCMRingBuffer> audioSource);
    void drainFinal();
    // stopped, when given, runs on the driver's queue once no window can commit any more.
    void stop(std::function<void()> stopped = {});

    QString windowAudioPath() const { return m_windowAudioPath; }
    // Any thread.
    Problem problem() const { return m_problem.load(); }
    // Waits until the calls made so far have run (tests).
    void waitUntilIdle() const;

private:
    void startLocked(std::weak_ptr<PCMRingBuffer> audioSource);
    void stopLocked();
    void tick();
    void runOneWindow(const std::shared_ptr<PCMRingBuffer>& source, bool final);
    // Resolves the session's model once (false while it is unavailable, with the problem set).
    bool ensureModelPath();
    QString resolveModelPath();
    // Whether the model is stopped after crashing the process (the problem set, nothing started).
    bool modelStopped(const QString& modelPath);
    // Has a speech process that has not served this driver yet load the model first, so the
    // window's own time-out is not spent on it. False when that failed (logged).
    bool warmNewProcess();
    void dispatchWindow(const MLTranscribeStreamResponse& response, bool final, double windowSeconds);
    void setProblem(Problem problem);

    MLSupervisor& m_supervisor;
    TranscriptStore& m_store;
    FeatureCounterStore& m_counters;
    platform::Clock& m_clock;
    QString m_windowDirectory;
    QString m_windowAudioPath;
    double m_requestTimeout;
    double m_warmTimeout;
    std::function<QString()> m_modelPath;

    // Queue-only state.
    platform::TimerHandle m_timer;
    std::weak_ptr<PCMRingBuffer> m_audioSource;
    std::optional<QString> m_sessionID;
    bool m_modelPathResolved = false;
    QString m_resolvedModelPath;
    bool m_firstWindowSent = false;
    bool m_loggedFatalForSession = false;
    qint64 m_warmedProcess = 0; // the speech process that last loaded the model for us
    // Where the audio of the last committed regular window ended, in bytes ever appended to the
    // recording: the final window commits only what came after it, and a recording that has not
    // grown since (a capture that died) is not sent again, so its words are not committed twice.
    std::optional<qint64> m_lastCommittedWindowEnd;
    std::optional<qint64> m_windowCutAt; // the running window's cut
    std::atomic<Problem> m_problem{Problem::none};
    MLCancellation m_cancel; // every request's, cancelled at the driver's end

    // Declared last so it is destroyed first.
    mutable platform::SerialQueue m_queue;
};
