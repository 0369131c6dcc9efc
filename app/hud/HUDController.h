#pragma once

#include "CockpitCardKind.h"
#include "HUDCanvasView.h"
#include "HUDPanel.h"
#include "MeetingPhase.h"
#include "PrivateWidgetRouting.h"
#include "WidgetKindController.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class CockpitController;
class QuestionQueueWindowController;

inline const QString kestrelonHUDPauseChanged = QStringLiteral("kestrelonHUDPauseChanged");
inline const QString kestrelonCalloutComposerSummonedChanged =
    QStringLiteral("kestrelonCalloutComposerSummonedChanged");

// The one owner of the on-screen HUD for private widgets: routes each configuration's private
// widgets to the per-kind controllers, docks pomodoro, hard stop and agenda as Cockpit cards,
// draws the rest on one HUD window, and turns meeting phases (debounced) and the user's pause into
// the phase every HUD part follows. Main thread.
class HUDController final : public QObject, public PrivateWidgetRouting
{
    Q_OBJECT
public:
    struct Controllers
    {
        std::unique_ptr<AIPromptWidgetController> aiPrompt;
        std::unique_ptr<WidgetKindController> teleprompter;
        std::unique_ptr<WidgetKindController> questionQueue;
        std::unique_ptr<CalloutComposerWidgetController> calloutComposer;
        std::unique_ptr<WidgetKindController> actionItems;
        std::unique_ptr<WidgetKindController> coach;
        std::unique_ptr<WidgetKindController> sentiment;
        std::unique_ptr<WidgetKindController> liveCaptions;
    };
    struct DockablePanelKind
    {
        CockpitCardKind occupant;
        QString widgetKind;
        QString title;
    };
    static const std::vector<DockablePanelKind>& dockablePanelKinds();
    static constexpr std::chrono::milliseconds inactiveDebounce{1250};
    static constexpr int fadeMilliseconds = 250;

    explicit HUDController(Controllers controllers = {}, platform::Clock& clock = platform::Clock::system(),
                           QObject* parent = nullptr);
    ~HUDController() override;

    void start();
    void update(const std::vector<WidgetInfo>& privateWidgets, HudLayout layout) override;
    void setMeetingPhase(MeetingPhase phase);
    // The phase the application starts in, applied at once: the debounce is for the end of a
    // meeting, and none is ending at launch (panels would otherwise flash up until it runs out).
    void applyLaunchPhase(MeetingPhase phase);
    void toggleHUDPause();
    void toggleCalloutComposer();

    // The agenda card's body: made when the agenda docks, bound on every docking.
    std::function<QWidget*()> makeAgendaView;
    std::function<void(QWidget*)> bindAgendaView;

    MeetingPhase phase() const { return m_phase; }
    MeetingPhase effectivePhase() const { return m_userPausedHUD ? MeetingPhase::idle : m_phase; }
    std::optional<MeetingPhase> pendingInactivePhase() const { return m_pendingInactivePhase; }
    bool userPausedHUD() const { return m_userPausedHUD; }
    HudLayout currentLayout() const { return m_currentLayout; }
    const std::vector<WidgetInfo>& cachedPanelWidgets() const { return m_cachedPanelWidgets; }
    HUDPanel* window() const { return m_window; }
    HUDCanvasView* canvas() const { return m_canvas; }
    CockpitController& cockpit() { return *m_cockpit; }
    CalloutComposerWidgetController& calloutComposer() { return *m_controllers.calloutComposer; }
    // The question queue's controller, unless a test gave another.
    QuestionQueueWindowController* questionQueueController() const;
    bool calloutComposerSummoned() const { return m_controllers.calloutComposer->summoned(); }
    HUDCanvasView* dockedCanvas(CockpitCardKind kind) const;
    QWidget* agendaView() const { return m_meetingAgendaView; }
    double targetAlpha() const { return m_targetAlpha; }
    // Configurations received so far (diagnostics).
    int configurationCount() const { return m_configurationCount; }

    // The HUD window's frame for a layout, in bottom-left screen points inside the visible frame.
    static QRectF frame(HudLayout layout, int widgetCount, const QRectF& visibleFrame,
                        std::optional<QPointF> movableOrigin);
    static std::optional<QPointF> loadMovableOrigin();
    // The right-edge column shortened to start below the areas the desktop keeps at its top.
    static QRectF belowReservedAreas(const QRectF& column);
    static double targetAlphaFor(bool hasWidgets, bool autoShow, MeetingPhase phase);

private:
    void applyPhaseChange(MeetingPhase phase);
    void pushEffectivePhase();
    void applyVisibility();
    void reevaluatePanelDocking();
    void dockPanelWidget(const WidgetInfo& widget, CockpitCardKind occupant, const QString& title);
    void dockMeetingAgenda(const WidgetInfo& widget, const QString& title, const QString& widgetKind);
    void undockPanelWidget(CockpitCardKind occupant);
    void addRestoreEntry(CockpitCardKind occupant, const QString& title, const QString& widgetKind);
    HUDPanel* ensureWindow(HudLayout layout, const std::vector<WidgetInfo>& widgets);
    void windowDidMove();
    void applyWindowShape();

    Controllers m_controllers;
    platform::Clock& m_clock;
    std::unique_ptr<CockpitController> m_cockpit;
    QPointer<HUDPanel> m_window;
    QPointer<HUDCanvasView> m_canvas;
    HudLayout m_currentLayout;
    std::vector<WidgetInfo> m_cachedPanelWidgets;
    MeetingPhase m_phase = MeetingPhase::foreground;
    MeetingPhase m_priorAppliedPhase = MeetingPhase::foreground;
    bool m_userPausedHUD = false;
    platform::TimerHandle m_pendingInactiveTimer;
    std::optional<MeetingPhase> m_pendingInactivePhase;
    std::map<CockpitCardKind, QPointer<HUDCanvasView>> m_dockedPanelCanvases;
    QPointer<QWidget> m_meetingAgendaView;
    std::map<CockpitCardKind, WidgetInfo> m_lastDockedPanelWidget;
    std::vector<platform::ObserverToken> m_observers;
    double m_targetAlpha = 0;
    int m_configurationCount = 0;
};
