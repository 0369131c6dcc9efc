#pragma once

#include <QColor>
#include <QWidget>
#include <functional>
#include <optional>

// The tone palette of the Room Vibe window and the assistant's vibe row.
namespace SentimentColors {
const QColor& engaged();
const QColor& tense();
const QColor& neutral();
const QColor& idle();
} // namespace SentimentColors

// A filled circle in `color`.
class StatusDotView : public QWidget
{
    Q_OBJECT
public:
    explicit StatusDotView(QWidget* parent = nullptr);
    QColor color;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A clickable row that also moves its window: a press and release within 4 px is a click, a longer
// move drags the window and sends no click.
class ActionRowView : public QWidget
{
    Q_OBJECT
public:
    explicit ActionRowView(QWidget* parent = nullptr);

    std::function<void()> onClick;
    std::function<void(bool)> onHoverChanged;
    void setCursorOnHover(const std::optional<QCursor>& cursor);
    const std::optional<QCursor>& cursorOnHover() const { return m_cursorOnHover; }
    bool isPressed() const { return m_downPoint.has_value(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::optional<QPointF> m_downPoint; // window coordinates
    std::optional<QCursor> m_cursorOnHover;
};
