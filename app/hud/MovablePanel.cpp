#include "MovablePanel.h"

#include "panels/Placement.h"

#include "BrandPalette.h"
#include "HUDWidgetKit.h"
#include "panels/Popover.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

namespace {
platform::Clock* g_hoverClock = nullptr;
platform::Clock& hoverClock()
{
    return g_hoverClock ? *g_hoverClock : platform::Clock::system();
}
} // namespace

MovablePanel::MovablePanel(QWidget* parent) : Panel(parent)
{
    applyFlags();
}

// MARK: - Click-or-drag view

void MouseEatingView::setClock(platform::Clock* clock)
{
    g_hoverClock = clock;
}

MouseEatingView::MouseEatingView(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

MouseEatingView::~MouseEatingView()
{
    m_hoverShowWork.cancel();
    delete m_hoverPopover.data();
}

void MouseEatingView::pressAt(QPointF windowPoint)
{
    if (!window())
        return;
    m_hoverShowWork.cancel();
    closeHoverPopover();
    m_downLocation = windowPoint;
    m_dragOffset = windowPoint;
    m_didDrag = false;
}

void MouseEatingView::dragTo(QPointF globalPoint)
{
    QWidget* win = window();
    if (!win || !m_downLocation || !m_dragOffset)
        return;
    const QPointF windowPoint = globalPoint - QPointF(win->pos());
    const QPointF delta = windowPoint - *m_downLocation;
    if (!m_didDrag && QPointF::dotProduct(delta, delta) < 16)
        return;
    win->move((globalPoint - *m_dragOffset).toPoint());
    m_didDrag = true;
}

void MouseEatingView::release()
{
    if (!m_didDrag) {
        if (singleClickHandler)
            singleClickHandler();
    } else if (auto* panel = qobject_cast<MovablePanel*>(window()); panel && panel->onDragEnd) {
        panel->onDragEnd();
    }
    m_downLocation.reset();
    m_dragOffset.reset();
    m_didDrag = false;
}

void MouseEatingView::rightPress(QMouseEvent* event)
{
    m_hoverShowWork.cancel();
    closeHoverPopover();
    if (rightClickHandler)
        rightClickHandler(event);
}

void MouseEatingView::pointerEntered()
{
    if (hoverHint.isEmpty())
        return;
    m_hoverShowWork.cancel();
    QPointer<MouseEatingView> self(this);
    m_hoverShowWork = hoverClock().schedule(hoverDelay, this, [self] {
        if (self)
            self->showHoverPopover();
    });
}

void MouseEatingView::pointerExited()
{
    m_hoverShowWork.cancel();
    m_hoverShowWork = {};
    closeHoverPopover();
}

void MouseEatingView::showHoverPopover()
{
    m_hoverShowWork = {};
    if (hoverHint.isEmpty() || !window() || !window()->isVisible())
        return;
    closeHoverPopover();
    auto* popover = new HUDPopover(hoverHint, 11, 220, 10);
    popover->showRelativeTo(this, HUDPopover::Edge::top);
    m_hoverPopover = popover;
}

void MouseEatingView::closeHoverPopover()
{
    if (m_hoverPopover)
        m_hoverPopover->deleteLater();
    m_hoverPopover = nullptr;
}

void MouseEatingView::addRingAnimation(const QString& key, const QVariant& from, const QVariant& to)
{
    if (auto it = m_animations.find(key); it != m_animations.end() && it->second)
        it->second->stop();
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(600);
    animation->setStartValue(from);
    animation->setKeyValueAt(0.5, to);
    animation->setEndValue(from);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(animation, &QVariantAnimation::finished, this, [this] { update(); });
    m_animations[key] = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QStringList MouseEatingView::animationKeys() const
{
    QStringList keys;
    for (const auto& [key, animation] : m_animations)
        if (animation)
            keys << key;
    return keys;
}

void MouseEatingView::paintEvent(QPaintEvent*)
{
    QColor ring = borderColor;
    double width = borderWidth;
    for (const auto& [key, animation] : m_animations) {
        if (!animation || animation->state() != QAbstractAnimation::Running)
            continue;
        const QVariant value = animation->currentValue();
        if (value.typeId() == QMetaType::QColor)
            ring = value.value<QColor>();
        else
            width = value.toDouble();
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double inset = width > 0 ? width / 2 : 0;
    QPainterPath path;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    path.addRoundedRect(box, std::max(0.0, cornerRadius - inset), std::max(0.0, cornerRadius - inset));
    if (fill.isValid())
        painter.fillPath(path, fill);
    if (width > 0 && ring.alpha() > 0)
        painter.strokePath(path, QPen(ring, width));
}

void MouseEatingView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        rightPress(event);
        return;
    }
    if (event->button() == Qt::LeftButton)
        pressAt(event->scenePosition());
}

void MouseEatingView::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton)
        dragTo(event->globalPosition());
}

void MouseEatingView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_downLocation)
        release();
}

void MouseEatingView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    pointerEntered();
}

void MouseEatingView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    pointerExited();
}

// MARK: - Popover

HUDPopover::HUDPopover(const QString& text, double fontSize, double maxTextWidth, double inset)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setStaysAboveOtherPanels(true); // panels raised while it shows would hide what it explains
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("popoverText"));
    label->setWordWrap(true);
    label->setFont(hudSystemFont(fontSize));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, BrandPalette::brandWhite());
    label->setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(int(inset), int(inset * 0.8), int(inset), int(inset * 0.8));
    layout->addWidget(label);
    setTextWidth(maxTextWidth);
    // Any click outside closes it; nothing is grabbed.
    new platform::panels::PopoverDismissal(this, [this] { close(); });
}

void HUDPopover::setTextWidth(double maxTextWidth)
{
    auto* label = findChild<QLabel*>(QStringLiteral("popoverText"));
    const QFontMetricsF metrics(label->font());
    const QRectF bounds =
        metrics.boundingRect(QRectF(0, 0, maxTextWidth, 10000), Qt::TextWordWrap, label->text());
    label->setFixedSize(int(std::ceil(bounds.width())), int(std::ceil(bounds.height())));
    const QMargins margins = layout()->contentsMargins();
    setFixedSize(label->width() + margins.left() + margins.right(),
                 label->height() + margins.top() + margins.bottom());
}

QString HUDPopover::text() const
{
    const auto* label = findChild<QLabel*>(QStringLiteral("popoverText"));
    return label ? label->text() : QString();
}

void HUDPopover::otherPanelPlaced(const QRect& frame)
{
    if (!m_anchor || !frame.intersects(geometry()))
        return;
    // Once every panel of the new arrangement has its place.
    QPointer<HUDPopover> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->m_anchor && self->isVisible())
                self->showRelativeTo(self->m_anchor, self->m_edge);
        },
        Qt::QueuedConnection);
}

void HUDPopover::showRelativeTo(QWidget* view, Edge edge)
{
    m_anchor = view;
    m_edge = edge;
    const QRect anchor(view->mapToGlobal(QPoint(0, 0)), view->size());
    // The bubble stands next to what it explains, on the screen, and over as little of our other
    // floating windows (the Cockpit's cards) as it can, in the preferred order.
    const QScreen* screen = view->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // The view's own window is where the bubble points from; only the view itself is kept clear.
    const QRegion taken = platform::panels::Placement::takenRegion(this).subtracted(
                              platform::panels::Placement::coveredRegion(view->window())) +
                          QRegion(anchor);
    const auto covered = [&](const QRect& frame) {
        qint64 sum = 0;
        for (const QRect& overlap : taken.intersected(frame))
            sum += qint64(overlap.width()) * overlap.height();
        return sum;
    };
    // The first side of the view where a bubble of `size` covers nothing, else the one that
    // covers least; the cover it leaves.
    const auto beside = [&](QSize size, QPoint& origin) {
        const QPoint above(anchor.center().x() - size.width() / 2, anchor.top() - size.height() - 6);
        const QPoint below(anchor.center().x() - size.width() / 2, anchor.bottom() + 7);
        const QPoint right(anchor.right() + 9, anchor.center().y() - size.height() / 2);
        const QPoint left(anchor.left() - size.width() - 8, anchor.center().y() - size.height() / 2);
        const std::vector<QPoint> candidates = edge == Edge::top
                                                   ? std::vector<QPoint>{above, below, left, right}
                                                   : std::vector<QPoint>{right, left, above, below};
        const auto onScreen = [&](QPoint p) {
            if (area.isEmpty())
                return p;
            p.setX(std::clamp(p.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
            p.setY(std::clamp(p.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
            return p;
        };
        origin = onScreen(candidates.front());
        qint64 least = -1;
        for (const QPoint& candidate : candidates) {
            const QPoint placed = onScreen(candidate);
            const QRect frame(placed, size);
            if (frame.intersects(anchor))
                continue;
            const qint64 cover = covered(frame);
            if (least < 0 || cover < least) {
                least = cover;
                origin = placed;
            }
            if (cover == 0)
                break;
        }
        return least;
    };
    QPoint origin;
    if (beside(size(), origin) > 0 && !area.isEmpty()) {
        // No side of the view is free. Any place on the screen will do, at any width (narrower
        // wraps the text taller, wider makes it shorter): first one that hides no title strip of
        // the others, then no control, then the one that covers least of the panels that take
        // clicks, then least of all, nearest the view.
        QRegion strips = platform::panels::Placement::titleStripsOfOthers(this);
        for (const QRect& reserved : platform::panels::Placement::reservedAreas())
            strips += reserved; // the tray icon
        const QRegion controls = platform::panels::Placement::controlsOfOthers(this);
        QRegion solid;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<platform::panels::Panel*>(window);
                panel && panel != this && panel->isVisible() && !panel->ignoresMouseEvents())
                solid += platform::panels::Placement::coveredRegion(panel);
        const auto coveredOf = [](const QRegion& region, const QRect& frame) {
            qint64 sum = 0;
            for (const QRect& overlap : region.intersected(frame))
                sum += qint64(overlap.width()) * overlap.height();
            return sum;
        };
        const QMargins margins = layout()->contentsMargins();
        const int chrome = margins.left() + margins.right();
        const int full = width();
        QList<int> widths;
        for (int w = full; w >= std::min(full, 200); w -= 8)
            widths << w;
        for (int w = full + 24; w <= std::max(full, area.width() / 2); w += 24)
            widths << w;
        using Rank = std::tuple<bool, bool, qint64, qint64, qint64>;
        std::optional<Rank> bestRank;
        int bestWidth = full;
        for (int w : widths) {
            setTextWidth(w - chrome);
            QPoint side;
            beside(size(), side);
            // Also over drawn cards that let clicks through (the widget column): the bubble
            // stands above them.
            for (const QRect& frame :
                 {QRect(side, size()),
                  platform::panels::Placement::clearOf(QRect(side, size()), taken, area, 8, strips, controls),
                  platform::panels::Placement::clearOf(QRect(side, size()), solid + QRegion(anchor), area, 8,
                                                       strips, controls)}) {
                if (frame.intersects(anchor))
                    continue;
                const QPoint away = frame.center() - anchor.center();
                const QRect margin = frame.adjusted(-8, -8, 8, 8);
                const Rank rank{strips.intersects(frame), controls.intersects(frame),
                                coveredOf(solid, margin), covered(margin),
                                qint64(away.x()) * away.x() + qint64(away.y()) * away.y()};
                if (!bestRank || rank < *bestRank) {
                    bestRank = rank;
                    bestWidth = w;
                    origin = frame.topLeft();
                }
            }
        }
        setTextWidth(bestWidth - chrome);
    }
    move(origin);
    orderFront();
}

void HUDPopover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = BrandPalette::brandCard();
    painter.setPen(QPen(BrandPalette::brandBorder(), 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}
