#pragma once

#include "ActionItemExtractor.h"
#include "ActionItemsWindowController.h"
#include "CalendarEvent.h"
#include "MeetingPhase.h"
#include "core/NotificationCenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What the application delegate keeps of the action items: the window controller it hands to
// the HUD, the extractor it starts and stops with the transcription switch, and the meeting
// reads the list view and the extractor make of it. Main thread.
class ActionItemsServices
{
public:
    ActionItemsServices();
    ~ActionItemsServices();

    // Once, for the HUD controller, which owns it from then on.
    std::unique_ptr<ActionItemsWindowController> takeWindowController();
    // "Show Action Items": the list in front of the user.
    void openAsync();

    // At launch, once the meeting-state monitor runs.
    void start(std::function<MeetingPhase()> phase,
               std::function<std::optional<CalendarEvent>()> lastActiveMeeting);
    ActionItemExtractor& extractor() { return *m_extractor; }

private:
    void applyTranscriptionPreference();

    std::unique_ptr<ActionItemsWindowController> m_owned;
    ActionItemsWindowController* m_windowController = nullptr;
    std::shared_ptr<ActionItemExtractor> m_extractor;
    std::vector<platform::ObserverToken> m_observers;
};
