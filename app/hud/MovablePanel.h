#pragma once

#include "core/Clock.h"
#include "panels/Panel.h"

#include <QColor>
#include <QMouseEvent>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>

// The pill's window: a floating panel that never becomes key or main, so a click on it leaves
// the keyboard with the meeting application; it reports the end of a drag.
class MovablePanel : public platform::panels::Panel
{
    Q_OBJECT
public:
    explicit MovablePanel(QWidget* parent = nullptr);
    bool canBecomeKey() const override { return false; }
    bool canBecomeMain() const override { return false; }

    std::function<void()> onDragEnd;
};

// The view of the pill's background and of each circle button: a press that moves less than
// 4 points is a click, a longer one drags the window; a right press runs its own handler; a
// hint shows 0.7 s after the pointer enters. It paints its own rounded fill and ring.
class MouseEatingView : public QWidget
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds hoverDelay{700};

    explicit MouseEatingView(QWidget* parent = nullptr);
    ~MouseEatingView() override;

    std::function<void()> singleClickHandler;
    std::function<void(QMouseEvent*)> rightClickHandler;
    QString hoverHint;
    // Hover timers go through this clock (tests use a manual one).
    static void setClock(platform::Clock* clock);

    // The layer look.
    QColor fill;
    QColor borderColor = Qt::transparent;
    double borderWidth = 0;
    double cornerRadius = 0;

    // An auto-reversing animation of the ring's colour or width, 0.3 s each way; the view's own
    // colour and width stay as they are.
    void addRingAnimation(const QString& key, const QVariant& from, const QVariant& to);
    QStringList animationKeys() const;

    bool isHintPending() const { return m_hoverShowWork.isValid() && !m_hoverShowWork.isCancelled(); }
    QWidget* hoverPopover() const { return m_hoverPopover; }
    bool didDrag() const { return m_didDrag; }

    // What a press, a move and a release do (also reached by the mouse events).
    void pressAt(QPointF windowPoint);
    void dragTo(QPointF globalPoint);
    void release();
    void rightPress(QMouseEvent* event);
    void pointerEntered();
    void pointerExited();
    void showHoverPopover();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void closeHoverPopover();

    std::optional<QPointF> m_downLocation;
    std::optional<QPointF> m_dragOffset;
    bool m_didDrag = false;
    platform::TimerHandle m_hoverShowWork;
    QPointer<QWidget> m_hoverPopover;
    std::map<QString, QPointer<QVariantAnimation>> m_animations;
};

// A small floating text bubble above or beside a view, closed by any click outside it. It never
// takes focus or grabs the pointer.
class HUDPopover : public platform::panels::Panel
{
    Q_OBJECT
public:
    enum class Edge { top, right };
    HUDPopover(const QString& text, double fontSize, double maxTextWidth, double inset);
    bool canBecomeKey() const override { return false; }
    // Places the bubble against the view's edge and shows it.
    // A view with no free side gets the nearest free place, wrapping the text narrower where that
    // is what fits.
    void showRelativeTo(QWidget* view, Edge edge);
    QString text() const;
    // Wraps the text within maxTextWidth and sizes the bubble around it.
    void setTextWidth(double maxTextWidth);

protected:
    void paintEvent(QPaintEvent* event) override;
    // A panel placed where the bubble stands: the bubble finds a new place beside its view.
    void otherPanelPlaced(const QRect& frame) override;

private:
    QPointer<QWidget> m_anchor;
    Edge m_edge = Edge::top;
};
