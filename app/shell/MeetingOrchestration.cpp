#include "MeetingOrchestration.h"

#include "MeetingResourcePlanner.h"
#include "core/Logger.h"
#include "core/SystemMemory.h"

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
    return logger;
}

void call(const std::function<void()>& fn)
{
    if (fn)
        fn();
}

} // namespace

MeetingOrchestration::MeetingOrchestration(Services services) : m_services(std::move(services))
{
    if (!m_services.newSessionID)
        m_services.newSessionID = [] { return QUuid::createUuid(); };
}

void MeetingOrchestration::applyTranscriptionForPhase(MeetingPhase phase)
{
    const bool transcribing = m_services.transcriptionEnabled && m_services.transcriptionEnabled();
    if (transcribing && (phase == MeetingPhase::background || phase == MeetingPhase::foreground)) {
        // A running microphone ignores the start; the live session begins afresh on the same buffer.
        call(m_services.startMicrophone);
        call(m_services.startLiveSession);
        if (m_services.systemAudioCaptureEnabled && m_services.systemAudioCaptureEnabled())
            call(m_services.startSystemAudio);
        return;
    }
    // The recordings stay for the re-transcription after the meeting.
    call(m_services.stopMicrophone);
    call(m_services.stopSystemAudio);
    if (phase == MeetingPhase::postMeeting)
        call(m_services.drainLiveSession);
    else
        call(m_services.stopLiveSession);
}

void MeetingOrchestration::applyMetricsBoundaryForPhase(MeetingPhase phase)
{
    const MeetingPhase previous = m_lastMetricsBoundaryPhase;
    m_lastMetricsBoundaryPhase = phase;

    if (phase == MeetingPhase::preMeeting &&
        (previous == MeetingPhase::idle || previous == MeetingPhase::postMeeting))
        runResourcePlanner(false); // a warning reaches the briefing; the buffer keeps its size

    const std::optional<CalendarEvent> meeting =
        m_services.lastActiveMeeting ? m_services.lastActiveMeeting() : std::nullopt;
    if (phase == MeetingPhase::idle && !meeting &&
        (m_lastAttributedMeetingID || m_lastAttributedAdHocSessionID)) {
        log().notice(QStringLiteral("metrics boundary — clearing meeting attribution (truly idle)"));
        m_lastAttributedMeetingID.reset();
        m_lastAttributedAdHocSessionID.reset();
    }

    // background → foreground is the same meeting going on.
    if (phase != MeetingPhase::foreground ||
        !(previous == MeetingPhase::idle || previous == MeetingPhase::preMeeting ||
          previous == MeetingPhase::postMeeting))
        return;

    std::optional<QString> eventID;
    if (meeting) {
        eventID = meeting->id;
        if (m_lastAttributedMeetingID == eventID) {
            log().notice(
                QStringLiteral("metrics boundary — CONTINUATION of %1; skipping buffer/transcript reset")
                    .arg(QStringLiteral("meeting ") + *eventID));
            return;
        }
        log().notice(
            QStringLiteral("metrics boundary — NEW MEETING %1; resetting buffer + transcript + analyzers")
                .arg(*eventID));
    } else {
        if (m_lastAttributedAdHocSessionID) {
            log().notice(
                QStringLiteral("metrics boundary — CONTINUATION of %1; skipping buffer/transcript reset")
                    .arg(QStringLiteral("ad-hoc session ") +
                         m_lastAttributedAdHocSessionID->toString(QUuid::WithoutBraces)));
            return;
        }
        m_lastAttributedAdHocSessionID = m_services.newSessionID();
        log().notice(
            QStringLiteral("metrics boundary — NEW AD-HOC SESSION %1; resetting buffer + transcript + "
                           "analyzers")
                .arg(m_lastAttributedAdHocSessionID->toString(QUuid::WithoutBraces)));
    }

    call(m_services.markSpeechMetricsStart);
    if (m_services.markSentimentStart)
        m_services.markSentimentStart(m_services.calendarMeeting ? m_services.calendarMeeting()
                                                                 : std::nullopt);
    call(m_services.markQuestionsStart);
    call(m_services.markActionItemsStart);
    runResourcePlanner(true);
    call(m_services.emptyAudioBuffers);
    call(m_services.clearTranscript);
    m_lastAttributedMeetingID = eventID;
}

void MeetingOrchestration::runResourcePlanner(bool applyToBuffer)
{
    const double scheduled = m_services.scheduledDuration ? m_services.scheduledDuration() : 0.0;
    const quint64 available = m_services.availableBytes ? m_services.availableBytes() : 0;
    const MeetingResourcePlan plan = MeetingResourcePlanner::plan(scheduled, available);
    if (applyToBuffer && m_services.setMicrophoneBufferSeconds)
        m_services.setMicrophoneBufferSeconds(plan.bufferSeconds);
    if (m_services.setLocalContextLength)
        m_services.setLocalContextLength(quint32(plan.contextLength));
    const auto count = [this](const QString& counter) {
        if (m_services.countUsage)
            m_services.countUsage(counter);
    };
    count(QStringLiteral("meeting_resource_planner_calls"));
    const qint64 scheduledMinutes = qint64(scheduled / 60.0);
    const qint64 allocatedMinutes = plan.bufferSeconds / 60;
    const QString applied = applyToBuffer ? QStringLiteral("true") : QStringLiteral("false");
    if (plan.warningMessage) {
        count(QStringLiteral("meeting_resource_planner_warnings"));
        if (m_services.postResourceWarning)
            m_services.postResourceWarning(*plan.warningMessage);
        log().notice(
            QStringLiteral("MeetingResourcePlanner warning — scheduled=%1m allocated=%2m availableMB=%3 "
                           "applyToBuffer=%4")
                .arg(scheduledMinutes)
                .arg(allocatedMinutes)
                .arg(available / 1000000)
                .arg(applied));
    } else {
        log().notice(QStringLiteral(
                         "MeetingResourcePlanner — scheduled=%1m allocated=%2m fits cleanly applyToBuffer=%3")
                         .arg(scheduledMinutes)
                         .arg(allocatedMinutes)
                         .arg(applied));
    }
}

std::optional<MeetingOrchestration::MeetingContext> MeetingOrchestration::currentActiveMeetingContext() const
{
    const std::optional<CalendarEvent> meeting =
        m_services.lastActiveMeeting ? m_services.lastActiveMeeting() : std::nullopt;
    if (!meeting)
        return std::nullopt;
    const QString title = meeting->title.trimmed();
    return MeetingContext{meeting->id, title.isEmpty() ? QStringLiteral("Meeting") : title};
}

namespace {

// Free plus inactive memory; 0 (no information) when either figure is missing.
quint64 availableBytesOf(const platform::memory::Statistics& memory)
{
    return memory.free && memory.inactive ? *memory.free + *memory.inactive : 0;
}

} // namespace

quint64 MeetingOrchestration::availableBytesFromMeminfo(const QByteArray& meminfo)
{
    return availableBytesOf(platform::memory::parse(meminfo));
}

quint64 MeetingOrchestration::availableBytes()
{
    return availableBytesOf(platform::memory::current());
}
