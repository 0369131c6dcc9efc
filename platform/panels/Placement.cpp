#include "panels/Placement.h"

#include "panels/Panel.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <limits>
#include <set>

namespace platform::panels::Placement {

namespace {

std::function<QList<QRect>()>& reservedProvider()
{
    static std::function<QList<QRect>()> provider;
    return provider;
}

const char* const anchoredProperty = "kestrelonPlacementAnchored";

qint64 areaOf(const QRegion& region)
{
    qint64 sum = 0;
    for (const QRect& r : region)
        sum += qint64(r.width()) * r.height();
    return sum;
}

} // namespace

void setReservedAreas(std::function<QList<QRect>()> provider)
{
    reservedProvider() = std::move(provider);
}

QList<QRect> reservedAreas()
{
    QList<QRect> areas;
    if (reservedProvider())
        for (const QRect& r : reservedProvider()())
            if (r.isValid() && !r.isEmpty())
                areas << r;
    return areas;
}

QRegion coveredRegion(const QWidget* window)
{
    if (!window)
        return {};
    const QRect frame = window->geometry();
    const QRegion mask = window->mask();
    if (mask.isEmpty())
        return QRegion(frame);
    return mask.translated(frame.topLeft()).intersected(frame);
}

void setAnchored(QWidget* window, bool anchored)
{
    if (window)
        window->setProperty(anchoredProperty, anchored);
}

QRegion takenRegion(const QWidget* except)
{
    QRegion taken;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == except || !qobject_cast<Panel*>(window))
            continue;
        const bool anchored = window->property(anchoredProperty).toBool();
        if (window->isVisible() && window->windowOpacity() > 0)
            taken += coveredRegion(window);
        else if (anchored && !window->mask().isEmpty())
            taken += coveredRegion(window);
    }
    for (const QRect& r : reservedAreas())
        taken += r;
    return taken;
}

QRect clearOf(const QRect& wanted, const QRegion& taken, const QRect& area, int gap)
{
    if (area.isEmpty())
        return wanted;
    const int w = std::min(wanted.width(), area.width());
    const int h = std::min(wanted.height(), area.height());
    const auto clamp = [&](int x, int y) {
        x = std::clamp(x, area.left(), area.left() + area.width() - w);
        y = std::clamp(y, area.top(), area.top() + area.height() - h);
        return QRect(x, y, w, h);
    };
    std::set<int> xs{wanted.x(), area.left(), area.left() + area.width() - w};
    std::set<int> ys{wanted.y(), area.top(), area.top() + area.height() - h};
    for (const QRect& r : taken) {
        xs.insert(r.left() - gap - w);
        xs.insert(r.left() + r.width() + gap);
        ys.insert(r.top() - gap - h);
        ys.insert(r.top() + r.height() + gap);
    }
    QRect best = clamp(wanted.x(), wanted.y());
    qint64 bestCover = std::numeric_limits<qint64>::max();
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (int x : xs) {
        for (int y : ys) {
            const QRect candidate = clamp(x, y);
            const qint64 cover = areaOf(taken.intersected(candidate.adjusted(-gap, -gap, gap, gap)));
            const qint64 dx = candidate.x() - wanted.x(), dy = candidate.y() - wanted.y();
            const qint64 distance = dx * dx + dy * dy;
            if (cover < bestCover || (cover == bestCover && distance < bestDistance)) {
                best = candidate;
                bestCover = cover;
                bestDistance = distance;
            }
        }
    }
    return best;
}

QRect narrowedClearOf(const QRect& wanted, const QRegion& taken, int minWidth, int gap)
{
    const QRegion blocking = taken.intersected(wanted.adjusted(-gap, -gap, gap, gap));
    if (blocking.isEmpty())
        return wanted;
    // What stays free of the row, as [left, right) stretches.
    QRegion freeRow(wanted.x(), 0, wanted.width(), 1);
    for (const QRect& r : blocking)
        freeRow -= QRect(r.x() - gap, 0, r.width() + 2 * gap, 1);
    QRect best;
    for (const QRect& stretch : freeRow)
        if (stretch.width() > best.width())
            best = stretch;
    if (best.width() < minWidth)
        return wanted;
    return QRect(best.x(), wanted.y(), best.width(), wanted.height());
}

} // namespace platform::panels::Placement
