#pragma once

#include "MeetingPhase.h"

#include <QDateTime>
#include <QString>
#include <optional>

// The moment that has not happened: meeting-state dates use it in place of an absent value.
const QDateTime& distantPast();
bool isNever(const QDateTime& date);

// One snapshot of everything the phase decision reads. Times are absolute; durations seconds.
struct MeetingStateInputs
{
    bool streamActive = false;
    bool physicalCameraInUse = false;
    bool meetingAppFrontmost = false;
    bool isSelfFrontmost = false;
    std::optional<QDateTime> lastActiveMeetingEndsAt; // absent for an ad-hoc call
    QDateTime lastNonSelfMeetingAppFrontmostAt = distantPast();
    bool nextMeetingImminent = false;
    bool nextMeetingInProgress = false;
    bool activeMeetingWindowPresent = false;
    QDateTime lastActiveMeetingWindowAt = distantPast();
    bool windowDetectionAvailable = false;
    QDateTime lastStreamActiveAt = distantPast();
    std::optional<QString> manualEndedMeetingID;
    std::optional<QString> inProgressMeetingID;
    std::optional<QString> lastActiveMeetingID;
    bool physicalMicInUse = false;
    QDateTime now;

    bool isRealMeetingFrontmost() const { return meetingAppFrontmost && !isSelfFrontmost; }
    bool coreSignal() const { return streamActive || (meetingAppFrontmost && physicalCameraInUse); }
    bool hasActiveMeetingSignal() const
    {
        return isRealMeetingFrontmost() && (streamActive || physicalCameraInUse);
    }
    // Positive infinity when the date is never.
    double secondsSinceLastMeetingFront() const;
    double secondsSinceLastMeetingWindow() const;
    double secondsSinceStreamActive() const;
    bool inScheduledMeetingWindow() const;
    bool windowConfirmedGone() const;
    bool inProgressMeetingWasManuallyEnded() const;
    bool lastActiveMeetingWasManuallyEnded() const;
    // The attributed calendar meeting is over by the calendar and another one has started: a
    // call that carries straight on belongs to that next meeting from here.
    bool nextMeetingTookOver() const;
};

// The pure phase decision: no clock, no devices, no side effects.
namespace MeetingStateMachine {

constexpr double stickyActiveBeyondMeetingEndSeconds = 300;
constexpr double nonSelfFrontmostRecencyWindow = 60;
constexpr double adHocAbandonWindowSeconds = 5;
constexpr double calendarEndedStreamStoppedGraceSeconds = 90;
constexpr double windowGoneGraceSeconds = 5;

// The transition to apply from currentPhase, or none. Never T8, T10a or T10b.
std::optional<Transition> evaluate(MeetingPhase currentPhase, const MeetingStateInputs& inputs);
// The end-of-meeting rule shared by background and foreground.
std::optional<Transition> shouldEndMeeting(const MeetingStateInputs& inputs);

} // namespace MeetingStateMachine
