#pragma once

#include "WidgetModels.h"
#include "core/Clock.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QRegion>
#include <QWidget>
#include <array>
#include <optional>
#include <utility>
#include <vector>

// Draws private widgets on the user's screen with the shared widget renderer: the HUD window's
// content and the body of the pomodoro and hard-stop cards. Taps on the renderer's targets start
// or cycle a timer or move a hard stop; those changes live only in this view. Main thread.
namespace platform {
class Canvas;
}

class HUDCanvasView : public QWidget
{
    Q_OBJECT
public:
    static constexpr std::array<double, 9> pomodoroPresets{5, 10, 15, 20, 25, 30, 45, 60, 90};
    static const QString tooltipText;

    explicit HUDCanvasView(QWidget* parent = nullptr, platform::Clock& clock = platform::Clock::system());
    ~HUDCanvasView() override;

    std::vector<WidgetInfo> widgets;
    HudLayout layout;
    // Card canvases: always a column, always interactive, never drag the window.
    bool forceInteractive = false;

    // Starts or stops the once-a-second redraw for the current widgets.
    void refreshRedrawTimer();
    bool isRedrawTimerRunning() const { return m_redrawTimer.isValid(); }

    // The view's picture at a size in points (what paintEvent shows); collects the tap targets.
    QImage render(QSizeF size, qreal devicePixelRatio = 1.0);
    const std::vector<HitRect>& lastHitRects() const { return m_lastHitRects; }

    // A tap at a point in the widget's bottom-left space; true when a target took it.
    bool tap(QPointF bottomLeftPoint);
    void handleAction(const QString& action, const QString& widgetID);

    WidgetInfo applyOverrides(const WidgetInfo& widget) const;
    double widgetDurationMinutes(const QString& widgetID) const;
    std::optional<QString> widgetEndTime(const QString& widgetID) const;

    // Where the widgets land for a view of this size (overrides applied), in drawing order: the
    // column's stack or the free placement. Column layouts start below topInset.
    std::vector<WidgetInfo> arrangedWidgets(QSizeF size) const;
    // The area the widgets cover, in the view's own (top-left) coordinates: without a compositor a
    // window shows only this part, so what lies below the rest stays visible.
    QRegion coveredRegion(QSizeF size) const;

    // The pure rules behind the taps.
    static double nextDuration(double current);
    static std::optional<std::pair<int, int>> parseEndTimeHM(const QString& text);
    static std::optional<QString> shiftedEndTime(const QString& base, int minutes);
    static double durationMinutes(const WidgetInfo& widget);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::vector<WidgetInfo> column(QSizeF size, double topInset) const;
    bool isColumn() const { return forceInteractive || layout.value != HudLayout::freeform; }
    double topInset() const { return layout.value == HudLayout::movable ? 16 : 0; }
    void drawDragHandle(platform::Canvas& ctx, QSizeF size);
    void shiftEndTime(const QString& widgetID, int minutes);
    const WidgetInfo* findWidget(const QString& id) const;

    platform::Clock& m_clock;
    platform::TimerHandle m_redrawTimer;
    std::vector<HitRect> m_lastHitRects;
    QHash<QString, QDateTime> m_startedAtOverrides;
    QHash<QString, double> m_durationOverrides;
    QHash<QString, QString> m_endTimeOverrides;
};
