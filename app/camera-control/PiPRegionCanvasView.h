#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>

// The region picker's full-screen surface: the screen dimmed, the dragged selection clear with
// its size above it. Letting go of a large enough selection, or Return, confirms; Escape cancels.
class PiPRegionCanvasView : public QWidget
{
    Q_OBJECT
public:
    static constexpr double minWidth = 100;
    static constexpr double minHeight = 60;

    explicit PiPRegionCanvasView(QWidget* parent = nullptr);

    std::function<void(const QRectF&)> onCommit;
    std::function<void()> onCancel;

    // A fresh selection over this picture of the screen (null: plain dimming).
    void reset(const QImage& backdrop);
    QRectF currentRect() const { return m_currentRect; }
    static bool isLargeEnough(const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QImage m_backdrop;
    std::optional<QPointF> m_startPoint;
    QRectF m_currentRect;
};
