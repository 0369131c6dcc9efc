#pragma once

#include "CalendarEvent.h"
#include "MeetingPhase.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

// What the meeting phase decides for the live transcription, the live analyzers and the meeting
// audio: capture while a meeting runs, one reset of analyzers, buffers and transcript per new
// meeting (a return to the same meeting continues it), and how much audio to keep. Main thread.
class MeetingOrchestration
{
public:
    // The services the decisions act on; the application delegate fills them with the real ones.
    struct Services
    {
        std::function<bool()> transcriptionEnabled;
        std::function<bool()> systemAudioCaptureEnabled;
        std::function<void()> startMicrophone;
        std::function<void()> stopMicrophone;
        std::function<void()> startLiveSession;
        std::function<void()> drainLiveSession;
        std::function<void()> stopLiveSession;
        std::function<void()> startSystemAudio;
        std::function<void()> stopSystemAudio;
        // The meeting-state monitor's attributed calendar event.
        std::function<std::optional<CalendarEvent>()> lastActiveMeeting;
        // The calendar monitor's running meeting, else its next one; none without a monitor.
        std::function<std::optional<CalendarEvent>()> calendarMeeting;
        // Seconds of the calendar monitor's running (else next) meeting; 0 without a monitor.
        std::function<double()> scheduledDuration;
        // Free memory in bytes; 0 when unknown.
        std::function<quint64()> availableBytes;
        std::function<void()> markSpeechMetricsStart;
        std::function<void(const std::optional<CalendarEvent>&)> markSentimentStart;
        std::function<void()> markQuestionsStart;
        std::function<void()> markActionItemsStart;
        std::function<void(int seconds)> setMicrophoneBufferSeconds;
        // Empties the microphone and the system-audio recordings; their limits stay.
        std::function<void()> emptyAudioBuffers;
        std::function<void()> clearTranscript;
        std::function<void(quint32 contextLength)> setLocalContextLength;
        std::function<void(const QString& counter)> countUsage;
        std::function<void(const QString& message)> postResourceWarning;
        std::function<QUuid()> newSessionID; // QUuid::createUuid when none
    };

    explicit MeetingOrchestration(Services services);

    void applyTranscriptionForPhase(MeetingPhase phase);
    void applyMetricsBoundaryForPhase(MeetingPhase phase);
    void runResourcePlanner(bool applyToBuffer);

    struct MeetingContext
    {
        QString id;
        QString title;
        bool operator==(const MeetingContext&) const = default;
    };
    std::optional<MeetingContext> currentActiveMeetingContext() const;

    MeetingPhase lastMetricsBoundaryPhase() const { return m_lastMetricsBoundaryPhase; }
    std::optional<QString> lastAttributedMeetingID() const { return m_lastAttributedMeetingID; }
    std::optional<QUuid> lastAttributedAdHocSessionID() const { return m_lastAttributedAdHocSessionID; }

    // MemFree plus Inactive of a /proc/meminfo text, in bytes; 0 when either is missing.
    static quint64 availableBytesFromMeminfo(const QByteArray& meminfo);
    // The same for this machine.
    static quint64 availableBytes();

private:
    Services m_services;
    MeetingPhase m_lastMetricsBoundaryPhase = MeetingPhase::idle;
    std::optional<QString> m_lastAttributedMeetingID;
    std::optional<QUuid> m_lastAttributedAdHocSessionID;
};
