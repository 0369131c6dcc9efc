#include "panels/ScreenFrames.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace platform::panels::ScreenFrames {

double flipHeight()
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().height() : 0;
}

QRectF toQt(const QRectF& frame, double primaryHeight)
{
    return QRectF(frame.x(), primaryHeight - frame.y() - frame.height(), frame.width(), frame.height());
}

QRectF fromQt(const QRectF& frame, double primaryHeight)
{
    // The same flip: it is its own inverse.
    return toQt(frame, primaryHeight);
}

QRectF toQt(const QRectF& frame)
{
    return toQt(frame, flipHeight());
}

QRectF fromQt(const QRectF& frame)
{
    return fromQt(frame, flipHeight());
}

QScreen* mainScreen()
{
    if (const QWindow* focus = QGuiApplication::focusWindow(); focus && focus->screen())
        return focus->screen();
    return QGuiApplication::primaryScreen();
}

QRectF visibleFrame(QScreen* screen)
{
    if (!screen)
        return {};
    return fromQt(QRectF(screen->availableGeometry()));
}

QRectF mainVisibleFrame()
{
    return visibleFrame(mainScreen());
}

} // namespace platform::panels::ScreenFrames
