#pragma once

// The X server's view of our windows: where each frame is and how high it stands.
#include <QGuiApplication>
#include <QHash>
#include <QList>
#include <QRect>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

struct OnScreen
{
    QRect frame;    // the window manager's frame, in device pixels
    int level = -1; // place in the X server's stacking, higher is above
};

// Where the X server has each window's frame and how high it stands.
inline QHash<const QWidget*, OnScreen> xStacking(const QList<QWidget*>& windows)
{
    QHash<const QWidget*, OnScreen> found;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return found;
    const auto tree = [c](xcb_window_t w) {
        return std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)>(
            xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
    };
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto rootTree = tree(root);
    if (!rootTree)
        return found;
    const xcb_window_t* children = xcb_query_tree_children(rootTree.get());
    const int count = xcb_query_tree_children_length(rootTree.get());
    for (QWidget* window : windows) {
        // The native window's own id (Qt may have made a new one since the widget took its id),
        // up to the child of the root that holds it: its frame under a reparenting window manager.
        xcb_window_t frame = xcb_window_t(window->windowHandle()->winId());
        for (int depth = 0; depth < 8; ++depth) {
            const auto up = tree(frame);
            if (!up || up->parent == root || up->parent == XCB_WINDOW_NONE)
                break;
            frame = up->parent;
        }
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr), &std::free);
        for (int i = 0; i < count; ++i)
            if (children[i] == frame && geometry)
                found.insert(window,
                             {QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                                    geometry->height + 2 * geometry->border_width),
                              i});
    }
    return found;
}
