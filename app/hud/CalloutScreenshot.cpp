/*
 * Takes a picture of the primary screen, lays it over that screen and promotes the region the user
 * drags out of it to a callout slot. capture() builds the overlay and keeps it in g_overlay; the
 * canvas then answers through onCommit or onCancel. commit() crops, encodes and hands the bytes to
 * CalloutState, while cancel() only closes. Either way the overlay closes, which hides it, gives
 * the keyboard back and deletes it.
 */
#include "CalloutScreenshot.h"

#include "CalloutCommands.h"
#include "CalloutState.h"
#include "PiPRegionCanvasView.h"
#include "core/Logger.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CalloutCommands"));
// Does not own the overlay, which deletes itself after close(); the pointer then turns null, so
// instance() never returns a dead widget.
QPointer<CalloutScreenshot> g_overlay;
} // namespace

CalloutScreenshot::CalloutScreenshot(const QImage& screenPicture, const QRect& screenGeometry,
                                     const QString& slotID)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint),
      m_picture(screenPicture), m_slotID(slotID), m_canvas(new PiPRegionCanvasView)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setGeometry(screenGeometry);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);
    m_canvas->reset(screenPicture);
    QPointer<CalloutScreenshot> self(this);
    m_canvas->onCommit = [self](const QRectF& rect) {
        if (self)
            self->commit(rect);
    };
    m_canvas->onCancel = [self] {
        if (self)
            self->cancel();
    };
}

CalloutScreenshot* CalloutScreenshot::instance()
{
    return g_overlay;
}

CalloutScreenshot* CalloutScreenshot::capture(const std::optional<QString>& slotID)
{
    // Only one overlay is kept at a time. Closing the old one hides it, which frees the keyboard
    // before the new one grabs it.
    if (g_overlay)
        g_overlay->close();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        logger.error(QStringLiteral("captureScreenshot: no screen to capture"));
        return nullptr;
    }
    // Taken before the overlay maps, so the picture is what lay beneath.
    QImage picture = screen->grabWindow(0).toImage();
    // crop() reads this ratio to turn logical coordinates into pixels.
    picture.setDevicePixelRatio(screen->devicePixelRatio());
    g_overlay =
        new CalloutScreenshot(picture, screen->geometry(), slotID.value_or(CalloutCommands::activeSlotID()));
    g_overlay->show();
    g_overlay->raise();
    g_overlay->activateWindow();
    g_overlay->m_canvas->setFocus();
    // The window manager does not manage the overlay, so it takes the keys itself (Escape).
    g_overlay->m_canvas->grabKeyboard();
    return g_overlay;
}

QImage CalloutScreenshot::crop(const QImage& picture, const QRectF& logicalRect)
{
    // With a ratio of 2, the rectangle (10.25, 10, 100 × 50) scales to (20.5, 20, 200 × 100) and
    // is widened to whole pixels, (20, 20, 201 × 100). Parts outside the picture are cut off, and
    // if nothing is left the result is a null image.
    const double ratio = picture.devicePixelRatio() > 0 ? picture.devicePixelRatio() : 1.0;
    const QRect pixels = QRectF(logicalRect.x() * ratio, logicalRect.y() * ratio, logicalRect.width() * ratio,
                                logicalRect.height() * ratio)
                             .toAlignedRect()
                             .intersected(QRect(QPoint(0, 0), picture.size()));
    return pixels.isEmpty() ? QImage() : picture.copy(pixels);
}

void CalloutScreenshot::commit(const QRectF& rect)
{
    const QImage part = crop(m_picture, rect);
    // Deletion waits for the event loop, so m_slotID can still be read after this.
    close();
    if (part.isNull()) {
        logger.notice(QStringLiteral("captureScreenshot: empty region — nothing captured"));
        return;
    }
    const auto data = CalloutCommands::encodeImage(part, 1024, 204800);
    if (!data) {
        logger.error(QStringLiteral("pasteImage: encode failed"));
        return;
    }
    logger.notice(
        QStringLiteral("captureScreenshot: promoted %1 bytes to %2").arg(data->size()).arg(m_slotID));
    CalloutState::shared().promoteImage(*data, m_slotID);
}

void CalloutScreenshot::cancel()
{
    logger.notice(QStringLiteral("captureScreenshot: cancelled — slot unchanged"));
    close();
}

void CalloutScreenshot::hideEvent(QHideEvent* event)
{
    m_canvas->releaseKeyboard();
    QWidget::hideEvent(event);
}
