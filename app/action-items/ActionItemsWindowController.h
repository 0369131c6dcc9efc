#pragma once

#include "MeetingPhase.h"
#include "WidgetKindController.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <functional>
#include <memory>
#include <optional>

#include "ActionItemsCanvasView.h"
class ActionItemStore;
class CockpitCardHost;
#include "HUDPanel.h"

// The summoned floating window of the action-item list: a HUD panel whose content is the list
// view, its frame kept under the widget's id.
class ActionItemsWindow : public QObject
{
    Q_OBJECT
public:
    explicit ActionItemsWindow(const WidgetInfo& widget, ActionItemStore* store = nullptr);
    ~ActionItemsWindow() override;

    static QRectF initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame);
    static QRectF initialFrame(const WidgetInfo& widget);
    void showAndPosition();
    void setMeetingPhase(MeetingPhase phase);
    void close();

    HUDPanel* window() const { return m_window; }
    ActionItemsCanvasView* canvas() const { return m_canvas; }
    QString widgetID() const { return m_widgetID; }
    double commandedAlpha() const { return m_commandedAlpha; }
    std::function<void()> dismissKind;
    bool isUserSummoned = false;

    static constexpr double minWidth = 220;
    static constexpr double minHeight = 180;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitToContent();
    void saveFrame();

    QString m_widgetID;
    WidgetInfo m_widget;
    QPointer<HUDPanel> m_window;
    QObject* m_windowObject = nullptr;
    ActionItemsCanvasView* m_canvas;
    double m_commandedAlpha = 1.0;
};

// Where the action-item list shows: the Cockpit's "Action Items" card while a configured
// "action_items" widget is not dismissed, and one window the user summons. Main thread.
class ActionItemsWindowController : public WidgetKindController
{
public:
    explicit ActionItemsWindowController(ActionItemStore* store = nullptr);
    ~ActionItemsWindowController() override;

    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) override
    {
        applyCockpitMode(widgets, cockpit);
    }
    void applyCockpitMode(const std::vector<WidgetInfo>& widgets, CockpitCardHost& container);
    void setMeetingPhase(MeetingPhase phase) override;
    void openAsync();
    void applyEffectivePhase();

    static WidgetInfo asyncWidget();
    static inline const QString kind = QStringLiteral("action_items");
    static inline const QString title = QStringLiteral("Action Items");

    ActionItemsCanvasView* cardCanvas() const { return m_cardCanvas; }
    ActionItemsWindow* asyncSummonedWindow() const { return m_asyncSummonedWindow.get(); }
    MeetingPhase currentPhase() const { return m_currentPhase; }

private:
    ActionItemStore* m_store;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    platform::ObserverToken m_visibilityObserver;
    QPointer<ActionItemsCanvasView> m_cardCanvas;
    CockpitCardHost* m_lastCockpit = nullptr;
    std::vector<WidgetInfo> m_lastCockpitWidgets;
    std::unique_ptr<ActionItemsWindow> m_asyncSummonedWindow;
};
