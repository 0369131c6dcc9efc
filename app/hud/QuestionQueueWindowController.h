#pragma once

#include "MeetingPhase.h"
#include "QuestionQueueCanvasView.h"
#include "WidgetKindController.h"
#include "core/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <memory>

class HUDPanel;

// The window of a summoned question queue: a floating HUD panel holding the canvas, fully
// opaque in every phase, keeping its frame per widget id.
class QuestionQueueWindow : public QObject
{
    Q_OBJECT
public:
    static constexpr QSizeF minSize{260, 220};
    explicit QuestionQueueWindow(const WidgetInfo& widget);
    ~QuestionQueueWindow() override;

    // The first frame from the widget's normalised place on the visible frame (bottom-left
    // points); a 1280 × 720 frame at the origin without a screen.
    static QRectF initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame);

    void showAndPosition();
    void setMeetingPhase(MeetingPhase phase);
    void close();

    HUDPanel* window() const { return m_panel; }
    QuestionQueueCanvasView* canvas() const { return m_canvas; }
    const QString& widgetID() const { return m_widgetID; }
    double commandedAlpha() const { return m_commandedAlpha; }
    bool isUserSummoned = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveFrame();

    QString m_widgetID;
    WidgetInfo m_widget;
    QPointer<HUDPanel> m_panel;
    QuestionQueueCanvasView* m_canvas = nullptr;
    double m_commandedAlpha = 1.0;
};

// The one question-queue controller of the HUD: docks the first configured question queue as
// the Cockpit card (or a restore entry while the user has closed it), and opens the summoned
// window outside a live meeting.
class QuestionQueueWindowController final : public WidgetKindController
{
public:
    static inline const QString summonedWidgetID = QStringLiteral("async-cockpit-question-queue");
    static WidgetInfo summonedWidget();

    QuestionQueueWindowController();
    ~QuestionQueueWindowController() override;

    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) override
    {
        applyCockpitMode(widgets, cockpit);
    }
    void setMeetingPhase(MeetingPhase phase) override;

    void applyCockpitMode(const std::vector<WidgetInfo>& widgets, CockpitCardHost& container);
    // "Show Question Queue": the Cockpit in a live meeting with the card docked, else the
    // standalone window.
    void openAsync();
    void applyEffectivePhase();

    MeetingPhase currentPhase() const { return m_currentPhase; }
    QuestionQueueCanvasView* cardCanvas() const { return m_cardCanvas; }
    QuestionQueueWindow* asyncSummonedWindow() const { return m_asyncSummonedWindow.get(); }

private:
    void closeSummonedWindow();

    MeetingPhase m_currentPhase = MeetingPhase::idle;
    platform::ObserverToken m_visibilityObserver;
    QPointer<QuestionQueueCanvasView> m_cardCanvas;
    CockpitCardHost* m_lastCockpit = nullptr;
    std::vector<WidgetInfo> m_lastCockpitWidgets;
    std::unique_ptr<QuestionQueueWindow> m_asyncSummonedWindow;
    QObject m_timerContext; // deferred work dies with the controller
};
