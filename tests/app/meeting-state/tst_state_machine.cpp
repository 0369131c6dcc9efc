/*
 * Checks the meeting state machine as a pure function: a phase and a set of inputs go into
 * MeetingStateMachine::evaluate, and a transition or nothing comes out. The cases live in one
 * table, where each row names a starting phase, a function that alters fresh default inputs, and
 * the expected answer. Time is part of the inputs and is counted from one fixed instant, so
 * thresholds can be hit to the millisecond without waiting. Further tests pin the names, order,
 * target phases and counters of the transitions, the phase names, and the time predicates of the
 * inputs.
 */
#include "MeetingStateMachine.h"

#include <QTest>
#include <functional>
#include <vector>

namespace {

// A fixed instant in UTC, so that neither the clock nor the time zone of the test machine affects
// a result.
const QDateTime T0(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC);

// Gives the instant that many seconds from T0, negative for the past. The resolution is one
// millisecond, so at(-5.001) is the first step beyond a limit of 5 seconds.
QDateTime at(double seconds)
{
    return T0.addMSecs(qint64(seconds * 1000));
}

// A meeting application other than ours is frontmost; nothing else is set.
MeetingStateInputs base()
{
    MeetingStateInputs in;
    in.now = T0;
    return in;
}

// Sets the live flag and the last-seen time together, as for an application that is in front right
// now. Rows about an application that has left the front set only the time.
void frontmost(MeetingStateInputs& in)
{
    in.meetingAppFrontmost = true;
    in.lastNonSelfMeetingAppFrontmostAt = T0;
}

// Ties the inputs to a calendar meeting, ending 30 minutes ahead unless told otherwise; a negative
// value means it is already over. Rows that do not call this describe an ad-hoc call. The ID
// matters to the rows about a meeting ended by hand.
void calendarBound(MeetingStateInputs& in, double endsInSeconds = 1800)
{
    in.lastActiveMeetingEndsAt = at(endsInSeconds);
    in.lastActiveMeetingID = QStringLiteral("ev-1");
}

// One case: the phase to start from, the change to make to the inputs, and the transition wanted.
// An empty expected value means that the machine must stay where it is.
struct Row
{
    const char* name;
    MeetingPhase phase;
    std::function<void(MeetingStateInputs&)> set;
    std::optional<Transition> expected;
};

using T = Transition;
using P = MeetingPhase;

// The table is built on first use and then kept, so the references handed out stay valid and an
// index means the same row in transitions_data() and transitions().
const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        // One row per transition the machine produces.
        {"T1 imminent", P::idle, [](auto& in) { in.nextMeetingImminent = true; }, T::t1IdleToPreMeeting},
        {"T2 camera + app", P::idle,
         [](auto& in) {
             // A camera in use with the application in front is enough to enter from idle; no
             // calendar meeting is needed. The next row does the same with our own stream.
             frontmost(in);
             in.physicalCameraInUse = true;
         },
         T::t2IdleToForeground},
        {"T2 stream + app", P::idle,
         [](auto& in) {
             frontmost(in);
             in.streamActive = true;
         },
         T::t2IdleToForeground},
        {"T2b mic + in progress", P::idle,
         [](auto& in) {
             // Neither camera nor stream is set. The microphone, together with a calendar meeting
             // in progress, leads to the audio-only variant; the next row has a meeting window in
             // its place.
             frontmost(in);
             in.nextMeetingInProgress = true;
             in.physicalMicInUse = true;
         },
         T::t2bIdleToForegroundAudioOnly},
        {"T2b window + in progress", P::idle,
         [](auto& in) {
             frontmost(in);
             in.nextMeetingInProgress = true;
             in.activeMeetingWindowPresent = true;
         },
         T::t2bIdleToForegroundAudioOnly},
        {"T3 camera join", P::preMeeting,
         [](auto& in) {
             frontmost(in);
             in.streamActive = true;
         },
         T::t3PreMeetingToForeground},
        {"T3b audio join", P::preMeeting,
         [](auto& in) {
             frontmost(in);
             in.nextMeetingInProgress = true;
             in.physicalMicInUse = true;
         },
         T::t3bPreMeetingToForegroundAudioOnly},
        {"T4 lookahead passed", P::preMeeting, [](auto&) {}, T::t4PreMeetingToIdle},
        {"T5 app lost front", P::foreground,
         [](auto& in) {
             // The application is no longer in front but was 2 seconds ago, and the stream still
             // runs, so the call moves to the background and does not end.
             in.streamActive = true;
             in.lastNonSelfMeetingAppFrontmostAt = at(-2);
         },
         T::t5ForegroundToBackground},
        {"T6 app regained front", P::background,
         [](auto& in) {
             frontmost(in);
             in.streamActive = true;
         },
         T::t6BackgroundToForeground},
        {"T7a calendar ended", P::foreground,
         [](auto& in) {
             // The meeting ended 300.001 seconds ago, one millisecond past the 300 seconds of
             // grace. Having the application in front does not prevent the end.
             frontmost(in);
             calendarBound(in, -300.001);
         },
         T::t7aActiveToPostMeetingCalendarEnded},
        {"T7b signals gone", P::foreground,
         [](auto& in) {
             // The scheduled end is still 30 minutes away, so the calendar cannot be the cause. It
             // is the 60.001 seconds without the application in front that end the meeting.
             calendarBound(in);
             in.lastNonSelfMeetingAppFrontmostAt = at(-60.001);
         },
         T::t7bActiveToPostMeetingSignalsGone},
        {"T7c ad hoc abandoned", P::foreground,
         [](auto& in) { in.lastNonSelfMeetingAppFrontmostAt = at(-5.001); }, T::t7cAdHocAbandonedToIdle},
        {"T7d window closed", P::foreground,
         [](auto& in) {
             // The detector works and last saw a meeting window 5.001 seconds ago, which ends the
             // call although the application is still in front.
             frontmost(in);
             in.windowDetectionAvailable = true;
             in.lastActiveMeetingWindowAt = at(-5.001);
         },
         T::t7dWindowClosedToPostMeeting},
        {"T7e stream stopped", P::foreground,
         [](auto& in) {
             // The scheduled end is 30 minutes ahead, but our stream was last active 90.001
             // seconds ago and is not running now. That is enough to end the meeting early.
             frontmost(in);
             calendarBound(in);
             in.lastStreamActiveAt = at(-90.001);
         },
         T::t7eCalendarEndedStreamStopped},
        {"T9 revival", P::postMeeting,
         [](auto& in) {
             // After the end, the application in front brings the meeting back as long as its
             // scheduled window, with the grace time, is still open.
             frontmost(in);
             calendarBound(in);
         },
         T::t9PostMeetingToForeground},

        // Edge cases around the thresholds and rule order.
        {"never seen frontmost, calendar: T7b at once", P::background, [](auto& in) { calendarBound(in); },
         T::t7bActiveToPostMeetingSignalsGone},
        {"never seen frontmost, ad hoc: T7c at once", P::background, [](auto&) {},
         T::t7cAdHocAbandonedToIdle},
        {"end + 300 s exactly: no T7a", P::foreground,
         [](auto& in) {
             // The grace time includes its last instant: at exactly 300 seconds nothing happens,
             // one millisecond later T7a follows.
             frontmost(in);
             calendarBound(in, -300);
         },
         std::nullopt},
        {"window gone 5 s exactly: kept", P::foreground,
         [](auto& in) {
             // The limit is exclusive, so a window missing for exactly 5 seconds is not gone yet.
             // The camera keeps the other signals alive, leaving the window as the only question.
             frontmost(in);
             in.physicalCameraInUse = true;
             in.windowDetectionAvailable = true;
             in.lastActiveMeetingWindowAt = at(-5);
         },
         std::nullopt},
        {"window gone, detection unavailable: kept", P::foreground,
         [](auto& in) {
             // The window was last seen 30 seconds ago, but with detection unavailable that age
             // means nothing. Otherwise a detector that cannot read the window list would end
             // running calls.
             frontmost(in);
             in.physicalCameraInUse = true;
             in.lastActiveMeetingWindowAt = at(-30);
         },
         std::nullopt},
        {"T7d while the stream runs", P::foreground,
         [](auto& in) {
             // A closed window outranks a running stream: 6 seconds without it end the call.
             frontmost(in);
             in.streamActive = true;
             in.windowDetectionAvailable = true;
             in.lastActiveMeetingWindowAt = at(-6);
         },
         T::t7dWindowClosedToPostMeeting},
        {"stream blocks T7a", P::foreground,
         [](auto& in) {
             // The end is 400 seconds past, well over the grace time, yet a running stream holds
             // the meeting open.
             frontmost(in);
             in.streamActive = true;
             calendarBound(in, -400);
         },
         std::nullopt},
        {"camera blocks T7a", P::foreground,
         [](auto& in) {
             // The camera holds the meeting too. The stream stopped only 10 seconds ago, short of
             // the 90 seconds or so that would end it through T7e.
             frontmost(in);
             in.physicalCameraInUse = true;
             calendarBound(in, -400);
             in.lastStreamActiveAt = at(-10);
         },
         std::nullopt},
        {"app + mic block T7a", P::foreground,
         [](auto& in) {
             // The microphone holds the meeting only together with the application in front; the
             // next row takes the application away and the meeting ends.
             frontmost(in);
             in.physicalMicInUse = true;
             calendarBound(in, -400);
         },
         std::nullopt},
        {"mic without app front: T7a", P::foreground,
         [](auto& in) {
             in.physicalMicInUse = true;
             calendarBound(in, -400);
         },
         T::t7aActiveToPostMeetingCalendarEnded},
        {"T7e despite app + camera", P::foreground,
         [](auto& in) {
             // Camera and application hold off T7a but not T7e: 91 seconds after our stream
             // stopped the meeting ends in spite of them.
             frontmost(in);
             in.physicalCameraInUse = true;
             calendarBound(in);
             in.lastStreamActiveAt = at(-91);
         },
         T::t7eCalendarEndedStreamStopped},
        {"camera keeps an ad-hoc call", P::foreground,
         [](auto& in) {
             // The last-seen time is 600 seconds old, far over the 5 seconds after which an ad-hoc
             // call counts as abandoned. The camera and the live front flag still keep it.
             in.meetingAppFrontmost = true;
             in.physicalCameraInUse = true;
             in.lastNonSelfMeetingAppFrontmostAt = at(-600);
         },
         std::nullopt},
        {"ad hoc 5 s exactly: kept", P::foreground,
         [](auto& in) { in.lastNonSelfMeetingAppFrontmostAt = at(-5); }, T::t5ForegroundToBackground},
        {"idle: window gone blocks T2", P::idle,
         [](auto& in) {
             // Camera and application would normally give T2. A window gone for 10 seconds blocks
             // it, so that a call that was just closed is not entered again at once.
             frontmost(in);
             in.physicalCameraInUse = true;
             in.windowDetectionAvailable = true;
             in.lastActiveMeetingWindowAt = at(-10);
         },
         std::nullopt},
        {"idle: window gone still allows T2b", P::idle,
         [](auto& in) {
             // Same inputs as above plus a meeting in progress and the microphone. The window
             // check belongs to T2 and not to T2b, so the machine enters by the audio-only route.
             frontmost(in);
             in.physicalCameraInUse = true;
             in.windowDetectionAvailable = true;
             in.lastActiveMeetingWindowAt = at(-10);
             in.nextMeetingInProgress = true;
             in.physicalMicInUse = true;
         },
         T::t2bIdleToForegroundAudioOnly},
        {"preMeeting: T3 whatever the window", P::preMeeting,
         [](auto& in) {
             // The same vanished window does not matter when coming from preMeeting.
             frontmost(in);
             in.physicalCameraInUse = true;
             in.windowDetectionAvailable = true;
             in.lastActiveMeetingWindowAt = at(-10);
         },
         T::t3PreMeetingToForeground},
        {"idle: self frontmost never enters", P::idle,
         [](auto& in) {
             // Both flags are set because our own window is classified as a meeting application as
             // well as self. However strong the other signals are, our own window in front must
             // not start a meeting.
             in.meetingAppFrontmost = true;
             in.isSelfFrontmost = true;
             in.streamActive = true;
             in.nextMeetingInProgress = true;
             in.physicalMicInUse = true;
         },
         std::nullopt},
        {"preMeeting: self frontmost stays", P::preMeeting,
         [](auto& in) {
             // nextMeetingImminent is set to keep T4 out of play; without it the phase could fall
             // back to idle and the row would not show that our own window blocks the entry.
             in.meetingAppFrontmost = true;
             in.isSelfFrontmost = true;
             in.streamActive = true;
             in.nextMeetingImminent = true;
             in.nextMeetingInProgress = true;
             in.physicalMicInUse = true;
         },
         std::nullopt},
        {"foreground: self frontmost → background", P::foreground,
         [](auto& in) {
             // Our own window in front counts as the meeting application having lost the front, so
             // an active call goes to the background.
             in.meetingAppFrontmost = true;
             in.isSelfFrontmost = true;
             in.streamActive = true;
         },
         T::t5ForegroundToBackground},
        {"manual end blocks T2b", P::idle,
         [](auto& in) {
             // The meeting in progress is the one the user ended by hand. Without this block the
             // microphone would put the user straight back into it.
             frontmost(in);
             in.nextMeetingInProgress = true;
             in.physicalMicInUse = true;
             in.inProgressMeetingID = QStringLiteral("ev-1");
             in.manualEndedMeetingID = QStringLiteral("ev-1");
         },
         std::nullopt},
        {"manual end does not block T2", P::idle,
         [](auto& in) {
             // With the same IDs a running stream still enters: ending a meeting by hand holds
             // back only the audio-only route from idle.
             frontmost(in);
             in.streamActive = true;
             in.inProgressMeetingID = QStringLiteral("ev-1");
             in.manualEndedMeetingID = QStringLiteral("ev-1");
         },
         T::t2IdleToForeground},
        {"T9 blocked by manual end", P::postMeeting,
         [](auto& in) {
             // calendarBound() sets the last active meeting to "ev-1", the same ID that was ended
             // by hand, so it is not revived.
             frontmost(in);
             calendarBound(in);
             in.manualEndedMeetingID = QStringLiteral("ev-1");
         },
         std::nullopt},
        {"T9 never for ad hoc", P::postMeeting, [](auto& in) { frontmost(in); }, std::nullopt},
        // Back-to-back meetings in one call: once the attributed meeting is over by the calendar
        // and the next one runs, the first ends (even with the camera read) and the call goes on
        // as the next one.
        {"next meeting takes over the call", P::foreground,
         [](auto& in) {
             // The first meeting ended 1 second ago, well inside its 300 seconds of grace, and the
             // stream would hold it open. A different meeting in progress overrides both.
             frontmost(in);
             calendarBound(in, -1);
             in.streamActive = true;
             in.nextMeetingInProgress = true;
             in.inProgressMeetingID = QStringLiteral("ev-2");
         },
         T::t7aActiveToPostMeetingCalendarEnded},
        {"next meeting waits for the attributed one's end", P::background,
         [](auto& in) {
             // The attributed meeting has 60 seconds left, so "ev-2" has to wait even though it is
             // already running.
             calendarBound(in, 60);
             in.streamActive = true;
             in.nextMeetingInProgress = true;
             in.inProgressMeetingID = QStringLiteral("ev-2");
         },
         std::nullopt},
        {"the call goes on as the next meeting", P::postMeeting,
         [](auto& in) {
             // The step after the handover: from postMeeting the same inputs lead back to
             // foreground, so the two rows together carry one call over to the next meeting.
             frontmost(in);
             calendarBound(in, -1);
             in.streamActive = true;
             in.nextMeetingInProgress = true;
             in.inProgressMeetingID = QStringLiteral("ev-2");
         },
         T::t9PostMeetingToForeground},
        {"a next meeting ended by hand takes nothing over", P::foreground,
         [](auto& in) {
             // Since "ev-2" was ended by hand it cannot take over, and the stream keeps "ev-1"
             // open as usual.
             frontmost(in);
             calendarBound(in, -1);
             in.streamActive = true;
             in.nextMeetingInProgress = true;
             in.inProgressMeetingID = QStringLiteral("ev-2");
             in.manualEndedMeetingID = QStringLiteral("ev-2");
         },
         std::nullopt},
        {"T9 blocked by stream stopped long ago", P::postMeeting,
         [](auto& in) {
             // The 91 seconds since our stream stopped would end the meeting again through T7e, so
             // reviving it would only make the phase flip back and forth.
             frontmost(in);
             calendarBound(in);
             in.lastStreamActiveAt = at(-91);
         },
         std::nullopt},
        {"T9 blocked by window gone", P::postMeeting,
         [](auto& in) {
             // Likewise a window gone for 6 seconds would end the call again through T7d.
             frontmost(in);
             calendarBound(in);
             in.windowDetectionAvailable = true;
             in.lastActiveMeetingWindowAt = at(-6);
         },
         std::nullopt},
        {"T9 by the stream alone", P::postMeeting,
         [](auto& in) {
             // No application is in front. A stream that runs now outweighs its old time stamp of
             // 200 seconds, and at 299 seconds past the end the grace time is still open.
             in.streamActive = true;
             in.lastStreamActiveAt = at(-200);
             calendarBound(in, -299);
         },
         T::t9PostMeetingToForeground},
        {"postMeeting without signals stays", P::postMeeting, [](auto& in) { calendarBound(in); },
         std::nullopt},
    };
    return table;
}

} // namespace

class StateMachineTest : public QObject
{
    Q_OBJECT

private slots:
    void transitions_data()
    {
        QTest::addColumn<int>("row");
        // Only the row number travels through the test data, which spares Row and its
        // std::function from being handled as a column type.
        for (size_t i = 0; i < rows().size(); ++i)
            QTest::newRow(rows()[i].name) << int(i);
    }

    void transitions()
    {
        QFETCH(int, row);
        const Row& r = rows()[size_t(row)];
        MeetingStateInputs in = base();
        r.set(in);
        // Both sides are compared as raw names, with "none" for no transition, so a failure names
        // the transitions and not bare numbers.
        const std::optional<Transition> got = MeetingStateMachine::evaluate(r.phase, in);
        QCOMPARE(got ? transition::rawValue(*got) : QStringLiteral("none"),
                 r.expected ? transition::rawValue(*r.expected) : QStringLiteral("none"));
    }

    void transitionTable_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("counter");
        // Listed in the order of transition::allCases(), because the position in this array is
        // used as the index there. T8, T10a and T10b appear here but in no row of rows().
        const QString rows[][3] = {
            {"T1_idle_to_premeeting", "preMeeting", "meeting_t1_idle_to_premeeting"},
            {"T2_idle_to_foreground", "foreground", "meeting_t2_idle_to_foreground"},
            {"T2b_idle_to_foreground_audio_only", "foreground", "meeting_t2b_idle_to_foreground_audio_only"},
            {"T3_premeeting_to_foreground", "foreground", "meeting_t3_premeeting_to_foreground"},
            {"T3b_premeeting_to_foreground_audio_only", "foreground",
             "meeting_t3b_premeeting_to_foreground_audio_only"},
            {"T4_premeeting_to_idle", "idle", "meeting_t4_premeeting_to_idle"},
            {"T5_foreground_to_background", "background", "meeting_t5_foreground_to_background"},
            {"T6_background_to_foreground", "foreground", "meeting_t6_background_to_foreground"},
            {"T7a_active_to_postmeeting_calendar_ended", "postMeeting", "meeting_t7a_calendar_ended"},
            {"T7b_active_to_postmeeting_signals_gone", "postMeeting",
             "meeting_t7b_signals_gone_calendar_bound"},
            {"T7c_adhoc_abandoned_to_idle", "idle", "meeting_t7c_adhoc_abandoned"},
            {"T7d_window_closed_to_postmeeting", "postMeeting", "meeting_t7d_window_closed"},
            {"T7e_calendar_ended_stream_stopped", "postMeeting", "meeting_t7e_calendar_ended_stream_stopped"},
            {"T8_postmeeting_to_idle_hold_expired", "idle", "meeting_t8_postmeeting_hold_expired"},
            {"T9_postmeeting_to_foreground", "foreground", "meeting_t9_postmeeting_revival"},
            {"T10a_manual_end_calendar", "postMeeting", "meeting_t10a_manual_end_calendar"},
            {"T10b_manual_end_adhoc", "idle", "meeting_t10b_manual_end_adhoc"},
        };
        int i = 0;
        for (const auto& r : rows)
            QTest::newRow(qPrintable(r[0])) << i++ << r[0] << r[1] << r[2];
    }

    // Raw values, targets and counters in declared order; raw values round-trip.
    void transitionTable()
    {
        QFETCH(int, index);
        QFETCH(QString, raw);
        QFETCH(QString, to);
        QFETCH(QString, counter);
        // The index is not checked against the size; it relies on allCases() having an entry for
        // each row above, a count that declaredOrder() pins to 17.
        const Transition t = transition::allCases()[size_t(index)];
        QCOMPARE(transition::rawValue(t), raw);
        QCOMPARE(transition::fromRawValue(raw), t);
        QCOMPARE(rawValue(transition::to(t)), to);
        QCOMPARE(transition::featureCounter(t), counter);
        QVERIFY(!transition::debugReason(t).isEmpty());
    }

    void declaredOrder()
    {
        QCOMPARE(transition::allCases().size(), size_t(17));
        QCOMPARE(transition::allCases().front(), Transition::t1IdleToPreMeeting);
        QCOMPARE(transition::allCases().back(), Transition::t10bManualEndAdHoc);
        // T2b, T3b and the five T7 variants each take a place of their own, so T9 sits at index 14
        // and not 8.
        QCOMPARE(transition::index(Transition::t9PostMeetingToForeground), 14);
    }

    void rawValues()
    {
        QCOMPARE(meetingPhaseFromRawValue(QStringLiteral("postMeeting")), MeetingPhase::postMeeting);
        // Raw names are matched with case, and an unknown or empty name gives no value instead of
        // a default phase.
        QVERIFY(!meetingPhaseFromRawValue(QStringLiteral("Idle")));
        QVERIFY(!meetingPhaseFromRawValue(QString()));
        QVERIFY(!transition::fromRawValue(QStringLiteral("t1_idle_to_premeeting")));
    }

    void predicates()
    {
        MeetingStateInputs in = base();
        // An application never seen in front counts as infinitely long ago. That is why the "never
        // seen frontmost" rows give T7b or T7c at once, with no waiting time.
        QVERIFY(qIsInf(in.secondsSinceLastMeetingFront()));
        QVERIFY(!in.inScheduledMeetingWindow());
        // With now at T0 and the end 300 seconds earlier, the window is just still open. Moving
        // now on by one millisecond closes it.
        calendarBound(in, -300);
        QVERIFY(in.inScheduledMeetingWindow());
        in.now = at(0.001);
        QVERIFY(!in.inScheduledMeetingWindow());
        in.windowDetectionAvailable = true;
        QVERIFY(!in.windowConfirmedGone()); // a window never seen is never gone
    }
};

// Gives this file its own test program on a QCoreApplication; the moc file below supplies the
// meta-object code for the class defined here.
QTEST_GUILESS_MAIN(StateMachineTest)
#include "tst_state_machine.moc"
