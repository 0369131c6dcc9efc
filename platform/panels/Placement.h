#pragma once

#include <QList>
#include <QRect>
#include <QRegion>
#include <functional>
#include <optional>

class QWidget;

namespace platform::panels {

// Keeps the panels the application opens clear of one another and of areas the desktop keeps
// for itself (the tray icon). Qt's top-left coordinates. Main thread only.
namespace Placement {

// Areas no panel is placed over; the shell gives the tray icon's.
void setReservedAreas(std::function<QList<QRect>()> provider);
QList<QRect> reservedAreas();
// Areas a panel is kept off where it fits elsewhere, also smaller; the shell gives the meeting
// window's title bar.
void setPreferredClearAreas(std::function<QList<QRect>()> provider);
QRegion preferredClearRegion();

// What a window shows on screen: its frame, or the parts of it its mask keeps.
QRegion coveredRegion(const QWidget* window);

// What the application's panels other than `except` cover: the shown ones, and anchored ones
// (a panel at a fixed place, such as the HUD column) while they show something; plus the
// reserved areas.
QRegion takenRegion(const QWidget* except);
// The same, leaving out every window for which `skip` holds.
QRegion takenRegion(const std::function<bool(const QWidget*)>& skip);

// What the other shown panels (not `except`) have that must stay in sight: their title strips
// and the controls in them (Panel::controlsRegion).
QRegion controlsOfOthers(const QWidget* except);
// Only their title strips (Panel::titleStrip).
QRegion titleStripsOfOthers(const QWidget* except);

// A window may be anchored: it keeps its place, and others are placed clear of it also while it
// is hidden for a moment.
void setAnchored(QWidget* window, bool anchored);
// A shown window may claim more than its frame (a strip its whole row, where it stands narrowed
// for a panel already there): others are placed clear of the claim. An empty rect claims nothing.
void setClaimed(QWidget* window, const QRect& claim);

// The rectangle of wanted's size inside `area` nearest to `wanted` that stays `gap` clear of
// `taken`; when none does, the one that covers the least of it, and where any can, one that
// covers nothing of `avoid` (title strips that must stay in sight), then nothing of `avoidNext`
// (controls).
QRect clearOf(const QRect& wanted, const QRegion& taken, const QRect& area, int gap = 8,
              const QRegion& avoid = {}, const QRegion& avoidNext = {});

// How much of `taken` a frame covers, its `gap` around it included.
qint64 coverOf(const QRect& frame, const QRegion& taken, int gap = 8);

// The least height a frame's content needs at a width (content that wraps needs less when wider).
using HeightForWidth = std::function<int(int)>;

// A place clear of `taken` for a frame that may give up size down to `minimum`: the wanted size
// where it fits, else the largest smaller one that does (height first: content scrolls or wraps
// more readily than it narrows); failing that, for content that needs less height when wider,
// the narrowest wider frame that fits. Nothing when even the minimum covers something.
std::optional<QRect> fittedClearOf(const QRect& wanted, const QSize& minimum, const QRegion& taken,
                                   const QRect& area, int gap = 8,
                                   const HeightForWidth& leastHeightForWidth = {});

// Frames laid out together: each clear of `taken` and of the ones before it, nearest its wanted
// place, shrinking toward its minimum where needed; tried with the larger ones first. Room left
// over then goes back to them, the first item first, up to their wanted heights. Of the ways
// tried, the one that keeps the most of their size, then moves them least. Nothing when they do
// not all fit.
struct Item
{
    QRect wanted;
    QSize minimum;
    HeightForWidth leastHeightForWidth = {};
};
std::optional<QList<QRect>> packedClearOf(const QList<Item>& items, const QRegion& taken, const QRect& area,
                                          int gap = 8);

// For a bar that keeps its height and row (a strip under a window): the widest stretch of
// `wanted` that stays `gap` clear of `taken`, if it is at least minWidth wide; else `wanted`.
QRect narrowedClearOf(const QRect& wanted, const QRegion& taken, int minWidth, int gap = 8);

} // namespace Placement
} // namespace platform::panels
