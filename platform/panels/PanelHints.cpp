#include "panels/PanelHints.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

namespace platform::panels::PanelHints {

namespace {

constexpr quint32 allDesktopsValue = 0xFFFFFFFF;
constexpr quint32 netWmStateAdd = 1;
constexpr quint32 netWmStateRemove = 0;

struct Free
{
    void operator()(void* p) const { std::free(p); }
};

xcb_connection_t* connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QString atomName(xcb_connection_t* c, xcb_atom_t a)
{
    std::unique_ptr<xcb_get_atom_name_reply_t, Free> reply(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
    if (!reply)
        return {};
    return QString::fromLatin1(xcb_get_atom_name_name(reply.get()),
                               xcb_get_atom_name_name_length(reply.get()));
}

xcb_window_t rootOf(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    return it.rem ? it.data->root : xcb_window_t(XCB_WINDOW_NONE);
}

void sendToRoot(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type, const quint32 (&data)[5])
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::memcpy(event.data.data32, data, sizeof data);
    xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

std::vector<xcb_atom_t> currentState(xcb_connection_t* c, xcb_window_t window, xcb_atom_t stateAtom)
{
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, stateAtom, XCB_ATOM_ATOM, 0, 1024), nullptr));
    std::vector<xcb_atom_t> atoms;
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        atoms.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }
    return atoms;
}

} // namespace

bool isAvailable()
{
    return connection() != nullptr;
}

void apply(QWindow* window, const Hints& hints)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    const std::pair<xcb_atom_t, bool> wanted[] = {
        {atom(c, "_NET_WM_STATE_ABOVE"), hints.above},
        {atom(c, "_NET_WM_STATE_STICKY"), hints.allDesktops},
        {atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), hints.skipTaskbar},
        {atom(c, "_NET_WM_STATE_SKIP_PAGER"), hints.skipPager},
    };

    if (!window->isVisible()) {
        // Unmapped: the window manager reads the properties when the window is mapped. Keep
        // states others (Qt) wrote.
        std::vector<xcb_atom_t> atoms = currentState(c, id, state);
        for (const auto& [a, on] : wanted) {
            const auto it = std::find(atoms.begin(), atoms.end(), a);
            if (on && it == atoms.end())
                atoms.push_back(a);
            else if (!on && it != atoms.end())
                atoms.erase(it);
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, quint32(atoms.size()),
                            atoms.data());
        if (hints.allDesktops)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1,
                                &allDesktopsValue);
    } else {
        for (const auto& [a, on] : wanted)
            sendToRoot(c, id, state, {on ? netWmStateAdd : netWmStateRemove, a, 0, 1, 0});
        if (hints.allDesktops)
            sendToRoot(c, id, desktop, {allDesktopsValue, 1, 0, 0, 0});
    }
    xcb_flush(c);
}

std::optional<std::vector<quint32>> stackingOrder()
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, rootOf(c), atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32)
        return std::nullopt;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    return std::vector<quint32>(windows, windows + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<quint32> activeWindow()
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, rootOf(c), atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    if (reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return 0;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

void activate(quint32 window)
{
    xcb_connection_t* c = connection();
    if (!c || window == XCB_WINDOW_NONE)
        return;
    // Source 2: on the user's behalf, which focus-stealing prevention lets through.
    const quint32 data[5] = {2, XCB_CURRENT_TIME, 0, 0, 0};
    sendToRoot(c, window, atom(c, "_NET_ACTIVE_WINDOW"), data);
    xcb_flush(c);
}

bool restackOnTop(QWindow* window)
{
    xcb_connection_t* c = connection();
    if (!c || !window || !window->handle())
        return false;
    const std::optional<std::vector<quint32>> order = stackingOrder();
    const auto id = quint32(window->winId());
    if (!order || std::find(order->begin(), order->end(), id) == order->end())
        return false;
    // The topmost window has nothing above it: xfwm4 then puts the window on top of its own layer.
    const quint32 sibling = order->back();
    if (sibling == id)
        return true;
    xcb_configure_request_event_t request;
    std::memset(&request, 0, sizeof request);
    request.response_type = XCB_CONFIGURE_REQUEST;
    request.stack_mode = XCB_STACK_MODE_ABOVE;
    request.parent = rootOf(c);
    request.window = id;
    request.sibling = sibling;
    request.value_mask = XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE;
    char event[32] = {};
    static_assert(sizeof request <= sizeof event);
    std::memcpy(event, &request, sizeof request);
    xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   event);
    xcb_flush(c);
    return true;
}

std::optional<QString> windowManagerName()
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    const auto supportingWindow = [c](xcb_window_t window) -> xcb_window_t {
        std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return XCB_WINDOW_NONE;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    };
    // The root names the window, which names itself: a stale one left by a window manager that
    // quit does not.
    const xcb_window_t check = supportingWindow(rootOf(c));
    if (check == XCB_WINDOW_NONE || supportingWindow(check) != check)
        return std::nullopt;
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, check, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 0, 256), nullptr));
    if (!reply || reply->format != 8)
        return QString();
    return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply.get())),
                             xcb_get_property_value_length(reply.get()));
}

std::optional<bool> pointerButtonHeld()
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    std::unique_ptr<xcb_query_pointer_reply_t, Free> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, rootOf(c)), nullptr));
    if (!reply)
        return std::nullopt;
    return (reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                           XCB_BUTTON_MASK_5)) != 0;
}

std::optional<bool> anotherProgramIsActive()
{
    const std::optional<quint32> active = activeWindow();
    if (!active)
        return std::nullopt;
    if (*active == XCB_WINDOW_NONE)
        return false;
    for (QWindow* window : QGuiApplication::allWindows())
        if (window->handle() && quint32(window->winId()) == *active)
            return false;
    return true;
}

namespace {

// Runs `changed` on the main thread, after Qt has heard the same event, each time a property
// changes on the root (`onRoot`) or on any other window, with the window it changed on.
class PropertyFilter final : public QObject, public QAbstractNativeEventFilter
{
public:
    PropertyFilter(QObject* context, const char* property, bool onRoot, std::function<void(quint32)> changed)
        : QObject(context), m_onRoot(onRoot), m_changed(std::move(changed))
    {
        if (xcb_connection_t* c = connection()) {
            m_root = rootOf(c);
            m_property = atom(c, property);
        }
        qApp->installNativeEventFilter(this);
    }
    ~PropertyFilter() override
    {
        if (qApp)
            qApp->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t" || m_property == XCB_ATOM_NONE)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (property->atom == m_property && (property->window == m_root) == m_onRoot) {
            // Not from within the event dispatch: the reaction reads the server again, and Qt's
            // own handling of the event comes first.
            QPointer<PropertyFilter> self(this);
            const quint32 window = property->window;
            QMetaObject::invokeMethod(
                this,
                [self, window] {
                    if (self && self->m_changed)
                        self->m_changed(window);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_onRoot;
    std::function<void(quint32)> m_changed;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_property = XCB_ATOM_NONE;
};

} // namespace

void watchActiveWindow(QObject* context, std::function<void()> changed)
{
    if (context && connection())
        new PropertyFilter(context, "_NET_ACTIVE_WINDOW", true,
                           [changed = std::move(changed)](quint32) { changed(); });
}

void watchFrameExtents(QObject* context, std::function<void(quint32 window)> changed)
{
    if (context && connection())
        new PropertyFilter(context, "_NET_FRAME_EXTENTS", false, std::move(changed));
}

std::optional<QStringList> netWmState(QWindow* window)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return std::nullopt;
    QStringList names;
    for (xcb_atom_t a : currentState(c, xcb_window_t(window->winId()), atom(c, "_NET_WM_STATE")))
        names << atomName(c, a);
    return names;
}

std::optional<quint32> netWmDesktop(QWindow* window)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return std::nullopt;
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, xcb_window_t(window->winId()),
                                                atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1),
                               nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const quint32*>(xcb_get_property_value(reply.get()));
}

bool compositorRunning()
{
    xcb_connection_t* c = connection();
    if (!c)
        return true;
    const xcb_atom_t selection = atom(c, "_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, Free> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply && reply->owner != XCB_WINDOW_NONE;
}

} // namespace platform::panels::PanelHints
