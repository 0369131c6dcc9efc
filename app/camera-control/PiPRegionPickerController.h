#pragma once

#include <QPointer>
#include <QRectF>
#include <QScreen>
#include <QWidget>

class PiPRegionCanvasView;

// A full-screen overlay over the primary screen in which the user drags the rectangle that
// picture-in-picture shows. Confirming stores it with the display it lies on.
class PiPRegionPickerController final : public QWidget
{
    Q_OBJECT
public:
    // Creates the overlay on first use, starts a fresh selection and takes the keyboard.
    static void show();
    static PiPRegionPickerController* instance();

    PiPRegionCanvasView* canvas() const { return m_canvas; }

    // rect is in the overlay's coordinates (top-left origin, logical pixels).
    void commit(const QRectF& rect);
    void cancel();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    PiPRegionPickerController();
    void dismiss();

    // The screen covered, fixed when the overlay is built; gone when it is unplugged.
    QPointer<QScreen> m_screen;
    PiPRegionCanvasView* m_canvas = nullptr;
};
