#include "MeetingPhase.h"

namespace {

struct TransitionInfo
{
    const char* raw;
    MeetingPhase from;
    MeetingPhase to;
    const char* reason;
    const char* counter;
};

using P = MeetingPhase;

// One row per case, in declared order.
constexpr TransitionInfo kTransitions[transition::count] = {
    {"T1_idle_to_premeeting", P::idle, P::preMeeting, "calendar event imminent within lookahead",
     "meeting_t1_idle_to_premeeting"},
    {"T2_idle_to_foreground", P::idle, P::foreground, "camera signal + meeting app frontmost",
     "meeting_t2_idle_to_foreground"},
    {"T2b_idle_to_foreground_audio_only", P::idle, P::foreground,
     "audio-only entry — calendar meeting in progress + meeting app frontmost",
     "meeting_t2b_idle_to_foreground_audio_only"},
    {"T3_premeeting_to_foreground", P::preMeeting, P::foreground,
     "user joined the imminent meeting (camera + meeting app)", "meeting_t3_premeeting_to_foreground"},
    {"T3b_premeeting_to_foreground_audio_only", P::preMeeting, P::foreground,
     "audio-only join — calendar meeting started + meeting app frontmost",
     "meeting_t3b_premeeting_to_foreground_audio_only"},
    {"T4_premeeting_to_idle", P::preMeeting, P::idle, "lookahead window passed without join",
     "meeting_t4_premeeting_to_idle"},
    {"T5_foreground_to_background", P::foreground, P::background, "meeting app lost frontmost",
     "meeting_t5_foreground_to_background"},
    {"T6_background_to_foreground", P::background, P::foreground, "meeting app regained frontmost",
     "meeting_t6_background_to_foreground"},
    {"T7a_active_to_postmeeting_calendar_ended", P::foreground, P::postMeeting,
     "scheduled endsAt + 300s grace passed", "meeting_t7a_calendar_ended"},
    {"T7b_active_to_postmeeting_signals_gone", P::foreground, P::postMeeting,
     "no camera signal + 60s since meeting app frontmost (calendar-attributed)",
     "meeting_t7b_signals_gone_calendar_bound"},
    {"T7c_adhoc_abandoned_to_idle", P::foreground, P::idle,
     "no camera signal + 5s since meeting app frontmost (ad-hoc, no calendar)",
     "meeting_t7c_adhoc_abandoned"},
    {"T7d_window_closed_to_postmeeting", P::foreground, P::postMeeting,
     "meeting window closed (Tier 3) — user left explicitly", "meeting_t7d_window_closed"},
    {"T7e_calendar_ended_stream_stopped", P::foreground, P::postMeeting,
     "virtual camera consumer dropped for 90s+ during a calendar-attributed meeting",
     "meeting_t7e_calendar_ended_stream_stopped"},
    {"T8_postmeeting_to_idle_hold_expired", P::postMeeting, P::idle, "wrap-up hold timer expired",
     "meeting_t8_postmeeting_hold_expired"},
    {"T9_postmeeting_to_foreground", P::postMeeting, P::foreground,
     "user returned to meeting (revival, calendar still in window)", "meeting_t9_postmeeting_revival"},
    {"T10a_manual_end_calendar", P::foreground, P::postMeeting,
     "user clicked End meeting (calendar-attributed) — bypass time guards",
     "meeting_t10a_manual_end_calendar"},
    {"T10b_manual_end_adhoc", P::foreground, P::idle, "user clicked End meeting (ad-hoc) — go direct to idle",
     "meeting_t10b_manual_end_adhoc"},
};

const TransitionInfo& info(Transition t)
{
    return kTransitions[static_cast<int>(t)];
}

} // namespace

QString rawValue(MeetingPhase phase)
{
    switch (phase) {
    case MeetingPhase::idle:
        return QStringLiteral("idle");
    case MeetingPhase::preMeeting:
        return QStringLiteral("preMeeting");
    case MeetingPhase::background:
        return QStringLiteral("background");
    case MeetingPhase::foreground:
        return QStringLiteral("foreground");
    case MeetingPhase::postMeeting:
        return QStringLiteral("postMeeting");
    }
    return QStringLiteral("idle");
}

std::optional<MeetingPhase> meetingPhaseFromRawValue(const QString& raw)
{
    for (MeetingPhase p : {MeetingPhase::idle, MeetingPhase::preMeeting, MeetingPhase::background,
                           MeetingPhase::foreground, MeetingPhase::postMeeting})
        if (rawValue(p) == raw)
            return p;
    return std::nullopt;
}

namespace transition {

const std::array<Transition, count>& allCases()
{
    static const std::array<Transition, count> cases = [] {
        std::array<Transition, count> all{};
        for (int i = 0; i < count; ++i)
            all[size_t(i)] = static_cast<Transition>(i);
        return all;
    }();
    return cases;
}

QString rawValue(Transition t)
{
    return QString::fromUtf8(info(t).raw);
}

std::optional<Transition> fromRawValue(const QString& raw)
{
    for (Transition t : allCases())
        if (rawValue(t) == raw)
            return t;
    return std::nullopt;
}

QString debugReason(Transition t)
{
    return QString::fromUtf8(info(t).reason);
}

MeetingPhase from(Transition t)
{
    return info(t).from;
}

MeetingPhase to(Transition t)
{
    return info(t).to;
}

QString featureCounter(Transition t)
{
    return QString::fromUtf8(info(t).counter);
}

int index(Transition t)
{
    return static_cast<int>(t);
}

} // namespace transition
