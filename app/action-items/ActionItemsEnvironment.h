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
// The meeting the meeting-state monitor holds, kept as a copy the shell refreshes on the main
// thread, so the extractor's queue reads it without waiting for the main thread.
void setCurrentMeetingContext(const std::optional<ActionItemMeetingContext>& context);
std::optional<ActionItemMeetingContext> currentMeetingContext(); // any thread
// The context of an event: its id and its trimmed title, "Meeting" when that is empty.
ActionItemMeetingContext contextFor(const CalendarEvent& event);

// Main thread.
std::function<std::optional<MeetingPhase>()>& meetingPhase();
std::function<std::optional<CalendarEvent>()>& lastActiveMeeting();
} // namespace ActionItemsEnvironment
