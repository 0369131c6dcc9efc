#pragma once

#include "AssistantServices.h"
#include "CalendarEvent.h"
#include "HUDPanel.h"
#include "MeetingPhase.h"
#include "WidgetKindController.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"

#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class AIPromptCanvasView;
class CockpitCardHost;

// The assistant's floating panel: may take typing, never the main window.
class AIPromptResizablePanel : public HUDPanel
{
    Q_OBJECT
public:
    using HUDPanel::HUDPanel;
};

// One floating assistant per widget, with its saved frame and the alpha last asked for.
class AIPromptWindow : public QObject
{
    Q_OBJECT
public:
    explicit AIPromptWindow(const WidgetInfo& widget);
    ~AIPromptWindow() override;

    AIPromptResizablePanel* panel = nullptr;
    double commandedAlpha = 1.0;
    AIPromptCanvasView* canvas = nullptr;
    QString widgetID;
    std::function<void()> dismissKind;

    void fade(double alpha, int durationMs);

    // Frames are bottom-left screen frames, as the panel layer's.
    static std::optional<QRectF> loadFrame(const QString& widgetID);
    static void saveFrame(const QRectF& frame, const QString& widgetID);
    static QRectF defaultFrame();
    static QRectF clampOnScreen(const QRectF& frame);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Where and when the assistant shows: as the Cockpit's "AI Assistant" card, or as floating
// panels until a Cockpit is attached; also the briefing and Room Vibe hand-offs. Main thread.
class AIPromptWindowController : public AIPromptWidgetController
{
public:
    AIPromptWindowController();
    ~AIPromptWindowController() override;

    // The HUD controller's calls: the configured assistants with its Cockpit, the phase, the row.
    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) override;
    void setSentimentRowEnabled(bool enabled) override { sentimentRowEnabled = enabled; }

    // The HUD controller keeps the Cockpit alive for as long as this controller.
    void applyCockpitMode(const std::vector<WidgetInfo>& widgets, CockpitCardHost* container);
    void updateCockpitForceVisibility() override;
    void setMeetingPhase(MeetingPhase phase) override;
    void injectBriefing(const CalendarEvent& event, const QString& briefing, const QStringList& followUps);
    void injectSentimentSuggestion(const assistant::SentimentSnapshot& snapshot);
    void applyVisibility();

    std::map<QString, std::unique_ptr<AIPromptWindow>> windows;
    std::vector<WidgetInfo> cachedWidgets;
    MeetingPhase phase = MeetingPhase::foreground;
    std::set<QString> briefingPinnedIDs;
    bool wrapUpCompanionPinned = false;
    bool sentimentRowEnabled = false;
    QPointer<AIPromptCanvasView> cardCanvas;
    CockpitCardHost* lastCockpit = nullptr;
    std::vector<WidgetInfo> lastCockpitWidgets;
    bool cockpitBriefingPinned = false;

private:
    void syncRoomVibeRow(AIPromptCanvasView* canvas);
    AIPromptWindow* handOffWindow(const char* what);
    void showWindow(AIPromptWindow* window, double alpha);
    std::function<void()> dismissAction() const;

    std::vector<platform::ObserverToken> m_observers;
};
