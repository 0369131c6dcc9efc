#pragma once

#include "HUDPanel.h"
#include "WidgetKindController.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"

#include <QPointer>
#include <QRectF>
#include <functional>
#include <map>

class CalloutComposerCanvasView;
namespace platform::panels {
class ResizeGrip;
}

// One floating callout composer window around its canvas: placed at the frame the user left it
// at (or the widget's default place), remembers every move and resize, and fades to full opacity
// while it takes typing.
class CalloutComposerWindow final : public HUDPanel
{
    Q_OBJECT
public:
    static constexpr double minWidth = 320;
    static constexpr double minHeight = 360;

    explicit CalloutComposerWindow(const WidgetInfo& widget);
    ~CalloutComposerWindow() override;

    // The default frame of a widget without a stored one, in bottom-left points of the visible
    // frame (empty: a 1280 × 720 screen).
    static QRectF initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame);

    const QString& widgetID() const { return m_widgetID; }
    const WidgetInfo& widget() const { return m_widget; }
    void setWidget(const WidgetInfo& widget) { m_widget = widget; }
    CalloutComposerCanvasView* canvas() const { return m_canvas; }

    double commandedAlpha = 1.0;
    std::function<void()> dismissKind;

    void windowDidBecomeKey();
    void windowDidResignKey();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveFrame();
    // Larger type needs more than the smallest size: the window's smallest size follows its content.
    void fitMinimumSizeToContent(bool mayGrow = true);

    QString m_widgetID;
    WidgetInfo m_widget;
    CalloutComposerCanvasView* m_canvas;
    platform::panels::ResizeGrip* m_resizeGrip = nullptr;
    int m_wholeHeight = 0; // what the whole content needed when last fitted
};

// Keeps one composer window per configured composer widget. They show only while the user has
// summoned the composer and has not closed the kind for this meeting; the meeting phase only ends
// a summon, when it falls back to idle. Main thread.
class CalloutComposerWindowController final : public CalloutComposerWidgetController
{
public:
    static inline const QString kind = QStringLiteral("callout_composer");

    CalloutComposerWindowController();
    ~CalloutComposerWindowController() override;

    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) override;
    void update(const std::vector<WidgetInfo>& composerWidgets);
    void setMeetingPhase(MeetingPhase phase) override;
    bool summoned() const override { return m_summoned; }
    void toggleSummoned() override;
    void applyEffectivePhase();

    MeetingPhase currentPhase() const { return m_currentPhase; }
    const std::map<QString, QPointer<CalloutComposerWindow>>& windows() const { return m_windows; }
    CalloutComposerWindow* window(const QString& widgetID) const;

private:
    void applyVisibility(CalloutComposerWindow& window, bool visible);

    std::map<QString, QPointer<CalloutComposerWindow>> m_windows;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    platform::ObserverToken m_visibilityObserver;
    bool m_summoned = false;
};
