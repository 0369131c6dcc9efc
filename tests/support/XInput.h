#pragma once

// Real X input through xdotool, aimed the way a hand aims: at what the X server shows. A point
// computed from Qt's geometry can be ahead of the window manager on a busy machine (the window
// not yet moved there, another window still over it), and a click sent then lands elsewhere.
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <xcb/xcb.h>

inline bool xdotool(const QStringList& args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

inline xcb_connection_t* xConnection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

inline std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> queryPointer(xcb_connection_t* c)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    return {xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), &std::free};
}

// In the X server's pixels. xdotool's --sync waits for the pointer to move, 15 s where it is there
// already: then nothing is sent.
inline bool movePointerTo(QPoint device)
{
    if (xcb_connection_t* c = xConnection())
        if (const auto pointer = queryPointer(c);
            pointer && QPoint(pointer->root_x, pointer->root_y) == device)
            return true;
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(device.x()),
                    QString::number(device.y())});
}

// The root's child that holds the window: its frame under a reparenting window manager, itself
// otherwise. None when it is not mapped under the root.
inline xcb_window_t topOf(xcb_connection_t* c, xcb_window_t window)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (int depth = 0; depth < 8; ++depth) {
        const std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr), &std::free);
        if (!tree || tree->parent == XCB_WINDOW_NONE)
            return XCB_WINDOW_NONE;
        if (tree->parent == root)
            return window;
        window = tree->parent;
    }
    return XCB_WINDOW_NONE;
}

inline xcb_window_t topOf(xcb_connection_t* c, QWidget* window)
{
    if (!window->windowHandle())
        return XCB_WINDOW_NONE;
    return topOf(c, xcb_window_t(window->windowHandle()->winId()));
}

// Whether the X server has the pointer in window's top-level (its frame under a reparenting window
// manager): the window stands there and nothing covers that point.
inline bool pointerIsIn(QWidget* window)
{
    xcb_connection_t* c = xConnection();
    if (!c)
        return false;
    const auto pointer = queryPointer(c);
    return pointer && pointer->child != XCB_WINDOW_NONE && topOf(c, window) == pointer->child;
}

// Puts the pointer over the widget (its centre, or local) and waits until it is there: the widget
// got its Enter event, or failing that the X server has the pointer in its window.
inline bool pointAt(QWidget* widget, std::optional<QPoint> local = std::nullopt, int timeoutMs = 30000)
{
    QPointer<QWidget> guarded(widget);
    const auto aim = [&] {
        return guarded->mapToGlobal(local.value_or(guarded->rect().center())) * guarded->devicePixelRatioF();
    };
    const QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 0; guarded && !deadline.hasExpired(); ++attempt) {
        const QPoint at = aim();
        // A pixel aside first: a pointer already resting there would raise no Enter.
        if (attempt > 0 && !movePointerTo(at + QPoint(1, 1)))
            return false;
        if (!movePointerTo(at))
            return false;
        // The widget's own Enter first: what the application does on it (a window that refuses
        // focus over a grip) must be done before a press. A round trip then puts those requests
        // at the X server ahead of the press.
        if (QTest::qWaitFor([&] { return !guarded || guarded->underMouse(); }, 500)) {
            if (xcb_connection_t* c = xConnection())
                queryPointer(c);
            return bool(guarded);
        }
        // Widgets Qt tracks no Enter for: the X server's word.
        if (guarded && pointerIsIn(guarded->window()))
            return true;
    }
    // Where the hand ended up, for the failure: a window in the way, or a pointer that never got there.
    if (xcb_connection_t* c = xConnection(); c && guarded) {
        const QPoint at = aim();
        const auto pointer = queryPointer(c);
        const WId own = guarded->window()->windowHandle() ? guarded->window()->windowHandle()->winId() : 0;
        // Ours, when it is one of our windows: which one. Client areas: Qt's widget frame can lag.
        QString over = QStringLiteral("another program's window");
        for (QWidget* window : QApplication::topLevelWidgets())
            if (pointer && window->isVisible() && topOf(c, window) == pointer->child)
                over = QStringLiteral("our %1 \"%2\" at %3")
                           .arg(QString::fromLatin1(window->metaObject()->className()), window->windowTitle(),
                                QDebug::toString(window->geometry()));
        qWarning(
            "pointAt: %s (in 0x%llx at %d,%d) at %d,%d not reached: the pointer is at %d,%d over 0x%x, %s",
            qPrintable(guarded->objectName()), qulonglong(own), guarded->window()->geometry().x(),
            guarded->window()->geometry().y(), at.x(), at.y(), pointer ? pointer->root_x : -1,
            pointer ? pointer->root_y : -1, pointer ? unsigned(pointer->child) : 0u, qPrintable(over));
    }
    return false;
}

// Pressed and released as a hand does, with the application running in between (xdotool's own
// click would queue both before the application sees either).
inline bool pressAndRelease(int button = 1)
{
    if (!xdotool({QStringLiteral("mousedown"), QString::number(button)}))
        return false;
    QTest::qWait(150);
    return xdotool({QStringLiteral("mouseup"), QString::number(button)});
}

inline bool clickOn(QWidget* widget, int button = 1, std::optional<QPoint> local = std::nullopt)
{
    return pointAt(widget, local) && pressAndRelease(button);
}

// With a button held, drags on to `to` until `followed` holds: a window manager's move or resize
// follows the pointer only once it has taken the pointer over (seconds on a busy machine), and it
// never sees a motion made before that. Ends with the pointer at `to`.
inline bool dragOnUntil(QPoint to, const std::function<bool()>& followed, int timeoutMs = 30000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!movePointerTo(to + QPoint(1, 1)) || !movePointerTo(to))
            return false;
        if (QTest::qWaitFor(followed, 250))
            return true;
    }
    return false;
}

// Waits until the screen shows the window where Qt has it: a compositing window manager (mutter)
// draws a moved window at its new place a moment later, and until then it takes a press there for
// one on no window and drops it. A hand aims at what it sees. Compares the window's opaque pixels.
inline bool waitUntilOnScreen(QWidget* window, int timeoutMs = 30000)
{
    QPointer<QWidget> guarded(window->window());
    const auto shown = [&] {
        if (!guarded || !guarded->isVisible())
            return false;
        const QImage own = guarded->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        QScreen* screen = guarded->screen();
        const QRect frame = guarded->geometry();
        const QImage seen = screen->grabWindow(0, frame.x() - screen->geometry().x(),
                                               frame.y() - screen->geometry().y(), frame.width(), frame.height())
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
        if (seen.size() != own.size())
            return false;
        int opaque = 0, same = 0;
        for (int y = 0; y < own.height(); y += 4)
            for (int x = 0; x < own.width(); x += 4) {
                const QRgb a = own.pixel(x, y);
                if (qAlpha(a) < 255)
                    continue;
                ++opaque;
                const QRgb b = seen.pixel(x, y);
                same += std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8 &&
                        std::abs(qBlue(a) - qBlue(b)) <= 8;
            }
        return opaque > 0 && same * 10 >= opaque * 9;
    };
    return QTest::qWaitFor(shown, timeoutMs) && guarded;
}

// Why an open menu closed: Qt closes every menu when the application stops being active (the X
// focus left our windows for good), and a hand that clicks outside closes it too.
class MenuCloseWatch final : public QObject
{
public:
    explicit MenuCloseWatch(QMenu* menu)
    {
        qApp->installEventFilter(this);
        QObject::connect(menu, &QMenu::aboutToHide, this, [this] {
            if (m_seen.isEmpty())
                m_seen = QStringLiteral("closed with the application %1, X focus on %2")
                             .arg(QGuiApplication::applicationState() == Qt::ApplicationActive
                                      ? QLatin1String("active")
                                      : QLatin1String("inactive"),
                                  xFocus());
        });
    }
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (event->type() == QEvent::ApplicationDeactivate && receiver == qApp)
            m_deactivated = QStringLiteral("deactivated with X focus on %1; ").arg(xFocus());
        else if (event->type() == QEvent::MouseButtonPress && receiver->isWidgetType() && m_pressed.isEmpty())
            m_pressed = QStringLiteral("a press reached %1; ")
                            .arg(QString::fromLatin1(receiver->metaObject()->className()));
        return false;
    }
    QString why() const
    {
        return m_deactivated + m_pressed + (m_seen.isEmpty() ? QStringLiteral("not closed") : m_seen);
    }

private:
    static QString xFocus()
    {
        xcb_connection_t* c = xConnection();
        if (!c)
            return QStringLiteral("?");
        const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
        if (!focus)
            return QStringLiteral("?");
        QString owner = QStringLiteral("another program's window");
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->internalWinId() == focus->focus)
                owner = QString::fromLatin1(window->metaObject()->className()) + QLatin1Char(' ') +
                        window->windowTitle();
        return QStringLiteral("0x%1 (%2)").arg(focus->focus, 0, 16).arg(owner);
    }
    QString m_seen, m_deactivated, m_pressed;
};

// Opens the menu and clicks its way to the action through the submenus, as a hand does.
inline bool chooseWithClicks(QMenu* menu, QAction* wanted)
{
    const MenuCloseWatch closing(menu);
    menu->popup(QGuiApplication::primaryScreen()->availableGeometry().center() - QPoint(200, 200));
    if (!QTest::qWaitForWindowExposed(menu, 30000)) {
        qWarning() << "chooseWithClicks: the menu did not show" << menu->title();
        return false;
    }
    const std::function<bool(const QAction*)> leadsTo = [&](const QAction* candidate) {
        if (candidate == wanted)
            return true;
        if (!candidate->menu())
            return false;
        const QList<QAction*> inside = candidate->menu()->actions();
        return std::any_of(inside.begin(), inside.end(), leadsTo);
    };
    for (int depth = 0; depth < 4; ++depth) {
        QAction* entry = nullptr;
        for (QAction* candidate : menu->actions())
            if (leadsTo(candidate))
                entry = candidate;
        if (!entry)
            return false;
        const QPoint at = menu->actionGeometry(entry).center();
        if (entry == wanted) {
            const bool clicked = clickOn(menu, 1, at);
            if (!clicked)
                qWarning() << "chooseWithClicks: the pointer did not reach" << entry->text() << "visible"
                           << menu->isVisible() << closing.why();
            return clicked;
        }
        QMenu* submenu = entry->menu();
        if (!pointAt(menu, at)) {
            qWarning() << "chooseWithClicks: the pointer did not reach" << entry->text() << "visible"
                       << menu->isVisible() << "popup" << QApplication::activePopupWidget() << closing.why();
            return false;
        }
        if (!QTest::qWaitFor([&] { return submenu->isVisible(); }, 10000) ||
            !QTest::qWaitForWindowExposed(submenu, 30000)) {
            qWarning() << "chooseWithClicks: the submenu did not show" << entry->text() << "menu visible"
                       << menu->isVisible() << "active action"
                       << (menu->activeAction() ? menu->activeAction()->text() : QString())
                       << "pointer in it" << pointerIsIn(menu) << "; the application"
                       << QGuiApplication::applicationState() << "active window"
                       << QApplication::activeWindow() << "popup" << QApplication::activePopupWidget()
                       << closing.why();
            return false;
        }
        menu = submenu;
    }
    return false;
}
