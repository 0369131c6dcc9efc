#pragma once

#include "MeetingPhase.h"
#include "WidgetModels.h"

#include <QString>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

class HUDPanel;
class QEvent;

// The floating panels of the live-meeting widgets (room tone, coach): one per configured widget,
// shown while a meeting runs and hidden otherwise or while their kind is dismissed. Main thread.
namespace MeetingPanels {

// Foreground 1.0, background 0.45, otherwise hidden (0).
double alphaFor(MeetingPhase phase);
// The phase the panels of a kind follow: idle while the kind is dismissed.
MeetingPhase effectivePhase(const QString& kind, MeetingPhase current);
// Shows the panel at the phase's opacity (a key panel keeps full opacity) or hides it; returns the
// opacity the panel goes back to when it stops being key.
double applyPhase(HUDPanel& panel, MeetingPhase phase);
// A key panel is fully opaque; leaving it returns it to the commanded opacity.
void fadeOnKeyChange(HUDPanel& panel, const QEvent& event, double commandedAlpha);

// Keeps one window per widget: drops the windows of widgets that are gone, hands the others their
// new configuration, and makes the missing ones with `make(widget)`.
template <typename Window, typename Make>
void sync(std::map<QString, std::unique_ptr<Window>>& windows, const std::vector<WidgetInfo>& widgets,
          Make&& make)
{
    for (auto it = windows.begin(); it != windows.end();) {
        const bool kept = std::any_of(widgets.begin(), widgets.end(),
                                      [&](const WidgetInfo& w) { return w.id == it->first; });
        it = kept ? std::next(it) : windows.erase(it);
    }
    for (const WidgetInfo& widget : widgets) {
        if (const auto found = windows.find(widget.id); found != windows.end())
            found->second->setWidget(widget);
        else
            windows.emplace(widget.id, make(widget));
    }
}

} // namespace MeetingPanels
