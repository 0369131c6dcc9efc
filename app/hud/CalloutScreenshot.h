#pragma once

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <optional>

class PiPRegionCanvasView;

// A screenshot of a dragged screen region into a callout slot: the screen is grabbed first, the
// region overlay is shown over it, and the selected part of that picture is reduced, encoded and
// promoted. Cancelling changes nothing.
class CalloutScreenshot final : public QWidget
{
    Q_OBJECT
public:
    // None: the active slot, read now.
    static CalloutScreenshot* capture(const std::optional<QString>& slotID = std::nullopt);
    static CalloutScreenshot* instance();

    // The overlay over a given picture of the screen (tests), logical size = picture / ratio.
    CalloutScreenshot(const QImage& screenPicture, const QRect& screenGeometry, const QString& slotID);

    PiPRegionCanvasView* canvas() const { return m_canvas; }
    const QString& slotID() const { return m_slotID; }
    // rect in the overlay's coordinates.
    void commit(const QRectF& rect);
    void cancel();
    // The part of the picture under a rectangle in logical coordinates.
    static QImage crop(const QImage& picture, const QRectF& logicalRect);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QImage m_picture;
    QString m_slotID;
    PiPRegionCanvasView* m_canvas;
};
