#pragma once

#include "WidgetModels.h"

#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

// The live-edit layer over the camera preview: outlines every public widget at its normalised
// place in the 16:9 picture; a drag moves a widget, a drag of its corner handle resizes it, with
// clamps and 8-point snaps; each release reports the new layout once. Optional crop guides.
class PreviewWidgetOverlayView : public QWidget
{
    Q_OBJECT
public:
    enum class DragMode { idle, move, resize };
    struct Normalised
    {
        double x = 0, y = 0, w = 0, h = 0;
    };
    static constexpr double aspect = 1.7777777777777777;
    static constexpr double snapPoints = 8;
    static constexpr double handleSize = 12;

    explicit PreviewWidgetOverlayView(QWidget* parent = nullptr);

    std::vector<WidgetInfo> widgets;
    bool showGuides = false;
    std::function<void(const QString& widgetID, double x, double y, double w, double h)> onCommit;

    // The aspect-fit 16:9 picture inside a view of that size.
    static QRectF videoRectFor(const QSizeF& size);
    void updateVideoRect();
    QRectF videoRect() const { return m_videoRect; }
    QRectF viewRect(const Normalised& n) const;

    // The gesture, in view coordinates (also reached by the mouse events).
    void pressAt(QPointF point);
    void dragTo(QPointF point);
    void releaseAt();

    DragMode dragMode() const { return m_dragMode; }
    std::optional<QString> dragWidgetID() const { return m_dragWidgetID; }
    Normalised liveRect() const { return m_live; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void drawGuides(QPainter& painter);
    void drawWidgetRect(QPainter& painter, const QRectF& rect, const WidgetInfo& widget, bool isDragged);
    void startDrag(const WidgetInfo& widget, DragMode mode, QPointF mouse);

    QRectF m_videoRect;
    DragMode m_dragMode = DragMode::idle;
    std::optional<QString> m_dragWidgetID;
    Normalised m_start;
    QPointF m_dragStartMouse;
    Normalised m_live;
};
