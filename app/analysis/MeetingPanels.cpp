/*
 * Applies a meeting phase to a floating panel as opacity and stacking, while letting the panel
 * that has keyboard focus stay opaque. The opacity that applyPhase returns is meant to be handed
 * back to fadeOnKeyChange when focus changes.
 */
#include "MeetingPanels.h"

#include "HUDPanel.h"
#include "HUDWidgetVisibility.h"

#include <QEvent>

namespace MeetingPanels {

double alphaFor(MeetingPhase phase)
{
    switch (phase) {
    case MeetingPhase::foreground:
        return 1.0;
    case MeetingPhase::background:
        return 0.45;
    case MeetingPhase::idle:
    case MeetingPhase::preMeeting:
    case MeetingPhase::postMeeting:
        break;
    }
    return 0;
}

MeetingPhase effectivePhase(const QString& kind, MeetingPhase current)
{
    return HUDWidgetVisibility::shared().isDismissed(kind) ? MeetingPhase::idle : current;
}

double applyPhase(HUDPanel& panel, MeetingPhase phase)
{
    const double alpha = alphaFor(phase);
    if (alpha > 0) {
        if (!panel.isKeyWindow())
            panel.setAlphaValue(alpha);
        // Ordering front only a hidden panel means a repeated phase does not restack one already
        // shown.
        if (!panel.isVisible())
            panel.orderFront();
    } else {
        panel.setAlphaValue(0);
        panel.orderOut();
    }
    return alpha;
}

void fadeOnKeyChange(HUDPanel& panel, const QEvent& event, double commandedAlpha)
{
    // A panel commanded to 0 is not faded in by activation.
    if (event.type() == QEvent::WindowActivate && commandedAlpha > 0)
        panel.fadeTo(1.0, 150);
    else if (event.type() == QEvent::WindowDeactivate)
        panel.fadeTo(commandedAlpha, 150);
}

} // namespace MeetingPanels
