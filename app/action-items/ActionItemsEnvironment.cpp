#include "ActionItemsEnvironment.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::optional<ActionItemMeetingContext> g_context;
} // namespace

namespace ActionItemsEnvironment {

void setCurrentMeetingContext(const std::optional<ActionItemMeetingContext>& context)
{
    std::lock_guard lock(g_mutex);
    g_context = context;
}

std::optional<ActionItemMeetingContext> currentMeetingContext()
{
    std::lock_guard lock(g_mutex);
    return g_context;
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
