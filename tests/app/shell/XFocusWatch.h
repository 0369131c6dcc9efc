#pragma once

// Which windows the X server gave the input focus, seen from a connection of its own: a window
// that had it for an instant and lost it again is caught, where a look at the focus afterwards
// sees nothing. The window manager's answers come in the order it made them, so once a request
// sent after others has been answered (sync), whatever focus those others brought is seen.
#include <QGuiApplication>
#include <QSet>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

class XFocusWatch
{
public:
    explicit XFocusWatch(const QList<quint32>& windows)
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        for (quint32 window : windows) {
            const quint32 mask = XCB_EVENT_MASK_FOCUS_CHANGE;
            xcb_change_window_attributes(m_c, window, XCB_CW_EVENT_MASK, &mask);
        }
        m_marker = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_marker, m_root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_c, m_marker, XCB_CW_EVENT_MASK, &mask);
        m_extents = atom("_NET_FRAME_EXTENTS");
        m_request = atom("_NET_REQUEST_FRAME_EXTENTS");
        xcb_flush(m_c);
    }
    ~XFocusWatch() { xcb_disconnect(m_c); }
    XFocusWatch(const XFocusWatch&) = delete;
    XFocusWatch& operator=(const XFocusWatch&) = delete;

    bool isConnected() const { return !xcb_connection_has_error(m_c) && m_extents && m_request; }

    // Waits until the window manager has handled everything `sender` asked of it so far: it
    // answers a frame-extents request (every EWMH window manager does) sent after those.
    bool sync(xcb_connection_t* sender)
    {
        m_answered = false;
        xcb_delete_property(m_c, m_marker, m_extents);
        roundTrip();
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = m_marker;
        event.type = m_request;
        xcb_send_event(sender, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(sender);
        return QTest::qWaitFor(
            [this] {
                drain();
                return m_answered;
            },
            30000);
    }

    // The watched windows that had the focus since the last clear.
    QSet<quint32> focused()
    {
        drain();
        return m_focused;
    }
    void clear()
    {
        drain();
        m_focused.clear();
    }

private:
    xcb_atom_t atom(const char* name)
    {
        struct Free
        {
            void operator()(void* p) const { std::free(p); }
        };
        std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, quint16(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    void roundTrip() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    void drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            switch (event->response_type & 0x7f) {
            case XCB_FOCUS_IN: {
                const auto* in = reinterpret_cast<xcb_focus_in_event_t*>(event);
                // Focus the pointer's window gets for a moment stands for no window's own, and focus
                // coming back as a menu lets the keyboard go is where it was before.
                if (in->detail != XCB_NOTIFY_DETAIL_POINTER && in->detail != XCB_NOTIFY_DETAIL_POINTER_ROOT &&
                    in->detail != XCB_NOTIFY_DETAIL_NONE && in->mode != XCB_NOTIFY_MODE_GRAB &&
                    in->mode != XCB_NOTIFY_MODE_UNGRAB)
                    m_focused.insert(in->event);
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if (notify->window == m_marker && notify->atom == m_extents &&
                    notify->state == XCB_PROPERTY_NEW_VALUE)
                    m_answered = true;
                break;
            }
            default:
                break;
            }
            std::free(event);
        }
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_window_t m_marker = XCB_WINDOW_NONE;
    xcb_atom_t m_extents = XCB_ATOM_NONE;
    xcb_atom_t m_request = XCB_ATOM_NONE;
    bool m_answered = false;
    QSet<quint32> m_focused;
};
