#include "panels/FrontWindow.h"

#include "panels/CloseKeys.h"
#include "panels/Panel.h"
#include "panels/PanelHints.h"
#include "panels/ScreenFit.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace platform::panels::FrontWindow {

namespace {

const char* const trackedProperty = "kestrelonFrontWindow";
const char* const staysProperty = "kestrelonFrontWindowStays";
const char* const popoverProperty = "kestrelonPopover";
const char* const raiseWhenExposedProperty = "kestrelonRaiseWhenExposed";
const char* const placedUntilProperty = "kestrelonPlacedUntil";
const char* const shownProperty = "kestrelonShown";
// How long a window the user opened is still being placed: a busy machine's window manager can
// take seconds to frame it, and Qt learns the frame's size after placing the window by a stale one.
constexpr qint64 kPlacingMilliseconds = 10000;

bool g_everyOrdinaryWindow = false;
// The panels are out of the above layer: a window the user opened stands in front.
bool g_panelsBelow = false;
// They left it and may lie under another program's window: raised among ordinary windows once
// one of ours is active.
bool g_raisePanelsBelow = false;
// The window the user was in when they were raised, where the window manager takes the raise of a
// window that takes focus for its activation: a panel handed the keys that way hands them back.
QPointer<QWidget> g_keepsKeys;
QDeadlineTimer g_keepsKeysUntil;

} // namespace

bool isOrdinaryWindow(const QWidget* window)
{
    if (!window->isWindow() || qobject_cast<const Panel*>(window) || window->inherits("QSystemTrayIconSys"))
        return false;
    switch (window->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Drawer:
    case Qt::Tool:
        break;
    default:
        return false;
    }
    return !(window->windowFlags() & (Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput));
}

namespace {

bool isFloating(const QWidget* window)
{
    return window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

// In the panels' layer (kept above ordinary windows) or back among ordinary windows.
void setFloating(QWidget* window, bool floating)
{
    Qt::WindowFlags flags = window->windowFlags();
    if (flags.testFlag(Qt::WindowStaysOnTopHint) == floating)
        return;
    flags.setFlag(Qt::WindowStaysOnTopHint, floating);
    if (QWindow* handle = window->windowHandle()) {
        // Changing the widget's flags would hide and re-create the window: change the native
        // window's in place.
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        window->setWindowFlags(flags);
    }
}

bool isPopover(const QWidget* window)
{
    return window->property(popoverProperty).toBool();
}

// Shown, not minimised, and in the panels' layer.
bool standsInFront(const QWidget* window)
{
    return isTracked(window) && window->isVisible() && !window->isMinimized() && isFloating(window);
}

// Where the windows that stand in front are, frames included.
QRegion frontWindowsRegion()
{
    QRegion region;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (standsInFront(window))
            region += ScreenFit::frameGeometry(window);
    return region;
}

// A panel that stands above the others: a popover, or one kept above the rest (a bubble).
bool standsAbovePanels(const QWidget* window)
{
    const auto* panel = qobject_cast<const Panel*>(window);
    return panel && !panel->ignoresMouseEvents() && (isPopover(panel) || panel->staysAboveOtherPanels());
}

// A panel the user works in: its controls must never lie under drawn cards that let clicks through.
bool isInteractivePanel(const QWidget* window)
{
    const auto* panel = qobject_cast<const Panel*>(window);
    return panel && !panel->ignoresMouseEvents();
}

// What a panel that lets clicks through lies under: the windows in front, and every panel the
// user works in (whatever the window manager stacks, the drawn cards never cover one).
QRegion windowsAboveRegion()
{
    QRegion region = frontWindowsRegion();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() &&
            (standsAbovePanels(window) || (isInteractivePanel(window) && window->windowOpacity() > 0)))
            region += ScreenFit::frameGeometry(window);
    return region;
}

// A panel that lets clicks through bypasses the window manager, and mutter keeps such windows
// above every window it manages: where one of ours stands above it, the panel is left out.
void uncoverWindowsAbove()
{
    const QRegion above = windowsAboveRegion();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(window); panel && panel->ignoresMouseEvents())
            panel->setCoveredByWindowsAbove(above);
}

// The shown panels the window manager stacks (popovers aside), lowest first.
QList<Panel*> stackedPanels()
{
    QList<Panel*> panels;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(window);
            panel && panel->isVisible() && !panel->ignoresMouseEvents() && !isPopover(panel))
            panels << panel;
    if (const auto order = PanelHints::stackingOrder()) {
        const auto place = [&order](const Panel* panel) {
            const auto id = quint32(panel->windowHandle()->winId());
            return std::find(order->begin(), order->end(), id) - order->begin();
        };
        std::stable_sort(panels.begin(), panels.end(),
                         [&place](const Panel* a, const Panel* b) { return place(a) < place(b); });
    }
    return panels;
}

// xfwm4 takes a raise (stack above, no sibling) of a window that takes focus for its activation;
// openbox, mutter and metacity raise it and leave the keys where they are.
bool raiseActivates()
{
    const std::optional<QString> name = PanelHints::windowManagerName();
    return name && name->contains(QLatin1String("xfwm"), Qt::CaseInsensitive);
}

// A popover goes on top without taking the keys: a click into a panel leaves them where they
// are, and a popover that took them passes them on when it closes, which xfwm4 can leave with
// none of the windows.
void raiseWithoutActivating(QWindow* window)
{
    if (!window)
        return;
    if (raiseActivates() && PanelHints::restackOnTop(window))
        return;
    window->raise();
}

// The one rule: while a window the user opened stands in front, every panel but a popover is out
// of the above layer, where that window is. A layer is what every EWMH window manager keeps:
// clicking or raising a panel never brings it over a window of a higher one.
void settlePanels()
{
    bool below = false;
    for (QWidget* window : QApplication::topLevelWidgets())
        below = below || standsInFront(window);
    uncoverWindowsAbove();
    QWidget* active = QApplication::activeWindow();
    // xfwm4 puts a window that leaves the above layer on top of the ordinary windows when the
    // window with the keys is in another layer, and under that window when it is in the same one;
    // and it takes a raise for an activation. There the panels leave the layer once a window of
    // ours that stands in front has the keys, and need no raise.
    const bool leaveOnceActive = raiseActivates();
    const bool waitForKeys = below && leaveOnceActive && (!active || !standsInFront(active));
    if (below != g_panelsBelow && !waitForKeys) {
        g_panelsBelow = below;
        g_raisePanelsBelow = below && !leaveOnceActive;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<Panel*>(window); panel && !isPopover(panel))
                panel->setBelowFrontWindows(below);
    }
    // Other window managers may put a window that leaves the above layer under the others: the
    // panels go back over the other programs' windows, in their order. Only once one of ours is
    // active: a raise asked for while another program is active is refused, or taken for a call
    // for attention.
    if (g_raisePanelsBelow && active) {
        g_raisePanelsBelow = false;
        for (Panel* panel : stackedPanels())
            panel->raise();
    }
}

void settlePanelsSoon()
{
    QMetaObject::invokeMethod(
        qApp, [] { settlePanels(); }, Qt::QueuedConnection);
}

// A popover, once the window manager shows it, goes on top of the windows the user opened, in the
// layer they share. Not sooner: mutter stacks a window that takes no focus under the active one
// when it shows it, which comes after the request to map it.
void raiseOnceShown(QWidget* popover)
{
    if (QWindow* handle = popover->windowHandle())
        handle->setProperty(raiseWhenExposedProperty, true);
}

void join(QWidget* window)
{
    setFloating(window, true);
    settlePanels();
}

void stepBack(QWidget* window)
{
    if (!isFloating(window))
        return;
    setFloating(window, false);
    settlePanels();
}

bool beingPlaced(const QWidget* window)
{
    return QDeadlineTimer::current().deadline() < window->property(placedUntilProperty).toLongLong();
}

// Whole on the screen once Qt knows the window manager's frame, which comes a moment after the
// window is first drawn in it.
void fitOnceFramed(QWidget* window)
{
    QPointer<QWidget> guarded(window);
    QTimer::singleShot(50, window, [guarded] {
        if (!guarded || !guarded->isVisible())
            return;
        if (ScreenFit::frameKnown(guarded)) {
            ScreenFit::fitOnScreen(guarded);
            uncoverWindowsAbove(); // with its title bar
        } else if (beingPlaced(guarded)) {
            fitOnceFramed(guarded);
        }
    });
}

// Another program is in front: ours float over its work no longer.
void stepBackForAnotherProgram()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (isTracked(window) && !window->property(staysProperty).toBool())
            stepBack(window);
}

// Where the window manager's active window settled: another program's, and ours step back; one
// of ours that stepped back, and it comes in front again.
void followActiveWindow()
{
    if (PanelHints::anotherProgramIsActive().value_or(false)) {
        stepBackForAnotherProgram();
        return;
    }
    const quint32 active = PanelHints::activeWindow().value_or(0);
    for (QWidget* window : QApplication::topLevelWidgets())
        if (active && window->windowHandle() && quint32(window->windowHandle()->winId()) == active &&
            isTracked(window) && !isFloating(window)) {
            join(window);
            window->raise();
        }
}

// mutter, on a busy machine, can show a window it just mapped without what the window drew first,
// and keeps it so until the window draws again: each window of ours that comes up under a
// compositor draws itself again twice as it shows.
void drawAgainAsShown(QWindow* handle)
{
    const bool exposed = handle->isExposed();
    if (handle->property(shownProperty).toBool() == exposed)
        return;
    handle->setProperty(shownProperty, exposed);
    if (!exposed || !PanelHints::compositorRunning())
        return;
    QPointer<QWindow> guarded(handle);
    for (const int milliseconds : {250, 1000})
        QTimer::singleShot(milliseconds, handle, [guarded] {
            if (!guarded || !guarded->isExposed())
                return;
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->windowHandle() == guarded)
                    window->update();
        });
}

class Keeper final : public QObject
{
public:
    explicit Keeper(QObject* parent) : QObject(parent)
    {
        // The window manager names the active window: a click into one of our panels that takes
        // no focus leaves the application without an active window of its own, yet in front. It
        // names another program for a moment when one of our windows closes and the next opens:
        // what counts is where it settles.
        m_settle.setSingleShot(true);
        m_settle.setInterval(150);
        connect(&m_settle, &QTimer::timeout, this, [] { followActiveWindow(); });
        PanelHints::watchActiveWindow(this, [this] { m_settle.start(); });
        // A frame the window manager gives a window being placed after it last moved it can
        // leave the screen: fitted again.
        PanelHints::watchFrameExtents(this, [](quint32 id) {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (isTracked(window) && window->isVisible() && window->internalWinId() == id &&
                    beingPlaced(window) && ScreenFit::frameKnown(window) && ScreenFit::fitOnScreen(window))
                    uncoverWindowsAbove();
        });
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive && !PanelHints::activeWindow().has_value())
                stepBackForAnotherProgram();
        });
        qApp->installEventFilter(this);
    }

private:
    QTimer m_settle;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Expose) {
            auto* handle = qobject_cast<QWindow*>(watched);
            if (handle)
                drawAgainAsShown(handle);
            if (handle && handle->isExposed() && handle->property(raiseWhenExposedProperty).toBool()) {
                handle->setProperty(raiseWhenExposedProperty, false);
                raiseWithoutActivating(handle);
            }
            return false;
        }
        if (type == QEvent::MouseButtonPress && watched->isWidgetType() &&
            qobject_cast<Panel*>(static_cast<QWidget*>(watched)->window()))
            g_keepsKeys = nullptr; // the user went into a panel
        if (!watched->isWidgetType() || !static_cast<QWidget*>(watched)->isWindow())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        switch (type) {
        case QEvent::Show:
            if (auto* panel = qobject_cast<Panel*>(window); panel || isPopover(window)) {
                // Before the window manager maps it: in the layer the other panels are in.
                if (isPopover(window))
                    raiseOnceShown(window);
                else
                    panel->setBelowFrontWindows(g_panelsBelow);
                uncoverWindowsAbove();
            } else {
                if (g_everyOrdinaryWindow && isOrdinaryWindow(window))
                    window->setProperty(trackedProperty, true);
                // Before the window manager maps it: it never shows under a panel, nor off the
                // screen.
                if (isTracked(window)) {
                    // The user is in a newer window now.
                    g_keepsKeys = nullptr;
                    CloseKeys::install(window);
                    ScreenFit::fitOnScreen(window);
                    window->setProperty(placedUntilProperty, QDeadlineTimer(kPlacingMilliseconds).deadline());
                    fitOnceFramed(window);
                    join(window);
                }
            }
            break;
        case QEvent::WindowActivate:
            if (!qobject_cast<Panel*>(window)) {
                if (window != g_keepsKeys)
                    g_keepsKeys = nullptr;
            } else if (g_keepsKeys && !g_keepsKeysUntil.hasExpired() && !isPopover(window)) {
                // Unless the user clicked into it: the press follows the focus.
                QPointer<QWidget> panel(window);
                QTimer::singleShot(250, window, [panel] {
                    // Only while the window manager still names the panel: another program the
                    // user went to meanwhile keeps the keys, whatever Qt has not yet heard.
                    if (panel && panel->isActiveWindow() && g_keepsKeys && g_keepsKeys->isVisible() &&
                        !PanelHints::anotherProgramIsActive().value_or(false))
                        g_keepsKeys->activateWindow();
                });
            }
            // Activated after it stepped back (a click on it): in front again.
            if (isTracked(window) && !isFloating(window)) {
                join(window);
                window->raise();
            }
            settlePanels();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (isTracked(window) && beingPlaced(window) && ScreenFit::frameKnown(window))
                ScreenFit::fitOnScreen(window);
            if ((isTracked(window) || isInteractivePanel(window)) && window->isVisible())
                uncoverWindowsAbove();
            break;
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            // Closed or minimised: once none stands in front, the panels float again.
            if (isTracked(window) || standsAbovePanels(window))
                settlePanelsSoon();
            else if (isInteractivePanel(window))
                uncoverWindowsAbove();
            break;
        default:
            break;
        }
        return false;
    }
};

void ensureKeeper()
{
    static QPointer<Keeper> instance;
    if (!instance && qApp)
        instance = new Keeper(qApp);
}

} // namespace

void keepOrdinaryWindowsInFront()
{
    g_everyOrdinaryWindow = true;
    ensureKeeper();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && isOrdinaryWindow(window))
            track(window);
}

void track(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    ensureKeeper();
    if (isTracked(window))
        return;
    window->setProperty(trackedProperty, true);
    CloseKeys::install(window);
    if (window->isVisible())
        join(window);
}

bool isTracked(const QWidget* window)
{
    return window && window->property(trackedProperty).toBool();
}

void present(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    track(window);
    join(window);
    // Minimised by the user, it comes back, also when it was closed meanwhile: show() leaves a
    // minimised window so or maps it minimised, and Qt holds back the activation of a window the
    // window manager unmapped.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    // The keys are this window's: where a raise of the panels activates one (one coming back from
    // minimised activates after they were raised), it hands them back here.
    if (raiseActivates()) {
        g_keepsKeys = window;
        g_keepsKeysUntil.setRemainingTime(2000);
    }
}

void presentUnder(QWidget* window, QWidget* above)
{
    if (!window)
        return;
    window = window->window();
    if (!above || !above->isVisible()) {
        present(window);
        return;
    }
    track(window);
    join(window);
    const bool quiet = window->testAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window->show();
    window->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
    // Once the window manager has put the new window in place, the one the user is in goes on top.
    QPointer<QWidget> top(above->window());
    QMetaObject::invokeMethod(
        window,
        [top] {
            if (top && top->isVisible())
                top->raise();
        },
        Qt::QueuedConnection);
}

void setStaysInFrontOfOtherPrograms(QWidget* window)
{
    if (!window)
        return;
    window->window()->setProperty(staysProperty, true);
    track(window);
}

void trackPopover(QWidget* popover)
{
    if (!popover)
        return;
    ensureKeeper();
    popover->window()->setProperty(popoverProperty, true);
    if (auto* panel = qobject_cast<Panel*>(popover->window()))
        panel->setPopover(true);
    if (popover->isVisible())
        raiseWithoutActivating(popover->window()->windowHandle());
}

void panelMadeKey(Panel* panel)
{
    if (panel && panel->canBecomeKey())
        g_keepsKeys = nullptr;
}

void raisePanel(Panel* panel)
{
    if (!panel)
        return;
    if (!raiseActivates() || !panel->canBecomeKey() || panel->ignoresMouseEvents()) {
        panel->raise();
        return;
    }
    // A restack is no activation to xfwm4: the panel goes on top of its layer, the keys stay put.
    // Raised plainly (not managed yet), it hands them back.
    if (PanelHints::restackOnTop(panel->windowHandle()))
        return;
    const quint32 before = PanelHints::activeWindow().value_or(0);
    panel->raise();
    if (!before || before == quint32(panel->winId()))
        return;
    // Another panel the user types in keeps its place under this one: only a window the user
    // opened, or another program's, asks for the keys back (which raises it too).
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<Panel*>(window) && window->internalWinId() == before)
            return;
    // In the same stream of requests as the raise: before a key the user types can reach the panel.
    PanelHints::activate(before);
}

void hideClickThroughPanelsUnderWindowsAbove()
{
    uncoverWindowsAbove();
}

void hideUnderWindowsAbove(Panel* panel)
{
    if (!panel || !panel->ignoresMouseEvents())
        return;
    ensureKeeper(); // which keeps it so as windows come, move and go
    panel->setCoveredByWindowsAbove(windowsAboveRegion());
}

} // namespace platform::panels::FrontWindow
