#include "panels/FrontWindow.h"

#include "panels/CloseKeys.h"
#include "panels/Panel.h"
#include "panels/PanelHints.h"
#include "panels/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace platform::panels::FrontWindow {

namespace {

const char* const trackedProperty = "kestrelonFrontWindow";
const char* const staysProperty = "kestrelonFrontWindowStays";
const char* const popoverProperty = "kestrelonPopover";
const char* const awaitsFrameProperty = "kestrelonFrontWindowAwaitsFrame";

bool g_everyOrdinaryWindow = false;

// A window of the application's own that the window manager stacks: no panel, menu, tool tip,
// or window that bypasses the window manager (a full-screen picker, the tray icon).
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

// A window of its own, or one that belongs to a panel (an alert of the action items), is kept
// above the whole application; one that belongs to another window rides on that one.
bool belongsToTheApplication(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    const QWindow* parent = handle ? handle->transientParent() : nullptr;
    if (!parent)
        return true;
    for (QWidget* other : QApplication::topLevelWidgets())
        if (other->windowHandle() == parent)
            return qobject_cast<Panel*>(other) != nullptr;
    return false;
}

bool overlaps(const QWidget* a, const QWidget* b)
{
    return a->frameGeometry().intersects(b->frameGeometry());
}

// The click-through panels, which we stack ourselves, go under the window: once it stands in its
// frame, or the window manager would stack the frame over them.
void stackClickThroughPanelsBelow(QWidget* window)
{
    for (QWidget* other : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(other); panel && panel != window && panel->isVisible() &&
                                                       panel->ignoresMouseEvents() && overlaps(panel, window))
            PanelHints::stackBelow(panel->windowHandle(), window->windowHandle());
}

// Once the window is mapped (Qt writes its WM_TRANSIENT_FOR when it maps it): transient for the
// application's window group.
void afterMapped(QWidget* window)
{
    QPointer<QWidget> guarded(window);
    QMetaObject::invokeMethod(
        window,
        [guarded] {
            if (!guarded || !guarded->isVisible() || !guarded->windowHandle())
                return;
            QWidget* window = guarded.data();
            const bool popover = window->property(popoverProperty).toBool();
            if (!popover && !isFloating(window))
                return;
            if (popover || belongsToTheApplication(window))
                PanelHints::setTransientForGroup(window->windowHandle(), true);
            if (popover)
                window->raise();
            stackClickThroughPanelsBelow(window);
        },
        Qt::QueuedConnection);
}

void join(QWidget* window)
{
    setFloating(window, true);
    if (window->isVisible() && window->windowHandle() && belongsToTheApplication(window))
        PanelHints::setTransientForGroup(window->windowHandle(), true);
    afterMapped(window);
}

void stepBack(QWidget* window)
{
    if (!isFloating(window))
        return;
    setFloating(window, false);
    if (window->windowHandle() && belongsToTheApplication(window))
        PanelHints::setTransientForGroup(window->windowHandle(), false);
}

// Whole on the screen once Qt knows the window manager's frame, which comes a moment after the
// window is first drawn in it.
void fitOnceFramed(QWidget* window, int attempts)
{
    QPointer<QWidget> guarded(window);
    QTimer::singleShot(50, window, [guarded, attempts] {
        if (!guarded || !guarded->isVisible())
            return;
        if (ScreenFit::frameKnown(guarded))
            ScreenFit::fitOnScreen(guarded);
        else if (attempts > 1)
            fitOnceFramed(guarded, attempts - 1);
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
            // First shown in its frame since it was shown.
            auto* handle = qobject_cast<QWindow*>(watched);
            if (handle && handle->isExposed() && handle->property(awaitsFrameProperty).toBool()) {
                handle->setProperty(awaitsFrameProperty, false);
                for (QWidget* window : QApplication::topLevelWidgets())
                    if (window->windowHandle() == handle && isFloating(window))
                        stackClickThroughPanelsBelow(window);
            }
            return false;
        }
        if ((type != QEvent::Show && type != QEvent::WindowActivate) || !watched->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow())
            return false;
        if (type == QEvent::Show) {
            if (window->property(popoverProperty).toBool()) {
                afterMapped(window);
                return false;
            }
            if (g_everyOrdinaryWindow && isOrdinaryWindow(window))
                window->setProperty(trackedProperty, true);
            // Before the window manager maps it: it never shows under a panel, nor off the screen.
            if (isTracked(window)) {
                CloseKeys::install(window);
                ScreenFit::fitOnScreen(window);
                fitOnceFramed(window, 40);
                join(window);
                if (window->windowHandle())
                    window->windowHandle()->setProperty(awaitsFrameProperty, true);
            }
        } else if (isTracked(window)) {
            // Activated after it stepped back (a click on it): in front again.
            if (!isFloating(window)) {
                join(window);
                window->raise();
            }
            // The window manager has stacked it by now.
            stackClickThroughPanelsBelow(window);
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
    window->show();
    window->raise();
    window->activateWindow();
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
    if (popover->isVisible())
        afterMapped(popover->window());
}

void stackBelowFrontWindows(QWidget* window)
{
    if (!window || !window->isVisible())
        return;
    for (QWidget* other : QApplication::topLevelWidgets())
        if (other != window && isTracked(other) && other->isVisible() && isFloating(other) &&
            overlaps(window, other))
            PanelHints::stackBelow(window->windowHandle(), other->windowHandle());
}

} // namespace platform::panels::FrontWindow
