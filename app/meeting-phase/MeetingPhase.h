#pragma once

#include <QString>
#include <array>
#include <optional>

// The meeting phase the rest of the application follows; its raw value is the case name.
enum class MeetingPhase { idle, preMeeting, background, foreground, postMeeting };

QString rawValue(MeetingPhase phase);
// Exactly the five raw values, case-sensitive.
std::optional<MeetingPhase> meetingPhaseFromRawValue(const QString& raw);

// The named phase transitions, in declared order: the order is how their usage counters line up.
enum class Transition {
    t1IdleToPreMeeting,
    t2IdleToForeground,
    t2bIdleToForegroundAudioOnly,
    t3PreMeetingToForeground,
    t3bPreMeetingToForegroundAudioOnly,
    t4PreMeetingToIdle,
    t5ForegroundToBackground,
    t6BackgroundToForeground,
    t7aActiveToPostMeetingCalendarEnded,
    t7bActiveToPostMeetingSignalsGone,
    t7cAdHocAbandonedToIdle,
    t7dWindowClosedToPostMeeting,
    t7eCalendarEndedStreamStopped,
    t8PostMeetingToIdleHoldExpired,
    t9PostMeetingToForeground,
    t10aManualEndCalendar,
    t10bManualEndAdHoc,
};

namespace transition {
constexpr int count = 17;
const std::array<Transition, count>& allCases();
QString rawValue(Transition t);
std::optional<Transition> fromRawValue(const QString& raw);
QString debugReason(Transition t);
MeetingPhase from(Transition t); // nominal source, informational only
MeetingPhase to(Transition t);   // the phase entered
// The usage counter of the health report ("meeting_t1_idle_to_premeeting", ...).
QString featureCounter(Transition t);
int index(Transition t);
} // namespace transition
