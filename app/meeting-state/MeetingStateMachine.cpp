/*
 * Decides from one snapshot of signals, stamps and calendar facts whether the meeting phase should
 * change, and by which transition. The MeetingStateInputs helpers turn stamps into ages and
 * conditions, with a stamp of "never" becoming an infinite age. evaluate picks the rules by
 * current phase and passes background and foreground on to shouldEndMeeting. The first rule that
 * matches wins, so the order of the tests is part of the behaviour. Nothing is remembered between
 * calls: the caller keeps the stamps, applies the result and asks again.
 */
#include "MeetingStateMachine.h"

#include <limits>

const QDateTime& distantPast()
{
    static const QDateTime never(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    return never;
}

// An invalid date counts as never too, so a default-constructed QDateTime cannot produce a
// meaningless age.
bool isNever(const QDateTime& date)
{
    return !date.isValid() || date == distantPast();
}

namespace {

double secondsSince(const QDateTime& now, const QDateTime& date)
{
    if (isNever(date))
        return std::numeric_limits<double>::infinity();
    return double(date.msecsTo(now)) / 1000.0;
}

} // namespace

double MeetingStateInputs::secondsSinceLastMeetingFront() const
{
    return secondsSince(now, lastNonSelfMeetingAppFrontmostAt);
}

double MeetingStateInputs::secondsSinceLastMeetingWindow() const
{
    return secondsSince(now, lastActiveMeetingWindowAt);
}

double MeetingStateInputs::secondsSinceStreamActive() const
{
    return secondsSince(now, lastStreamActiveAt);
}

// The limit is inclusive: a meeting ending at 10:00:00 is still in its window at 10:05:00. The
// calendar rule in shouldEndMeeting uses a strict comparison against the same 300 seconds, so the
// two do not both hold at one instant.
bool MeetingStateInputs::inScheduledMeetingWindow() const
{
    return lastActiveMeetingEndsAt &&
           now <= lastActiveMeetingEndsAt->addMSecs(
                      qint64(MeetingStateMachine::stickyActiveBeyondMeetingEndSeconds * 1000));
}

// Needs working detection and a window that was seen at least once; a call that never showed a
// recognised window is therefore not ended by its absence. Last seen at 10:00:00, it counts as
// gone just after 10:00:05.
bool MeetingStateInputs::windowConfirmedGone() const
{
    return windowDetectionAvailable && !activeMeetingWindowPresent && !isNever(lastActiveMeetingWindowAt) &&
           secondsSinceLastMeetingWindow() > MeetingStateMachine::windowGoneGraceSeconds;
}

bool MeetingStateInputs::inProgressMeetingWasManuallyEnded() const
{
    return manualEndedMeetingID && inProgressMeetingID && *manualEndedMeetingID == *inProgressMeetingID;
}

bool MeetingStateInputs::lastActiveMeetingWasManuallyEnded() const
{
    return manualEndedMeetingID && lastActiveMeetingID && *manualEndedMeetingID == *lastActiveMeetingID;
}

// With one meeting until 10:00 and another from 10:00, this turns true at 10:00 sharp, without the
// 300 second grace. It turns false again once the call is attributed to the second meeting,
// because the two ids are then equal.
bool MeetingStateInputs::nextMeetingTookOver() const
{
    return lastActiveMeetingID && inProgressMeetingID && *lastActiveMeetingID != *inProgressMeetingID &&
           lastActiveMeetingEndsAt && now >= *lastActiveMeetingEndsAt && nextMeetingInProgress &&
           !inProgressMeetingWasManuallyEnded();
}

namespace MeetingStateMachine {

std::optional<Transition> shouldEndMeeting(const MeetingStateInputs& in)
{
    // Live signals hold back only the calendar rule. A meeting due to end at 10:00 with its camera
    // still on runs past 10:05, but a closed window can still end it.
    const bool stillLive =
        in.streamActive || in.physicalCameraInUse || (in.meetingAppFrontmost && in.physicalMicInUse);
    if (in.lastActiveMeetingEndsAt && !stillLive &&
        double(in.lastActiveMeetingEndsAt->msecsTo(in.now)) / 1000.0 > stickyActiveBeyondMeetingEndSeconds)
        return Transition::t7aActiveToPostMeetingCalendarEnded;
    // A window the user closed ends the meeting even while the virtual camera is read.
    if (in.windowConfirmedGone())
        return Transition::t7dWindowClosedToPostMeeting;
    if (in.streamActive)
        return std::nullopt;
    // The stream is known to be off here. If it stopped at 10:10:00, an attributed call ends just
    // after 10:11:30, even with the meeting application in front. Calls that never had a stream
    // skip this rule.
    if (in.lastActiveMeetingEndsAt && !isNever(in.lastStreamActiveAt) &&
        in.secondsSinceStreamActive() > calendarEndedStreamStoppedGraceSeconds)
        return Transition::t7eCalendarEndedStreamStopped;
    if (in.meetingAppFrontmost && in.physicalCameraInUse)
        return std::nullopt;
    const double sinceFront = in.secondsSinceLastMeetingFront(); // infinite when never
    // Without a calendar end there is little to say the call goes on, so 5 seconds away from the
    // meeting application end it, against 60 for an attributed call.
    if (!in.lastActiveMeetingEndsAt) {
        if (sinceFront > adHocAbandonWindowSeconds)
            return Transition::t7cAdHocAbandonedToIdle;
    } else if (sinceFront > nonSelfFrontmostRecencyWindow) {
        return Transition::t7bActiveToPostMeetingSignalsGone;
    }
    return std::nullopt;
}

std::optional<Transition> evaluate(MeetingPhase currentPhase, const MeetingStateInputs& in)
{
    // Joining without a camera needs more proof: a meeting in progress by the calendar that was
    // not ended by hand, and either a live microphone or a meeting window.
    const bool audioOnlyEntry = in.isRealMeetingFrontmost() && in.nextMeetingInProgress &&
                                !in.inProgressMeetingWasManuallyEnded() &&
                                (in.physicalMicInUse || in.activeMeetingWindowPresent);
    switch (currentPhase) {
    case MeetingPhase::idle:
        if (in.hasActiveMeetingSignal() && !in.windowConfirmedGone())
            return Transition::t2IdleToForeground;
        if (audioOnlyEntry)
            return Transition::t2bIdleToForegroundAudioOnly;
        if (in.nextMeetingImminent)
            return Transition::t1IdleToPreMeeting;
        return std::nullopt;
    case MeetingPhase::preMeeting:
        if (in.hasActiveMeetingSignal())
            return Transition::t3PreMeetingToForeground;
        if (audioOnlyEntry)
            return Transition::t3bPreMeetingToForegroundAudioOnly;
        if (in.nextMeetingImminent)
            return std::nullopt;
        return Transition::t4PreMeetingToIdle;
    case MeetingPhase::background:
        // Back-to-back meetings in one call: the first one ends here, so that it is recapped
        // alone; the next step files the call under the meeting that took over.
        if (in.nextMeetingTookOver())
            return Transition::t7aActiveToPostMeetingCalendarEnded;
        if (auto end = shouldEndMeeting(in))
            return end;
        if (in.isRealMeetingFrontmost())
            return Transition::t6BackgroundToForeground;
        return std::nullopt;
    case MeetingPhase::foreground:
        if (in.nextMeetingTookOver())
            return Transition::t7aActiveToPostMeetingCalendarEnded;
        if (auto end = shouldEndMeeting(in))
            return end;
        if (in.isRealMeetingFrontmost())
            return std::nullopt;
        return Transition::t5ForegroundToBackground;
    case MeetingPhase::postMeeting: {
        const bool signalled = in.coreSignal() || in.isRealMeetingFrontmost();
        // The call goes on into the meeting that took over (the monitor attributes it to that one).
        if (signalled && in.nextMeetingTookOver() && !in.windowConfirmedGone())
            return Transition::t9PostMeetingToForeground;
        const bool streamStoppedLongAgo =
            !in.streamActive && !isNever(in.lastStreamActiveAt) &&
            in.secondsSinceStreamActive() > calendarEndedStreamStoppedGraceSeconds;
        // These conditions mirror the reasons for ending. Without the closed-window and
        // stopped-stream tests, a call just ended by T7d or T7e could return to foreground and be
        // ended again at once.
        if (signalled && in.inScheduledMeetingWindow() && !in.windowConfirmedGone() &&
            !streamStoppedLongAgo && !in.lastActiveMeetingWasManuallyEnded())
            return Transition::t9PostMeetingToForeground;
        return std::nullopt;
    }
    }
    return std::nullopt;
}

} // namespace MeetingStateMachine
