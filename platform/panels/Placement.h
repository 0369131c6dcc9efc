#pragma once

#include <QList>
#include <QRect>
#include <QRegion>
#include <functional>

class QWidget;

namespace platform::panels {

// Keeps the panels the application opens clear of one another and of areas the desktop keeps
// for itself (the tray icon). Qt's top-left coordinates. Main thread only.
namespace Placement {

// Areas no panel is placed over; the shell gives the tray icon's.
void setReservedAreas(std::function<QList<QRect>()> provider);
QList<QRect> reservedAreas();

// What a window shows on screen: its frame, or the parts of it its mask keeps.
QRegion coveredRegion(const QWidget* window);

// What the application's panels other than `except` cover: the shown ones, and anchored ones
// (a panel at a fixed place, such as the HUD column) while they show something; plus the
// reserved areas.
QRegion takenRegion(const QWidget* except);

// A window may be anchored: it keeps its place, and others are placed clear of it also while it
// is hidden for a moment.
void setAnchored(QWidget* window, bool anchored);

// The rectangle of wanted's size inside `area` nearest to `wanted` that stays `gap` clear of
// `taken`; when none does, the one that covers the least of it.
QRect clearOf(const QRect& wanted, const QRegion& taken, const QRect& area, int gap = 8);

// For a bar that keeps its height and row (a strip under a window): the widest stretch of
// `wanted` that stays `gap` clear of `taken`, if it is at least minWidth wide; else `wanted`.
QRect narrowedClearOf(const QRect& wanted, const QRegion& taken, int minWidth, int gap = 8);

} // namespace Placement
} // namespace platform::panels
