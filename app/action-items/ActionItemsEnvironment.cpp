#include "ActionItemsEnvironment.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::optional<ActionItemMeetingContext> g_context;
std::function<std::optional<CalendarEvent>()> g_source;
} // namespace

namespace ActionItemsEnvironment {

void setCurrentMeetingContext(const std::optional<ActionItemMeetingContext>& context)
{
    std::lock_guard lock(g_mutex);
    g_context = context;
}

void setCurrentMeetingSource(std::function<std::optional<CalendarEvent>()> source)
{
    std::lock_guard lock(g_mutex);
    g_source = std::move(source);
}

std::optional<ActionItemMeetingContext> currentMeetingContext()
{
    // Called under the lock, so a source being removed is never called after.
    std::lock_guard lock(g_mutex);
    if (!g_source)
        return g_context;
    const std::optional<CalendarEvent> meeting = g_source();
    return meeting ? std::optional(contextFor(*meeting)) : std::nullopt;
}

ActionItemMeetingContext contextFor(const CalendarEvent& event)
{
    const QString title = event.title.trimmed();
    return {event.id, title.isEmpty() ? QStringLiteral("Meeting") : title};
}

std::function<std::optional<MeetingPhase>()>& meetingPhase()
{
    static std::function<std::optional<MeetingPhase>()> provider;
    return provider;
}

std::function<std::optional<CalendarEvent>()>& lastActiveMeeting()
{
    static std::function<std::optional<CalendarEvent>()> provider;
    return provider;
}

} // namespace ActionItemsEnvironment
