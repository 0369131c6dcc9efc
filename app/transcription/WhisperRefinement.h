#pragma once

#include "CalendarEvent.h"
#include "core/Clock.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class FeatureCounterStore;
class MLSupervisor;
class PCMRingBuffer;
class RecapAvailabilityStore;
class TranscriptStore;
struct MLTranscribeResponse;

namespace platform {
class UserDefaults;
}

// What the re-transcription tells the wrap-up window; its controller implements it and ignores
// the call unless the wrap-up of that meeting is open.
class WrapUpTranscriptStatus
{
public:
    virtual ~WrapUpTranscriptStatus() = default;
    // Main thread.
    virtual void markTranscriptUnavailable(const QString& eventID, const QString& reason) = 0;
};

// After a meeting, the whole microphone recording (mixed with the system audio when that is
// recorded) goes once more through the local speech process in one request, and the refined text
// replaces the live transcript. The application delegate owns one and forwards its calls.
// Main thread, except the background job.
class WhisperRefinement
{
public:
    struct Options
    {
        MLSupervisor* supervisor = nullptr;         // MLSupervisor::whisper() when none
        TranscriptStore* store = nullptr;           // TranscriptStore::shared() when none
        RecapAvailabilityStore* recaps = nullptr;   // RecapAvailabilityStore::shared() when none
        FeatureCounterStore* counters = nullptr;    // FeatureCounterStore::shared() when none
        platform::UserDefaults* defaults = nullptr; // the standard defaults when none
        platform::Clock* clock = nullptr;           // the system clock when none
        // The user's caches folder; $XDG_CACHE_HOME (else ~/.cache) when none.
        std::optional<QString> cachesDirectory;
        // The two recordings; the refinement holds them only while a run needs them.
        std::function<std::shared_ptr<PCMRingBuffer>()> microphone;
        std::function<std::shared_ptr<PCMRingBuffer>()> systemAudio; // SystemAudioCapture's when none
    };

    static inline const QString systemAudioKey = QStringLiteral("kestrelonSystemAudioCaptureEnabled");
    static inline const QString initialPrompt = QStringLiteral(
        "Recording of a business or engineering meeting. Common terms: action items, agenda, follow-up, "
        "deliverable, stakeholder, blocker, milestone, deadline, sprint, retrospective, standup, roadmap, "
        "OKRs, KPIs.");
    static inline const QString modelUnavailableReason =
        QStringLiteral("Couldn't load the transcription model. Check Settings → Privacy → Transcription.");
    static inline const QString inferenceFailedReason =
        QStringLiteral("Couldn't transcribe the meeting audio. Try a different model in Settings → Privacy → "
                       "Transcription.");
    static inline const QString recordingFailedReason =
        QStringLiteral("Couldn't save the meeting audio for transcription.");
    // How many meetings' outcomes are kept for wrap-ups opened later.
    static constexpr int keptOutcomes = 16;
    static constexpr double transcribeTimeout = 1800.0;

    explicit WhisperRefinement(Options options);
    ~WhisperRefinement();
    WhisperRefinement(const WhisperRefinement&) = delete;
    WhisperRefinement& operator=(const WhisperRefinement&) = delete;

    // The wrap-up window's controller; none until that window exists.
    void setWrapUpController(WrapUpTranscriptStatus* controller) { m_wrapUp = controller; }

    void kickOffWhisperRefinement(const CalendarEvent& event);
    const std::optional<QString>& whisperRefinementInFlightEventID() const { return m_inFlightEventID; }
    // Why the last run for this meeting gave no transcript; none while one runs, after a
    // success, or when no run ended for it. Main thread.
    std::optional<QString> unavailableReason(const QString& eventID) const;
    // Transcription was switched off: every run in flight ends without a word reaching the
    // transcript or the wrap-up, and the recordings written for them are deleted. Main thread.
    void cancelAll();

    // Blocking, off the main thread: the chosen speech model's file, downloaded first when missing.
    // Throws MLSupervisorError or MLDecodingError.
    QString ensureWhisperModelAvailable();
    static int audioDurationSeconds(const QString& path);
    void replaceTranscriptStoreWithWhisper(const MLTranscribeResponse& response);

    QString audioDirectory() const;
    // The file name of one run's recording: the event's id as one safe name component.
    static QString recordingFileName(const QString& eventID, const QString& uuid);

private:
    struct Job;
    static void runJob(const std::shared_ptr<Job>& job);
    static QString ensureModel(MLSupervisor& supervisor);
    // Every ending: on the main queue, the reason (if any) to the wrap-up window, then the mark
    // cleared (only when it still names this run's event) and the change posted.
    static void finish(const std::shared_ptr<Job>& job, const std::optional<QString>& reason);
    void setOutcome(const QString& eventID, const std::optional<QString>& reason);
    void removeRecordings() const;

    MLSupervisor& m_supervisor;
    TranscriptStore& m_store;
    RecapAvailabilityStore& m_recaps;
    FeatureCounterStore& m_counters;
    platform::UserDefaults& m_defaults;
    platform::Clock& m_clock;
    std::optional<QString> m_cachesDirectory;
    std::function<std::shared_ptr<PCMRingBuffer>()> m_microphone;
    std::function<std::shared_ptr<PCMRingBuffer>()> m_systemAudio;
    WrapUpTranscriptStatus* m_wrapUp = nullptr;
    std::optional<QString> m_inFlightEventID;
    // Per meeting, the reason its last run gave no transcript; oldest first.
    std::vector<std::pair<QString, QString>> m_outcomes;
    // Bumped by cancelAll: a run started before it is cancelled.
    std::shared_ptr<std::atomic<quint64>> m_epoch;
    // Background jobs and queued endings hold this weakly and stop once the refinement is gone.
    std::shared_ptr<WhisperRefinement*> m_alive;
};
