#pragma once

#include "LiveCaptionsStripPanel.h"
#include "WidgetKindController.h"

#include <memory>

// Shows the captions strip while the configuration has a "live_captions" widget and the meeting
// runs (background or foreground), unless the user closed captions for this meeting. The HUD
// controller owns it and hands it the widgets and the effective phase. Main thread only.
class LiveCaptionsStripController final : public WidgetKindController
{
public:
    LiveCaptionsStripController();
    explicit LiveCaptionsStripController(LiveCaptionsStripPanel::Services services);
    ~LiveCaptionsStripController() override;

    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&) override { update(widgets); }
    void update(const std::vector<WidgetInfo>& liveCaptionsWidgets);
    void setMeetingPhase(MeetingPhase phase) override;

    LiveCaptionsStripPanel* panel() const { return m_panel.get(); }
    bool widgetEnabled() const { return m_widgetEnabled; }
    MeetingPhase currentPhase() const { return m_currentPhase; }

private:
    void ensurePanel();
    void applyEffectivePhase();

    LiveCaptionsStripPanel::Services m_services;
    std::unique_ptr<LiveCaptionsStripPanel> m_panel;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    bool m_widgetEnabled = false;
    platform::ObserverToken m_visibilityObserver;
};
