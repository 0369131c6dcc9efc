/*
 * Lets the user drag a region over a picture of the primary screen and stores it as the
 * picture-in-picture source. show() builds the one overlay on first use, hands the canvas a fresh
 * screenshot and grabs the keyboard. The canvas answers through onCommit or onCancel, and both
 * ways end in dismiss(), whose hide event gives the keyboard back.
 */
#include "PiPRegionPickerController.h"

#include "PiPPreference.h"
#include "PiPRegionCanvasView.h"
#include "WindowPickerController.h"
#include "core/Logger.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace {

PiPRegionPickerController* g_picker = nullptr; // kept for the life of the process

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"),
                                      QStringLiteral("pipmode-region-picker"));
    return log;
}

// The display the covered screen shows, by its place on the X screen; the primary one when
// none matches.
quint32 displayIDFor(const QRect& devicePixels)
{
    // Frames are compared exactly, place and size, so a rectangle one pixel off matches no display
    // and falls through to the main one, as does a failed listing.
    const std::shared_ptr<platform::ScreenBackend> backend = WindowPickerController::screenBackend();
    if (auto content = backend->shareableContent())
        for (const platform::ShareableDisplay& display : content->displays)
            if (display.frame == devicePixels)
                return display.displayID;
    return backend->mainDisplayID();
}

} // namespace

PiPRegionPickerController::PiPRegionPickerController()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint)
{
    m_screen = QGuiApplication::primaryScreen();
    // The fixed size only serves when there is no primary screen; commit() then cancels, as
    // m_screen is null.
    setGeometry(m_screen ? m_screen->geometry() : QRect(0, 0, 1920, 1080));
    m_canvas = new PiPRegionCanvasView;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);

    // The guarded pointer turns a callback that comes after the overlay is gone into a no-op.
    QPointer<PiPRegionPickerController> self(this);
    m_canvas->onCommit = [self](const QRectF& rect) {
        if (self)
            self->commit(rect);
    };
    m_canvas->onCancel = [self] {
        if (self)
            self->cancel();
    };
}

void PiPRegionPickerController::show()
{
    if (!g_picker)
        g_picker = new PiPRegionPickerController;
    QScreen* screen = g_picker->m_screen.data();
    // Taken before the overlay maps, so it shows what lies beneath.
    g_picker->m_canvas->reset(screen ? screen->grabWindow(0).toImage() : QImage());
    // The qualified name reaches QWidget's show(); the plain one would call this static function
    // again.
    g_picker->QWidget::show();
    g_picker->raise();
    g_picker->activateWindow();
    g_picker->m_canvas->setFocus();
    // The window manager does not manage the overlay, so it takes the keys itself.
    g_picker->m_canvas->grabKeyboard();
}

PiPRegionPickerController* PiPRegionPickerController::instance()
{
    return g_picker;
}

void PiPRegionPickerController::commit(const QRectF& rect)
{
    if (!m_screen) {
        cancel();
        return;
    }
    // Qt's coordinates already have their origin at the top left; the display counts pixels.
    const double scale = m_screen->devicePixelRatio();
    // Relative to the screen's own corner: at scale 2 a drag of 300 × 200 at (10, 20) is stored as
    // 600 × 400 at (20, 40).
    const QRectF stored(rect.x() * scale, rect.y() * scale, rect.width() * scale, rect.height() * scale);
    const QRect screenPixels(m_screen->geometry().topLeft() * scale, m_screen->geometry().size() * scale);
    const quint32 displayID = displayIDFor(screenPixels);
    logger().notice(QStringLiteral("Region picked: (%1, %2, %3, %4) on display %5")
                        .arg(stored.x())
                        .arg(stored.y())
                        .arg(stored.width())
                        .arg(stored.height())
                        .arg(displayID));
    // A refused region is only logged; the overlay closes either way.
    if (!PiPPreference::setRegion(stored, displayID))
        logger().error(QStringLiteral("Region not stored: no display to capture it from"));
    dismiss();
}

void PiPRegionPickerController::cancel()
{
    logger().notice(QStringLiteral("Region picker cancelled"));
    dismiss();
}

void PiPRegionPickerController::dismiss()
{
    hide();
}

void PiPRegionPickerController::hideEvent(QHideEvent* event)
{
    // Released here rather than in dismiss(), so that a hide from elsewhere also ends the grab
    // made in show().
    m_canvas->releaseKeyboard();
    QWidget::hideEvent(event);
}
