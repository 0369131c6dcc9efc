#include "panels/Placement.h"

#include "panels/Panel.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

namespace platform::panels::Placement {

namespace {

std::function<QList<QRect>()>& reservedProvider()
{
    static std::function<QList<QRect>()> provider;
    return provider;
}

std::function<QList<QRect>()>& preferredClearProvider()
{
    static std::function<QList<QRect>()> provider;
    return provider;
}

const char* const anchoredProperty = "kestrelonPlacementAnchored";
const char* const claimedProperty = "kestrelonPlacementClaimed";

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

namespace {

// The part of a window it draws, in its own coordinates (none: all of it). A panel's own shape:
// what windows above it leave out of its mask is no room for another panel.
QRegion drawnShape(const QWidget* window)
{
    const auto* panel = qobject_cast<const Panel*>(window);
    return panel ? panel->shape() : window->mask();
}

} // namespace

void setPreferredClearAreas(std::function<QList<QRect>()> provider)
{
    preferredClearProvider() = std::move(provider);
}

QRegion preferredClearRegion()
{
    QRegion region;
    if (preferredClearProvider())
        for (const QRect& r : preferredClearProvider()())
            if (r.isValid() && !r.isEmpty())
                region += r;
    return region;
}

QRegion coveredRegion(const QWidget* window)
{
    if (!window)
        return {};
    const QRect frame = window->geometry();
    const QRegion mask = drawnShape(window);
    if (mask.isEmpty())
        return QRegion(frame);
    return mask.translated(frame.topLeft()).intersected(frame);
}

QRegion controlsOfOthers(const QWidget* except)
{
    QRegion controls;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(window);
            panel && panel != except && panel->isVisible() && panel->windowOpacity() > 0)
            controls += panel->controlsRegion();
    return controls;
}

QRegion titleStripsOfOthers(const QWidget* except)
{
    QRegion strips;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(window);
            panel && panel != except && panel->isVisible() && panel->windowOpacity() > 0)
            strips += panel->titleStrip();
    return strips;
}

void setAnchored(QWidget* window, bool anchored)
{
    if (window)
        window->setProperty(anchoredProperty, anchored);
}

void setClaimed(QWidget* window, const QRect& claim)
{
    if (window)
        window->setProperty(claimedProperty, claim);
}

QRegion takenRegion(const QWidget* except)
{
    return takenRegion([except](const QWidget* window) { return window == except; });
}

QRegion takenRegion(const std::function<bool(const QWidget*)>& skip)
{
    QRegion taken;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!qobject_cast<Panel*>(window) || skip(window))
            continue;
        const bool anchored = window->property(anchoredProperty).toBool();
        if (window->isVisible() && window->windowOpacity() > 0) {
            taken += coveredRegion(window);
            taken += window->property(claimedProperty).toRect();
        } else if (anchored && !drawnShape(window).isEmpty())
            taken += coveredRegion(window);
    }
    for (const QRect& r : reservedAreas())
        taken += r;
    return taken;
}

QRect clearOf(const QRect& wanted, const QRegion& taken, const QRect& area, int gap, const QRegion& avoid,
              const QRegion& avoidNext)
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
    for (const QRegion* edges : {&taken, &avoid, &avoidNext}) {
        for (const QRect& r : *edges) {
            xs.insert(r.left() - gap - w);
            xs.insert(r.left() + r.width() + gap);
            ys.insert(r.top() - gap - h);
            ys.insert(r.top() + r.height() + gap);
        }
    }
    QRect best = clamp(wanted.x(), wanted.y());
    // Ranked by: hides title strips, then controls, then how much it covers, then how far it moved.
    std::tuple<bool, bool, qint64, qint64> bestRank{true, true, std::numeric_limits<qint64>::max(),
                                                    std::numeric_limits<qint64>::max()};
    for (int x : xs) {
        for (int y : ys) {
            const QRect candidate = clamp(x, y);
            const qint64 dx = candidate.x() - wanted.x(), dy = candidate.y() - wanted.y();
            const std::tuple<bool, bool, qint64, qint64> rank{
                avoid.intersects(candidate), avoidNext.intersects(candidate), coverOf(candidate, taken, gap),
                dx * dx + dy * dy};
            if (rank < bestRank) {
                best = candidate;
                bestRank = rank;
            }
        }
    }
    return best;
}

qint64 coverOf(const QRect& frame, const QRegion& taken, int gap)
{
    return areaOf(taken.intersected(frame.adjusted(-gap, -gap, gap, gap)));
}

std::optional<QRect> fittedClearOf(const QRect& wanted, const QSize& minimum, const QRegion& taken,
                                   const QRect& area, int gap, const HeightForWidth& leastHeightForWidth)
{
    const QSize least = minimum.boundedTo(wanted.size());
    const auto fitting = [&](const QSize& size) -> std::optional<QRect> {
        const QRect placed = clearOf(QRect(wanted.topLeft(), size), taken, area, gap);
        if (coverOf(placed, taken, gap) == 0)
            return placed;
        return std::nullopt;
    };
    if (auto placed = fitting(wanted.size()))
        return placed;
    // A frame that fits still fits when smaller: the largest one between `low` (which must fit)
    // and `high` (which does not) is found by halving.
    const auto largest = [&](int low, int high, const std::function<QSize(int)>& sizeOf) {
        std::optional<QRect> best = fitting(sizeOf(low));
        if (!best)
            return best;
        while (high - low > 1) {
            const int middle = low + (high - low) / 2;
            if (auto placed = fitting(sizeOf(middle))) {
                best = placed;
                low = middle;
            } else {
                high = middle;
            }
        }
        return best;
    };
    // Height first, then narrower at the least height.
    if (auto placed = largest(least.height(), wanted.height(),
                              [&](int height) { return QSize(wanted.width(), height); }))
        return placed;
    if (auto placed =
            largest(least.width(), wanted.width(), [&](int width) { return QSize(width, least.height()); }))
        return placed;
    if (!leastHeightForWidth || area.isEmpty())
        return std::nullopt;
    // Wider, for content that then needs fewer lines: the narrowest width whose least height fits,
    // as tall as it can be there up to the wanted height.
    int lowest = least.height();
    for (int width = wanted.width() + 4; width <= area.width(); width += 4) {
        const int height = std::clamp(leastHeightForWidth(width), 1, std::max(1, wanted.height()));
        if (height >= lowest)
            continue;
        lowest = height;
        if (fitting(QSize(width, height)))
            return largest(height, wanted.height(), [&](int h) { return QSize(width, h); });
    }
    return std::nullopt;
}

namespace {

// The frames of `items` laid out by one way of starting them (see packedClearOf), or nothing.
using Start = std::function<QRect(const Item&)>;
std::optional<QList<QRect>> laidOut(const QList<Item>& items, const Start& start, const QRegion& taken,
                                    const QRect& area, int gap)
{
    QList<qsizetype> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    const auto leastArea = [&](qsizetype i) {
        const QSize least = items[i].minimum.boundedTo(items[i].wanted.size());
        return qint64(least.width()) * least.height();
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return leastArea(a) > leastArea(b); });
    QList<QRect> placed(items.size());
    QRegion laid = taken;
    for (qsizetype i : order) {
        const auto frame =
            fittedClearOf(start(items[i]), items[i].minimum, laid, area, gap, items[i].leastHeightForWidth);
        if (!frame)
            return std::nullopt;
        placed[i] = *frame;
        laid += *frame;
    }
    return placed;
}

} // namespace

std::optional<QList<QRect>> packedClearOf(const QList<Item>& items, const QRegion& taken, const QRect& area,
                                          int gap)
{
    // Each nearest its own place first; failing that, all at their least heights stacked from a
    // corner of the area, where free space is not cut up between them.
    struct Way
    {
        Start start;
        int gap;
    };
    QList<Way> ways{{[](const Item& item) { return item.wanted; }, gap}};
    // Touching edges are better than covering: the last tries leave no gap between them.
    for (const int spacing : {gap, 0})
        for (const QPoint corner : {area.topLeft(), area.bottomLeft(), area.topRight(), area.bottomRight()})
            ways.append({[corner](const Item& item) {
                             const QSize size(
                                 item.wanted.width(),
                                 std::min(item.wanted.height(), std::max(item.minimum.height(), 1)));
                             return QRect(corner, size);
                         },
                         spacing});
    // Of the ways that fit, the one that keeps the most of the frames' size, then moves them least;
    // ways without a gap only where none with one fits.
    std::optional<QList<QRect>> best;
    std::pair<qint64, qint64> bestScore{-1, 0};
    for (const Way& way : ways) {
        if (best && way.gap < gap)
            break;
        std::optional<QList<QRect>> placed = laidOut(items, way.start, taken, area, way.gap);
        if (!placed)
            continue;
        // The room left over goes back, the first item first: each takes the largest height up to
        // its wanted one with which the others still fit (laid out the same way).
        QList<Item> grown = items;
        for (qsizetype k = 0; k < grown.size(); ++k) {
            const QRect got = (*placed)[k];
            int low = got.height(), high = std::max(grown[k].wanted.height(), low);
            const auto with = [&](int height) {
                QList<Item> trial = grown;
                trial[k] = {QRect(grown[k].wanted.topLeft(), QSize(got.width(), height)),
                            QSize(got.width(), height)};
                return laidOut(trial, way.start, taken, area, way.gap);
            };
            while (high > low) {
                const int middle = low + (high - low + 1) / 2;
                if (auto laid = with(middle)) {
                    low = middle;
                    placed = laid;
                } else {
                    high = middle - 1;
                }
            }
            const QSize kept = (*placed)[k].size();
            grown[k] = {QRect(grown[k].wanted.topLeft(), kept), kept};
        }
        qint64 size = 0, moved = 0;
        for (qsizetype k = 0; k < items.size(); ++k) {
            const QRect& frame = (*placed)[k];
            size += qint64(frame.width()) * frame.height();
            const QPoint d = frame.topLeft() - items[k].wanted.topLeft();
            moved += qint64(d.x()) * d.x() + qint64(d.y()) * d.y();
        }
        if (size > bestScore.first || (size == bestScore.first && moved < bestScore.second)) {
            bestScore = {size, moved};
            best = placed;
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
