#pragma once

#include "MeetingPhase.h"
#include "SentimentColors.h"
#include "SentimentStore.h"
#include "WidgetKindController.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

class FeatureCounterStore;
class HUDDragHandle;
class HUDPanel;

// The Room Vibe card: title bar, tone dot and word, and an "ask AI" row that asks the assistant
// for a suggestion. Follows SentimentStore on every change and once a second. Main thread.
class SentimentCanvasView : public QWidget
{
    Q_OBJECT
public:
    explicit SentimentCanvasView(SentimentStore& store = SentimentStore::shared(),
                                 FeatureCounterStore* counters = nullptr, QWidget* parent = nullptr);
    ~SentimentCanvasView() override;

    void refresh();
    void handleClick();
    void applyWidget(const WidgetInfo& widget);
    void showCloseButton(std::function<void()> onClose);

    static QString labelText(const SentimentSnapshot& snapshot);
    // Shared with the assistant's vibe row, which shows the same text.
    static QString buildTooltip(const SentimentSnapshot& snapshot);
    static const QString tooltipHeader;

    QLabel* label() const { return m_label; }
    QLabel* askAffordance() const { return m_askAffordance; }
    StatusDotView* dot() const { return m_dot; }
    ActionRowView* actionRow() const { return m_actionRow; }
    HUDDragHandle* dragHandle() const { return m_dragHandle; }

private:
    SentimentStore& m_store;
    FeatureCounterStore* m_counters;
    HUDDragHandle* m_dragHandle;
    StatusDotView* m_dot = nullptr;
    QLabel* m_label = nullptr;
    QLabel* m_askAffordance = nullptr;
    ActionRowView* m_actionRow = nullptr;
    platform::ObserverToken m_observer;
    QTimer m_refreshTimer;
};

// One floating panel per "sentiment" widget.
class SentimentWindow : public QObject
{
    Q_OBJECT
public:
    explicit SentimentWindow(const WidgetInfo& widget, SentimentStore& store = SentimentStore::shared());
    ~SentimentWindow() override;

    static constexpr double minWidth = 180;
    static constexpr double minHeight = 60;
    // The first frame, bottom-left, from the widget's normalised position and size: measured from the
    // top of the visible frame and kept on it.
    static QRectF initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame);

    void setWidget(const WidgetInfo& widget);
    const WidgetInfo& widget() const { return m_widget; }
    HUDPanel* panel() const { return m_panel.get(); }
    SentimentCanvasView* canvas() const { return m_canvas; }
    double commandedAlpha = 1.0;
    std::function<void()> dismissKind;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveFrame();

    WidgetInfo m_widget;
    std::unique_ptr<HUDPanel> m_panel;
    SentimentCanvasView* m_canvas = nullptr;
};

// Owns the Room Vibe panels of the configured "sentiment" widgets and shows them by meeting phase.
class SentimentWindowController : public QObject, public WidgetKindController
{
    Q_OBJECT
public:
    explicit SentimentWindowController(SentimentStore& store = SentimentStore::shared());
    ~SentimentWindowController() override;

    void update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit) override;
    void update(const std::vector<WidgetInfo>& sentimentWidgets);
    void setMeetingPhase(MeetingPhase phase) override;
    void applyEffectivePhase();

    MeetingPhase currentPhase() const { return m_currentPhase; }
    const std::map<QString, std::unique_ptr<SentimentWindow>>& windows() const { return m_windows; }
    static double alphaFor(MeetingPhase phase);

private:
    void applyPhase(SentimentWindow& window, MeetingPhase phase);

    SentimentStore& m_store;
    std::map<QString, std::unique_ptr<SentimentWindow>> m_windows;
    MeetingPhase m_currentPhase = MeetingPhase::idle;
    platform::ObserverToken m_visibilityObserver;
};
