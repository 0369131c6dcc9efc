// The meeting phase's reactions: the fan-out of each phase change, and the transcription,
// metrics-boundary and resource decisions of MeetingOrchestration over the real services.
#include "ActionItemsServices.h"
#include "AppDelegate.h"
#include "CalendarMonitor.h"
#include "FeatureCounterStore.h"
#include "HUDController.h"
#include "LiveTranscriptionDriver.h"
#include "LocalModelProtocol.h"
#include "LocalModelWarmUp.h"
#include "MeetingOrchestration.h"
#include "MeetingPreference.h"
#include "MeetingResourcePlanner.h"
#include "MeetingStateMonitor.h"
#include "QuestionDetector.h"
#include "SentimentAnalyzer.h"
#include "SpeechMetricsService.h"
#include "SystemAudioCapture.h"
#include "TranscriptStore.h"
#include "TranscriptionService.h"
#include "WhisperRefinement.h"
#include "core/NotificationCenter.h"

#include <QPointer>

namespace {

// Maps the meeting phase onto the warm-up's own enum, one to one. There is no default label, so a
// compiler that checks switches can point out a phase added later; until it is mapped, such a
// phase counts as idle.
LocalModelWarmUp::Phase warmUpPhase(MeetingPhase phase)
{
    switch (phase) {
    case MeetingPhase::idle:
        break;
    case MeetingPhase::preMeeting:
        return LocalModelWarmUp::Phase::preMeeting;
    case MeetingPhase::background:
        return LocalModelWarmUp::Phase::background;
    case MeetingPhase::foreground:
        return LocalModelWarmUp::Phase::foreground;
    case MeetingPhase::postMeeting:
        return LocalModelWarmUp::Phase::postMeeting;
    }
    return LocalModelWarmUp::Phase::idle;
}

} // namespace

std::unique_ptr<MeetingOrchestration> AppDelegate::makeMeetingOrchestration()
{
    // The closures capture the bare this pointer, so the delegate has to outlive the
    // orchestration. They read the members when called, not now, so a service such as
    // m_transcriptionService need only exist by the first call that uses it.
    MeetingOrchestration::Services services;
    services.transcriptionEnabled = [] { return MeetingPreference::transcriptionEnabled(); };
    services.systemAudioCaptureEnabled = [] { return MeetingPreference::systemAudioCaptureEnabled(); };
    services.startMicrophone = [this] { m_transcriptionService->start(); };
    services.stopMicrophone = [this] { m_transcriptionService->stop(); };
    // The live session is handed the microphone service's buffer at each start, so it works on the
    // same audio that emptyAudioBuffers and setMicrophoneBufferSeconds act on.
    services.startLiveSession = [this] {
        LiveTranscriptionDriver::shared().start(m_transcriptionService->audioBufferReference());
    };
    services.drainLiveSession = [] { LiveTranscriptionDriver::shared().drainFinal(); };
    services.stopLiveSession = [] { LiveTranscriptionDriver::shared().stop(); };
    services.startSystemAudio = [] { SystemAudioCapture::shared().start(); };
    services.stopSystemAudio = [] { SystemAudioCapture::shared().stop(); };
    // Goes through attributedMeeting() rather than straight to the monitor, so that during a phase
    // change the orchestration sees the meeting which came with that change.
    services.lastActiveMeeting = [this] { return attributedMeeting(); };
    // A meeting in progress wins over the next one; the result is empty with no calendar monitor
    // or when the snapshot holds neither.
    services.calendarMeeting = [this]() -> std::optional<CalendarEvent> {
        if (!m_calendarMonitor)
            return std::nullopt;
        const CalendarMonitor::Snapshot snapshot = m_calendarMonitor->snapshot();
        return snapshot.inProgress ? snapshot.inProgress : snapshot.nextFuture;
    };
    // Zero stands for an unknown duration when there is no calendar monitor.
    services.scheduledDuration = [this] {
        return m_calendarMonitor ? m_calendarMonitor->snapshotUpcomingDurationSeconds() : 0.0;
    };
    services.availableBytes = [] { return MeetingOrchestration::availableBytes(); };
    services.markSpeechMetricsStart = [this] { m_speechMetricsAnalyzer->markMeetingStart(); };
    services.markSentimentStart = [this](const std::optional<CalendarEvent>& event) {
        m_sentimentAnalyzer->markMeetingStart(event);
    };
    services.markQuestionsStart = [this] { m_questionDetector->markMeetingStart(); };
    services.markActionItemsStart = [this] { m_actionItems->extractor().markMeetingStart(); };
    services.setMicrophoneBufferSeconds = [this](int seconds) {
        m_transcriptionService->audioBuffer().setMaxSeconds(seconds);
    };
    // Microphone and system audio are kept in separate buffers, so both are reset; resetting one
    // would leave half of the conversation behind.
    services.emptyAudioBuffers = [this] {
        m_transcriptionService->audioBuffer().reset();
        SystemAudioCapture::shared().audioBuffer().reset();
    };
    services.clearTranscript = [] { TranscriptStore::shared().clear(); };
    services.setLocalContextLength = [](quint32 length) { LocalAIContextStore::shared().setCurrent(length); };
    services.countUsage = [](const QString& counter) { FeatureCounterStore::shared().incrementRaw(counter); };
    services.postResourceWarning = [](const QString& message) {
        platform::NotificationCenter::defaultCenter().post(kestrelonMeetingResourceWarning,
                                                           {{QStringLiteral("message"), message}});
    };
    return std::make_unique<MeetingOrchestration>(std::move(services));
}

std::unique_ptr<LocalModelWarmUp> AppDelegate::makeLocalModelWarmUp()
{
    LocalModelWarmUp::Services services;
    services.currentPhase = [this] { return warmUpPhase(m_meetingMonitor->phase()); };
    // The running meeting, else the next one: a wake shortly before a meeting warms the models.
    services.relevantMeetingStart = [this]() -> std::optional<QDateTime> {
        if (!m_calendarMonitor)
            return std::nullopt;
        // Both tests read this one snapshot, so the running and the next meeting belong to the
        // same moment.
        const CalendarMonitor::Snapshot snapshot = m_calendarMonitor->snapshot();
        if (snapshot.inProgress)
            return snapshot.inProgress->startsAt;
        if (snapshot.nextFuture)
            return snapshot.nextFuture->startsAt;
        return std::nullopt;
    };
    services.clock = m_configuration.clock;
    return std::make_unique<LocalModelWarmUp>(std::move(services));
}

// The meeting handed in with the phase change being handled takes precedence; outside such a
// change the monitor's last active meeting answers.
std::optional<CalendarEvent> AppDelegate::attributedMeeting() const
{
    return m_phaseChangeMeeting ? *m_phaseChangeMeeting : m_meetingMonitor->lastActiveMeeting();
}

void AppDelegate::handleMeetingPhaseChange(MeetingPhase phase, const std::optional<CalendarEvent>& meeting)
{
    // The meeting is held only for the synchronous fan-out below. Work a step queues for later
    // runs after the reset and gets the monitor's answer from attributedMeeting(). Without the
    // reset, this meeting would go on answering for later, unrelated requests.
    m_phaseChangeMeeting = meeting;
    handleMeetingPhaseChange(phase);
    m_phaseChangeMeeting.reset();
}

// Also callable without a meeting; with none stored, attributedMeeting() then falls back to the
// monitor.
void AppDelegate::handleMeetingPhaseChange(MeetingPhase phase)
{
    // Each step completes (or queues its own work) before the next one.
    m_hud->setMeetingPhase(phase);
    applyBriefingForPhase(phase);
    applyWrapUpForPhase(phase);
    applyTranscriptionForPhase(phase);
    applyMetricsBoundaryForPhase(phase);
    m_localModelWarmUp->applyWhisperWarmForPhase(warmUpPhase(phase));
}

// Reached from the phase fan-out and from applyTranscriptionSwitch(), which passes the phase
// already in force to start capture in the middle of a meeting.
void AppDelegate::applyTranscriptionForPhase(MeetingPhase phase)
{
    m_orchestration->applyTranscriptionForPhase(phase);
}

// Brings capture in line with the stored preference. It takes no argument and reads the preference
// itself, so the new value must be stored before the call.
void AppDelegate::applyTranscriptionSwitch()
{
    const bool on = MeetingPreference::transcriptionEnabled();
    const MeetingPhase phase = m_orchestration->lastMetricsBoundaryPhase();
    if (on) {
        // During a meeting capture starts now; outside one the next meeting starts it.
        if (phase == MeetingPhase::background || phase == MeetingPhase::foreground)
            applyTranscriptionForPhase(phase);
    } else {
        // Both captures stop before their buffers are reset below; a capture still running could
        // put new audio into a buffer just emptied.
        m_transcriptionService->stop();
        SystemAudioCapture::shared().stop();
        // Off means the meeting's audio goes too, and a re-transcription of it brings nothing back.
        m_transcriptionService->audioBuffer().reset();
        SystemAudioCapture::shared().audioBuffer().reset();
        m_whisperRefinement->cancelAll();
        // A window already sent may still commit words: once the live session has stopped, the
        // transcript is emptied again.
        QPointer<AppDelegate> self(this);
        // The preference is read again on the main queue because the user may have switched
        // transcription back on in the meantime, and the new transcript must then survive.
        LiveTranscriptionDriver::shared().stop([self] {
            platform::MainQueue::async([self] {
                if (self && !MeetingPreference::transcriptionEnabled())
                    TranscriptStore::shared().clear();
            });
        });
    }
    // Runs for on and off alike, once capture has been started or told to stop.
    applyTranscriptionSwitchToAnalyzers();
    // Empties what is there now, without waiting for the live session to end; the queued clear
    // above catches words committed after this one.
    if (!on)
        TranscriptStore::shared().clear();
}

void AppDelegate::restartCaptureOnNewInputDevice()
{
    // Only a running capture moves to the new device; a stopped one opens it at the next meeting.
    const MeetingPhase phase = m_orchestration->lastMetricsBoundaryPhase();
    if (!MeetingPreference::transcriptionEnabled() ||
        (phase != MeetingPhase::background && phase != MeetingPhase::foreground))
        return;
    // Only the microphone is restarted, by a stop and a start of its service. System audio and the
    // live session are not touched here, and no buffer or transcript is emptied, so what the
    // meeting has gathered so far is not discarded by this method.
    m_transcriptionService->stop();
    m_transcriptionService->start();
}

void AppDelegate::applyMetricsBoundaryForPhase(MeetingPhase phase)
{
    m_orchestration->applyMetricsBoundaryForPhase(phase);
}

// The flag is handed on unchanged; the planning, with inputs such as the scheduled duration and
// the available memory, happens in the orchestration through the services wired above.
void AppDelegate::runResourcePlanner(bool applyToBuffer)
{
    m_orchestration->runResourcePlanner(applyToBuffer);
}
