#include "panels/FrontWindow.h"

#include "panels/Panel.h"
#include "panels/PanelHints.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace platform::panels::FrontWindow {

namespace {

const char* const trackedProperty = "kestrelonFrontWindow";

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

bool overlaps(const QWidget* a, const QWidget* b)
{
    return a->frameGeometry().intersects(b->frameGeometry());
}

void bringInFront(QWidget* window)
{
    setFloating(window, true);
    window->raise();
    // Click-through panels are stacked by us: raising this window does not take it above them.
    for (QWidget* other : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<Panel*>(other);
            panel && panel->isVisible() && panel->ignoresMouseEvents() && overlaps(panel, window))
            PanelHints::stackBelow(panel->windowHandle(), window->windowHandle());
}

class Keeper final : public QObject
{
public:
    explicit Keeper(QObject* parent) : QObject(parent)
    {
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                return;
            // Another program is in front: ours float over its work no longer.
            for (QWidget* window : QApplication::topLevelWidgets())
                if (isTracked(window))
                    setFloating(window, false);
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowActivate && watched->isWidgetType()) {
            auto* window = static_cast<QWidget*>(watched);
            if (window->isWindow() && isTracked(window))
                bringInFront(window);
        }
        return QObject::eventFilter(watched, event);
    }
};

Keeper* keeper()
{
    static QPointer<Keeper> instance;
    if (!instance && qApp)
        instance = new Keeper(qApp);
    return instance;
}

} // namespace

void track(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    if (isTracked(window))
        return;
    window->setProperty(trackedProperty, true);
    if (Keeper* k = keeper())
        window->installEventFilter(k);
}

bool isTracked(const QWidget* window)
{
    return window && window->property(trackedProperty).toBool();
}

void present(QWidget* window)
{
    if (!window)
        return;
    track(window);
    setFloating(window, true);
    window->show();
    bringInFront(window);
    window->activateWindow();
}

void stackBelowFrontWindows(QWidget* window)
{
    if (!window || !window->isVisible())
        return;
    for (QWidget* other : QApplication::topLevelWidgets())
        if (other != window && isTracked(other) && other->isVisible() &&
            other->windowFlags().testFlag(Qt::WindowStaysOnTopHint) && overlaps(window, other))
            PanelHints::stackBelow(window->windowHandle(), other->windowHandle());
}

} // namespace platform::panels::FrontWindow
