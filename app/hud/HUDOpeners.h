#pragma once

#include "CalendarEvent.h"

#include <functional>

class HUDController;
class QMenu;

// The application's operations the HUD's pill and windows call: the application delegate fills
// in what exists, and later subsystems (briefing, recap, settings) fill in their windows. An
// opener left unset does nothing, as when the application has no delegate. Main thread.
struct HUDOpeners
{
    static HUDOpeners& shared();

    std::function<HUDController*()> hudController;
    std::function<void(const CalendarEvent&)> openBriefingNow;
    std::function<void()> openRecapNow;
    std::function<void()> openSettings;
    std::function<void()> openDashboardURL;
    std::function<void()> pickPiPWindow;
    std::function<void()> openWidgetPreview;
    // A new picture-in-picture menu, the application menu's own (the pill shows it as it is).
    std::function<QMenu*()> makePiPQuickToggleMenu;
    std::function<void()> endMeetingManually;
    // The meeting-state monitor's count of our own camera previews.
    std::function<void()> incrementSelfStreamConsumer;
    std::function<void()> decrementSelfStreamConsumer;

    // Opens the backend base address in the browser when it is an http or https URL.
    static bool openDashboard();
};
