#include "panels/Panel.h"

#include "panels/FrontWindow.h"
#include "panels/Placement.h"
#include "panels/ScreenFrames.h"
#include "panels/WindowDrag.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextEdit>
#include <QVariantAnimation>
#include <QWindow>

namespace platform::panels {

namespace {
bool g_animationsEnabled = true;
quint64 g_placements = 0;
bool g_roomBackPending = false;

// A short-lived panel kept above the rest (a bubble) is no obstacle to placing the others: it
// steps aside itself when one is placed where it stands.
bool keptAbove(const QWidget* window)
{
    const auto* panel = qobject_cast<const Panel*>(window);
    return panel && panel->staysAboveOtherPanels();
}
} // namespace

bool Panel::animationsEnabled()
{
    return g_animationsEnabled;
}

void Panel::setAnimationsEnabled(bool enabled)
{
    g_animationsEnabled = enabled;
}

Panel::Panel(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    applyFlags();
}

Panel::~Panel()
{
    stopFade();
}

void Panel::applyFlags()
{
    // An ordinary window, not a utility one: mutter, metacity and xfwm4 keep a utility window
    // without a parent above every ordinary window of the application, the ones the user opens too.
    // Which is what a popover wants: it also comes over the application's dialogs, which those
    // window managers keep above its ordinary windows alike.
    Qt::WindowFlags flags =
        (m_popover ? Qt::Tool : Qt::Window) | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (floatsAbove())
        flags |= Qt::WindowStaysOnTopHint;
    if (!canBecomeKey())
        flags |= Qt::WindowDoesNotAcceptFocus;
    if (m_ignoresMouse) {
        // A reparenting window manager's frame would take the clicks the window lets through:
        // a pass-through panel has no frame.
        flags |= Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint;
    }
    const bool bypassChanges =
        windowHandle() && bool(windowHandle()->flags() & Qt::X11BypassWindowManagerHint) != m_ignoresMouse;
    if (bypassChanges) {
        const bool visible = isVisible();
        const QRect frame = geometry();
        setWindowFlags(flags);
        setGeometry(frame);
        if (visible)
            orderFront();
    } else if (windowHandle()) {
        // Changing the widget's flags would hide and re-create the window: change the native
        // window's in place.
        overrideWindowFlags(flags);
        windowHandle()->setFlags(flags);
    } else {
        setWindowFlags(flags);
    }
}

QRectF Panel::screenFrame() const
{
    return ScreenFrames::fromQt(QRectF(geometry()));
}

void Panel::setScreenFrame(const QRectF& frame)
{
    setGeometry(ScreenFrames::toQt(frame).toRect());
}

void Panel::orderFront()
{
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    if (!isVisible())
        show();
    FrontWindow::raisePanel(this);
    raisePanelsStayingAbove();
    // Raised past the window manager, it would cover the window the user asked for.
    FrontWindow::hideUnderWindowsAbove(this);
}

void Panel::makeKeyAndOrderFront()
{
    if (!isVisible())
        show();
    raise();
    raisePanelsStayingAbove();
    if (canBecomeKey()) {
        FrontWindow::panelMadeKey(this);
        activateWindow();
    }
}

void Panel::raisePanelsStayingAbove()
{
    // After the window manager has mapped or raised this one: the requests go out in order.
    QPointer<Panel> self(this);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* panel = qobject_cast<Panel*>(window);
        if (!panel || panel == this || !(panel->m_staysAbove || m_staysAbove))
            continue;
        QPointer<Panel> other(panel);
        QMetaObject::invokeMethod(
            panel,
            [self, other] {
                if (!self || !other || !self->isVisible() || !other->isVisible())
                    return;
                Panel* top = self->m_staysAbove ? self.data() : other.data();
                Panel* under = top == self ? other.data() : self.data();
                // A click-through panel no window manager stacks: it leaves the place out.
                if (under->ignoresMouseEvents())
                    FrontWindow::hideUnderWindowsAbove(under);
                else
                    FrontWindow::raisePanel(top);
            },
            Qt::QueuedConnection);
    }
}

void Panel::orderOut()
{
    hide();
}

bool Panel::isKeyWindow() const
{
    return isActiveWindow();
}

void Panel::setIgnoresMouseEvents(bool ignores)
{
    if (ignores == m_ignoresMouse)
        return;
    m_ignoresMouse = ignores;
    applyFlags();
    if (!ignores)
        setCoveredByWindowsAbove({}); // the window manager stacks it now
    else
        FrontWindow::hideUnderWindowsAbove(this);
}

void Panel::setShape(const QRegion& shape)
{
    m_shape = shape;
    applyShape();
}

void Panel::setCoveredByWindowsAbove(const QRegion& covered)
{
    if (covered == m_coveredByWindowsAbove)
        return;
    m_coveredByWindowsAbove = covered;
    applyShape();
}

void Panel::applyShape()
{
    if (m_shape.isEmpty() && m_coveredByWindowsAbove.isEmpty()) {
        clearMask();
        return;
    }
    QRegion shown = m_shape.isEmpty() ? QRegion(rect()) : m_shape;
    shown -= m_coveredByWindowsAbove.translated(-geometry().topLeft());
    // An empty mask would show the whole window.
    setMask(shown.isEmpty() ? QRegion(-1, -1, 1, 1) : shown);
}

void Panel::setHints(const PanelHints::Hints& hints)
{
    m_hints = hints;
    applyFlags();
    if (windowHandle())
        PanelHints::apply(windowHandle(), floatingHints());
}

void Panel::setPopover(bool popover)
{
    if (popover == m_popover)
        return;
    m_popover = popover;
    applyFlags();
}

void Panel::setBelowFrontWindows(bool below)
{
    if (below == m_belowFrontWindows)
        return;
    m_belowFrontWindows = below;
    applyFlags();
    if (windowHandle())
        PanelHints::apply(windowHandle(), floatingHints());
}

PanelHints::Hints Panel::floatingHints() const
{
    PanelHints::Hints hints = m_hints;
    hints.above = floatsAbove();
    return hints;
}

void Panel::setAlphaValue(double alpha)
{
    stopFade();
    m_alpha = std::clamp(alpha, 0.0, 1.0);
    applyOpacity(m_alpha);
}

void Panel::applyOpacity(double alpha)
{
    const bool wasSeen = windowOpacity() > 0;
    setWindowOpacity(alpha);
    // A panel the user works in that comes into sight or goes out of it: the click-through panels
    // show again only what no such panel stands over.
    if (!m_ignoresMouse && isVisible() && wasSeen != (alpha > 0))
        FrontWindow::hideClickThroughPanelsUnderWindowsAbove();
}

void Panel::stopFade()
{
    if (m_fade) {
        m_fade->stop();
        delete m_fade.data();
    }
}

bool Panel::isFading() const
{
    return m_fade && m_fade->state() == QAbstractAnimation::Running;
}

void Panel::fadeTo(double alpha, int durationMs, std::function<void()> completion)
{
    stopFade();
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (!g_animationsEnabled || durationMs <= 0 || qFuzzyCompare(alpha + 1, m_alpha + 1)) {
        m_alpha = alpha;
        applyOpacity(alpha);
        if (completion)
            completion();
        return;
    }
    auto* fade = new QVariantAnimation(this);
    fade->setStartValue(m_alpha);
    fade->setEndValue(alpha);
    fade->setDuration(durationMs);
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_alpha = value.toDouble();
        applyOpacity(m_alpha);
    });
    connect(fade, &QVariantAnimation::finished, this,
            [this, fade, alpha, completion = std::move(completion)] {
                m_alpha = alpha;
                applyOpacity(alpha);
                fade->deleteLater();
                if (completion)
                    completion();
            });
    m_fade = fade;
    fade->start();
}

void Panel::performDrag(QPoint globalPress)
{
    WindowDrag::begin(this, globalPress, [this] { emit dragEnded(); });
}

void Panel::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (!m_coveredByWindowsAbove.isEmpty())
        applyShape();
    emit moved();
}

void Panel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_coveredByWindowsAbove.isEmpty())
        applyShape();
    if (!m_placing && m_autoPlaced && m_wanted.isValid())
        m_wanted.setSize(size()); // the size it asks for itself (its content changed)
    // A panel the application placed that grows over another one (its content came in after it
    // was placed) moves clear again.
    if (m_autoPlaced && !m_placing && isVisible() && Placement::takenRegion([this](const QWidget* window) {
                                                         return window == this || keptAbove(window);
                                                     }).intersects(Placement::coveredRegion(this)))
        placeClearOfOthersFrom(geometry());
    // A panel the application placed that gets smaller (collapsed) leaves room to the others.
    const QSize old = event->oldSize();
    if (!m_placing && m_autoPlaced && isVisible() && old.isValid() &&
        (event->size().width() < old.width() || event->size().height() < old.height()))
        giveRoomBackSoon();
    emit resized();
}

void Panel::placeClearOfOthersWhenShown(bool place)
{
    m_placeWhenShown = place;
    if (place)
        m_wanted = QRect(); // the frame it has when shown is its default
}

void Panel::setPlacedGeometry(const QRect& frame)
{
    if (frame == geometry())
        return;
    // Content that scrolls lets the placement make a panel smaller than its minimum.
    if (frame.width() < minimumWidth() || frame.height() < minimumHeight())
        setMinimumSize(minimumSize().boundedTo(frame.size()));
    m_placing = true;
    setGeometry(frame);
    m_placing = false;
}

void Panel::placeClearOfOthers()
{
    placeClearOfOthersFrom(m_wanted.isValid() ? m_wanted : geometry());
}

void Panel::placeClearOfOthersFrom(const QRect& start)
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRegion taken =
        Placement::takenRegion([this](const QWidget* window) { return window == this || keptAbove(window); });
    if (!m_wanted.isValid())
        m_wanted = start;
    m_autoPlaced = true;
    const auto heightForWidth = [](const Panel* panel) {
        return [panel](int width) { return panel->leastHeightForWidth(width); };
    };
    // Off the areas to keep clear (the meeting window's title bar) where it fits so, else over them.
    const QRegion preferredClear = Placement::preferredClearRegion();
    std::optional<QRect> placed;
    if (!preferredClear.isEmpty())
        placed = Placement::fittedClearOf(start, leastSize(), taken + preferredClear, area, 8,
                                          heightForWidth(this));
    if (!placed)
        placed = Placement::fittedClearOf(start, leastSize(), taken, area, 8, heightForWidth(this));
    QList<QRect> movedOthers;
    // Failing that, this one is laid out again with the others that give way, clear of
    // everything else: first those that give way readily, then with the last ones too.
    for (const bool withLast : {false, true}) {
        if (placed || !m_givesWay)
            break;
        QList<Panel*> movable;
        bool anyLast = false;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* other = qobject_cast<Panel*>(window);
            if (other && other != this && other->isVisible() && other->windowOpacity() > 0 &&
                other->givesWay() && !other->m_placing &&
                !other->property("kestrelonPlacementAnchored").toBool()) {
                anyLast = anyLast || other->m_givesWayLast;
                if (withLast || !other->m_givesWayLast)
                    movable << other;
            }
        }
        if (movable.isEmpty() || (withLast && !anyLast))
            continue;
        const QRegion fixed = Placement::takenRegion([&](const QWidget* window) {
            return window == this || keptAbove(window) ||
                   movable.contains(qobject_cast<Panel*>(const_cast<QWidget*>(window)));
        });
        QList<Placement::Item> items{{start, leastSize(), heightForWidth(this)}};
        // The others near where they stand, at the size they ask for: room goes back to them.
        for (Panel* other : movable)
            items << Placement::Item{
                QRect(other->pos(), other->m_wanted.isValid() ? other->m_wanted.size() : other->size()),
                other->leastSize(), heightForWidth(other)};
        std::optional<QList<QRect>> laid;
        if (!preferredClear.isEmpty())
            laid = Placement::packedClearOf(items, fixed + preferredClear, area);
        if (!laid)
            laid = Placement::packedClearOf(items, fixed, area);
        if (laid) {
            placed = laid->front();
            for (qsizetype i = 0; i < movable.size(); ++i) {
                Panel* other = movable[i];
                if ((*laid)[i + 1] != other->geometry()) {
                    other->setPlacedGeometry((*laid)[i + 1]);
                    movedOthers << (*laid)[i + 1];
                }
            }
        }
    }
    const bool covering = !placed;
    if (!placed)
        placed = leastCoveringPlace();
    setPlacedGeometry(*placed);
    if (covering) {
        // Shown last, it lies above the others it covers: those that give way and whose title
        // strip it hides step aside, and are raised above it once it shows.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* other = qobject_cast<Panel*>(window);
            if (!other || other == this || !other->isVisible() || other->windowOpacity() <= 0 ||
                !other->givesWay() || other->m_placing || !other->titleStrip().intersects(*placed))
                continue;
            const QRect aside = other->leastCoveringPlace(titleStrip());
            if (aside == other->geometry())
                continue;
            other->setPlacedGeometry(aside);
            movedOthers << aside;
            QPointer<Panel> raised(other);
            QMetaObject::invokeMethod(
                other,
                [raised] {
                    if (raised && raised->isVisible())
                        FrontWindow::raisePanel(raised);
                },
                Qt::QueuedConnection);
        }
    }
    movedOthers << *placed;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* other = qobject_cast<Panel*>(window); other && other != this && other->isVisible())
            for (const QRect& frame : movedOthers)
                if (frame != other->geometry())
                    other->otherPanelPlaced(frame);
}

void Panel::giveRoomBackSoon()
{
    if (g_roomBackPending)
        return;
    g_roomBackPending = true;
    QMetaObject::invokeMethod(
        qApp,
        [] {
            g_roomBackPending = false;
            giveRoomBack();
        },
        Qt::QueuedConnection);
}

void Panel::giveRoomBack()
{
    QList<Panel*> placed;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(window); panel && panel->isVisible() &&
                                                        panel->windowOpacity() > 0 && panel->m_autoPlaced &&
                                                        panel->m_wanted.isValid())
            placed << panel;
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Panel* a, const Panel* b) { return a->m_placedOrder < b->m_placedOrder; });
    const auto size = [](const QRect& r) { return qint64(r.width()) * r.height(); };
    for (Panel* panel : placed) {
        const QRect now = panel->geometry();
        if (now == panel->m_wanted)
            continue;
        QScreen* screen = panel->screen() ? panel->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            continue;
        const QRegion taken = Placement::takenRegion(
            [panel](const QWidget* window) { return window == panel || keptAbove(window); });
        const auto fitted = [&](const QRegion& clearOf) {
            return Placement::fittedClearOf(panel->m_wanted, panel->leastSize(), clearOf,
                                            screen->availableGeometry(), 8,
                                            [panel](int width) { return panel->leastHeightForWidth(width); });
        };
        const QRegion preferredClear = Placement::preferredClearRegion();
        std::optional<QRect> candidate;
        if (!preferredClear.isEmpty() && !preferredClear.intersects(now))
            candidate = fitted(taken + preferredClear);
        if (!candidate)
            candidate = fitted(taken);
        if (!candidate || *candidate == now)
            continue;
        // Taken back: a larger frame, or any clear one for a panel that had to cover another. A
        // panel is not moved for its place alone: the user may be reading it.
        if (Placement::coverOf(now, taken) == 0 && size(*candidate) <= size(now))
            continue;
        panel->setPlacedGeometry(*candidate);
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* other = qobject_cast<Panel*>(window); other && other != panel && other->isVisible())
                other->otherPanelPlaced(*candidate);
    }
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(window); panel && panel->isVisible())
            panel->roomFreed();
}

bool Panel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
        windowHandle()->removeEventFilter(this);
        raisePanelsStayingAbove();
    }
    return QWidget::eventFilter(watched, event);
}

QSize Panel::leastSize() const
{
    QSize least = placementMinimum();
    if (QLayout* layout = this->layout()) {
        const QSize needed = layout->minimumSize();
        least.setWidth(std::max(least.width(), needed.width()));
        const int height =
            layout->hasHeightForWidth() ? layout->minimumHeightForWidth(least.width()) : needed.height();
        least.setHeight(std::max(least.height(), height));
    }
    return least.boundedTo(maximumSize());
}

int Panel::leastHeightForWidth(int width) const
{
    const QSize floor = placementMinimum();
    int height = floor.height();
    if (QLayout* layout = this->layout(); layout && layout->hasHeightForWidth())
        height = std::max(height, layout->minimumHeightForWidth(std::max(width, floor.width())));
    else if (layout)
        height = std::max(height, layout->minimumSize().height());
    return std::min(height, maximumHeight());
}

QRect Panel::leastCoveringPlace(const QRegion& alsoAvoid) const
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return geometry();
    // Panels kept above the rest would hide its own title strip. Drawn cards that let clicks
    // through have nothing to press: they are covered first, and stacked under it.
    QRegion strips = Placement::titleStripsOfOthers(this) + alsoAvoid;
    QRegion clickThrough;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* other = qobject_cast<Panel*>(window); other && other != this && other->isVisible()) {
            if (other->m_staysAbove)
                strips += Placement::coveredRegion(other);
            else if (other->m_ignoresMouse)
                clickThrough += Placement::coveredRegion(other);
        }
    // At its least size it covers the least.
    const QRect least(geometry().topLeft(), leastSize().boundedTo(geometry().size()));
    return Placement::clearOf(least, Placement::takenRegion(this) - clickThrough, screen->availableGeometry(),
                              8, strips, Placement::controlsOfOthers(this));
}

QRegion Panel::titleStrip() const
{
    if (m_ignoresMouse)
        return {};
    QRegion strip;
    for (const QWidget* child : findChildren<QWidget*>())
        if (child->property(titleStripProperty).toBool() && child->isVisibleTo(this))
            strip += QRect(child->mapTo(this, QPoint(0, 0)) + geometry().topLeft(), child->size());
    if (strip.isEmpty())
        strip = QRect(geometry().topLeft(), QSize(width(), std::min(height(), 32)));
    return strip;
}

QRegion Panel::controlsRegion() const
{
    if (m_ignoresMouse)
        return {};
    QRegion controls = titleStrip();
    for (const QWidget* child : findChildren<QWidget*>()) {
        const bool control =
            qobject_cast<const QAbstractButton*>(child) || qobject_cast<const QLineEdit*>(child) ||
            qobject_cast<const QComboBox*>(child) || qobject_cast<const QAbstractSlider*>(child) ||
            qobject_cast<const QAbstractSpinBox*>(child) ||
            (qobject_cast<const QTextEdit*>(child) && !static_cast<const QTextEdit*>(child)->isReadOnly()) ||
            (qobject_cast<const QPlainTextEdit*>(child) &&
             !static_cast<const QPlainTextEdit*>(child)->isReadOnly());
        if (control && child->isVisibleTo(this))
            controls += QRect(child->mapTo(this, QPoint(0, 0)) + geometry().topLeft(), child->size());
    }
    return controls;
}

void Panel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    giveRoomBackSoon();
}

bool Panel::event(QEvent* event)
{
    // Polished once, before the native window is made: a panel that never becomes key must not
    // take the focus the window manager gives a window it maps.
    if (event->type() == QEvent::Polish)
        applyFlags();
    return QWidget::event(event);
}

void Panel::showEvent(QShowEvent* event)
{
    // Placed before it is mapped, so it never shows over another panel first.
    if (m_placeWhenShown) {
        m_placeWhenShown = false;
        m_placedOrder = ++g_placements;
        placeClearOfOthers();
    } else if (m_autoPlaced && m_wanted.isValid()) {
        // Shown again (the next meeting, the composer summoned again): placed anew from its own
        // place, among the panels that stand now.
        m_placedOrder = ++g_placements;
        placeClearOfOthersFrom(m_wanted);
    }
    QWidget::showEvent(event);
    raisePanelsStayingAbove();
    // Stacking another window under this one needs this one mapped: once it is, again.
    if (m_staysAbove && windowHandle())
        windowHandle()->installEventFilter(this);
    // Qt rewrites the window state when it maps the window; say ours again once it is mapped.
    PanelHints::apply(windowHandle(), floatingHints());
}

} // namespace platform::panels
