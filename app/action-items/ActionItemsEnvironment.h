#pragma once

#include "CalendarEvent.h"
#include "MeetingPhase.h"

#include <QString>
#include <functional>
#include <optional>

// The meeting in progress (calendar event id and title).
struct ActionItemMeetingContext
{
    QString id;
    QString title;
    bool operator==(const ActionItemMeetingContext&) const = default;
};

// What the action items read of the application delegate, set by the shell. Unset, there is no
// meeting and no phase, as for a delegate of another kind.
namespace ActionItemsEnvironment {
// The meeting in progress, read at use from the source the shell sets (the meeting-state
// monitor's attribution, which also changes between phases), else the context set here.
void setCurrentMeetingContext(const std::optional<ActionItemMeetingContext>& context);
// source must answer on any thread without waiting for the main thread; empty removes it.
void setCurrentMeetingSource(std::function<std::optional<CalendarEvent>()> source);
std::optional<ActionItemMeetingContext> currentMeetingContext(); // any thread
// The context of an event: its id and its trimmed title, "Meeting" when that is empty.
ActionItemMeetingContext contextFor(const CalendarEvent& event);

// Main thread.
std::function<std::optional<MeetingPhase>()>& meetingPhase();
std::function<std::optional<CalendarEvent>()>& lastActiveMeeting();
} // namespace ActionItemsEnvironment
