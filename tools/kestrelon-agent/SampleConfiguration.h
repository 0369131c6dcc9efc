#pragma once

#include <QDateTime>
#include <QJsonObject>

// A widget configuration with public widgets of several kinds for the camera picture, a
// disabled one that must not be drawn, and private widgets for the HUD. Timers start at runStart.
QJsonObject sampleConfiguration(const QDateTime& runStart);
