// Operations the menus, the pill and the hotkeys reach whose windows belong to other subsystems:
// the briefing and recap panels and the diagnostic window fill these in.
#include "AppDelegate.h"
#include "HUDOpeners.h"

void AppDelegate::openBriefingNow(const std::optional<CalendarEvent>& event)
{
    if (event && HUDOpeners::shared().openBriefingNow)
        HUDOpeners::shared().openBriefingNow(*event);
}

void AppDelegate::openRecapNow()
{
    if (HUDOpeners::shared().openRecapNow)
        HUDOpeners::shared().openRecapNow();
}

void AppDelegate::openDiagnosticWindowFromMenu() {}

void AppDelegate::applyBriefingForPhase(MeetingPhase) {}

void AppDelegate::applyWrapUpForPhase(MeetingPhase) {}
