#pragma once

#include "MeetingPhase.h"
#include "WidgetModels.h"

#include <vector>

class CockpitCardHost;

// What the HUD controller asks of each per-kind widget controller (assistant, teleprompter,
// question queue, callout composer, action items, coach, Room Vibe, live captions). Each owns its
// windows or its Cockpit card.
class WidgetKindController
{
public:
    virtual ~WidgetKindController() = default;
    // The widgets of its kind in one configuration, possibly none (it then closes what it shows).
    virtual void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) = 0;
    // The effective phase: idle while the user paused the HUD.
    virtual void setMeetingPhase(MeetingPhase phase) = 0;
};

class AIPromptWidgetController : public WidgetKindController
{
public:
    // The assistant shows the Room Vibe row itself.
    virtual void setSentimentRowEnabled(bool enabled) = 0;
    virtual void updateCockpitForceVisibility() = 0;
};

class CalloutComposerWidgetController : public WidgetKindController
{
public:
    virtual bool summoned() const = 0;
    // Flips the summon and re-applies the windows' visibility.
    virtual void toggleSummoned() = 0;
};

// A kind whose windows belong to a subsystem not built yet: it keeps what it was handed and shows
// nothing.
class PendingWidgetController : public WidgetKindController
{
public:
    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&) override { m_widgets = widgets; }
    void setMeetingPhase(MeetingPhase phase) override { m_phase = phase; }
    const std::vector<WidgetInfo>& widgets() const { return m_widgets; }

private:
    std::vector<WidgetInfo> m_widgets;
    MeetingPhase m_phase = MeetingPhase::foreground;
};

class PendingAIPromptController final : public AIPromptWidgetController
{
public:
    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&) override { m_widgets = widgets; }
    void setMeetingPhase(MeetingPhase) override {}
    void setSentimentRowEnabled(bool) override {}
    void updateCockpitForceVisibility() override {}

private:
    std::vector<WidgetInfo> m_widgets;
};

class PendingCalloutComposerController final : public CalloutComposerWidgetController
{
public:
    void update(const std::vector<WidgetInfo>&, CockpitCardHost&) override {}
    void setMeetingPhase(MeetingPhase) override {}
    bool summoned() const override { return m_summoned; }
    void toggleSummoned() override { m_summoned = !m_summoned; }

private:
    bool m_summoned = false;
};
