#pragma once

#include "ScreenBackend.h"

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QScreen;

namespace platform {

// The surface of a region picker: a picture of the screen dimmed, the dragged selection shown
// undimmed with its size above it. Letting go of a large enough selection, or Return, confirms;
// Escape cancels. Coordinates are the view's (top-left origin, logical pixels).
class RegionSelectionView : public QWidget
{
    Q_OBJECT
public:
    // clampToView: the selection stops at the view's edges; off, it follows the pointer past them.
    explicit RegionSelectionView(QSizeF minimumSize, QString hint, bool clampToView = true,
                                 QWidget* parent = nullptr);

    std::function<void(const QRectF&)> onCommit;
    std::function<void()> onCancel;

    // A fresh selection over this picture of the screen (null: plain dimming).
    void reset(const QImage& backdrop);
    QRectF currentRect() const { return m_currentRect; }
    bool isLargeEnough(const QRectF& rect) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QSizeF m_minimumSize;
    QString m_hint;
    bool m_clampToView = true;
    QImage m_backdrop;
    std::optional<QPointF> m_startPoint;
    QRectF m_currentRect;
};

// An interactive screenshot of a region: the primary screen is captured through the screen
// backend, shown frozen in a full-screen overlay the window manager does not manage, and the
// rectangle the user drags is cut from that capture. No other program is started. Main thread.
class RegionScreenshot final : public QWidget
{
    Q_OBJECT
public:
    // Runs once: the picture, or none when the user cancelled or the screen could not be captured.
    using Completion = std::function<void(std::optional<QImage>)>;

    // Starts a capture; a capture already in progress is cancelled first. Returns the overlay, or
    // null when the screen could not be captured (the completion has then run with none).
    static RegionScreenshot* start(Completion completion,
                                   std::shared_ptr<ScreenBackend> backend = openScreenBackend());
    static RegionScreenshot* current();

    // The part of `picture` under `selection`, a rectangle of a view of `viewSize` showing the
    // whole picture. Cut at the picture's edges; null when nothing is left.
    static QImage crop(const QImage& picture, const QRectF& selection, const QSizeF& viewSize);

    RegionSelectionView* view() const { return m_view; }
    void commit(const QRectF& selection);
    void cancel();

    ~RegionScreenshot() override;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    RegionScreenshot(QScreen* screen, QImage picture, Completion completion);
    void finish(std::optional<QImage> result);

    QImage m_picture;
    Completion m_completion;
    RegionSelectionView* m_view = nullptr;
};

} // namespace platform
