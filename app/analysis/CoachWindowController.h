#pragma once

#include "MeetingPhase.h"
#include "SpeechMetricsService.h"
#include "WidgetKindController.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"

#include <QColor>
#include <QLabel>
#include <QObject>
#include <QRectF>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

class CoachStack;
class HUDDragHandle;
class HUDPanel;
class StatusDotView;

namespace CoachColors {
const QColor& healthy(); // #4F8EF7
const QColor& amber();   // #F5A623
const QColor& red();     // #E5484D
QColor idle();           // brandWhite at 30 %
} // namespace CoachColors

// The coach's one line: meeting time, pace, fillers of the last minute and talk share, with a dot
// that sums them up. Reads SpeechMetricsStore on every change and once a second. Main thread.
class CoachCanvasView : public QWidget
{
    Q_OBJECT
public:
    explicit CoachCanvasView(SpeechMetricsStore& store = SpeechMetricsStore::shared(),
                             QWidget* parent = nullptr);
    ~CoachCanvasView() override;

    void applyWidgetConfig(const WidgetInfo& widget);
    void refresh();

    static const QString tooltipText;
    static QString durationText(double seconds);
    static QColor paceColor(qint64 wordsPerMinute);
    static QColor crutchesColor(qint64 fillers);
    static QColor talkColor(double ratio);
    static QColor dotColor(const SpeechMetrics& metrics);

    HUDDragHandle* dragHandle() const { return m_dragHandle; }
    StatusDotView* statusDot() const { return m_statusDot; }
    QLabel* durationLabel() const { return m_durationLabel; }
    QLabel* wpmLabel() const { return m_wpmLabel; }
    QLabel* crutchesLabel() const { return m_crutchesLabel; }
    QLabel* talkLabel() const { return m_talkLabel; }
    // The colour a label was last given.
    static QColor labelColor(const QLabel* label);

    std::function<void()> dismissKind;

    QWidget* figures() const { return m_figures; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    SpeechMetricsStore& m_store;
    HUDDragHandle* m_dragHandle = nullptr;
    QWidget* m_figures = nullptr;
    CoachStack* m_stack = nullptr;
    StatusDotView* m_statusDot = nullptr;
    QLabel* m_durationLabel = nullptr;
    QLabel* m_wpmLabel = nullptr;
    QLabel* m_crutchesLabel = nullptr;
    QLabel* m_talkLabel = nullptr;
    platform::ObserverToken m_observer;
    QTimer m_refreshTimer;
};

// The floating window of one coach widget.
class CoachWindow : public QObject
{
    Q_OBJECT
public:
    explicit CoachWindow(const WidgetInfo& widget, SpeechMetricsStore& store = SpeechMetricsStore::shared());
    ~CoachWindow() override;

    static constexpr double minWidth = 360;
    static constexpr double minHeight = 76;
    // The first frame, bottom-left, from the widget's normalised position (from the top) and size,
    // kept on the visible frame (1280 x 720 at the origin without a screen).
    static QRectF initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame);

    void setWidget(const WidgetInfo& widget);
    const QString& widgetID() const { return m_widgetID; }
    const WidgetInfo& widget() const { return m_widget; }
    HUDPanel* panel() const { return m_panel.get(); }
    CoachCanvasView* canvas() const { return m_canvas; }

    double commandedAlpha = 1.0;
    std::function<void()> dismissKind;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveFrame();

    QString m_widgetID;
    WidgetInfo m_widget;
    std::unique_ptr<HUDPanel> m_panel;
    CoachCanvasView* m_canvas = nullptr;
};

// One coach window per "coach" widget, shown only while a meeting runs (background: 0.45,
// foreground: 1.0) and hidden while the coach is dismissed. Main thread.
class CoachWindowController : public QObject, public WidgetKindController
{
    Q_OBJECT
public:
    explicit CoachWindowController(SpeechMetricsStore& store = SpeechMetricsStore::shared());
    ~CoachWindowController() override;

    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) override;
    void update(const std::vector<WidgetInfo>& coachWidgets);
    void setMeetingPhase(MeetingPhase phase) override;
    void applyEffectivePhase();

    MeetingPhase currentPhase() const { return m_currentPhase; }
    const std::map<QString, std::unique_ptr<CoachWindow>>& windows() const { return m_windows; }
    static double alphaFor(MeetingPhase phase);

private:
    MeetingPhase effectivePhase() const;
    void applyPhase(CoachWindow& window, MeetingPhase phase);

    SpeechMetricsStore& m_store;
    std::map<QString, std::unique_ptr<CoachWindow>> m_windows;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    platform::ObserverToken m_visibilityObserver;
};
