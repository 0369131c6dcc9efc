#pragma once

#include <QRectF>

class QScreen;

namespace platform::panels {

// Screen frames with the origin at the bottom-left of the primary screen and y up (the frames the
// HUD computes) against Qt's top-left, y-down global coordinates.
namespace ScreenFrames {

// The primary screen's height, the flip axis; 0 without a screen.
double flipHeight();
QRectF toQt(const QRectF& bottomLeftFrame);
QRectF fromQt(const QRectF& qtFrame);
QRectF toQt(const QRectF& bottomLeftFrame, double primaryHeight);
QRectF fromQt(const QRectF& qtFrame, double primaryHeight);

// The screen the user works on: that of the active window, else the primary one (none without
// any screen).
QScreen* mainScreen();
// The screen's area without panels and docks, bottom-left; empty without a screen.
QRectF visibleFrame(QScreen* screen);
QRectF mainVisibleFrame();

} // namespace ScreenFrames
} // namespace platform::panels
