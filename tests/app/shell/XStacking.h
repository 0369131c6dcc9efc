#pragma once

// The desktop's view of our windows: where each frame is and how high it stands, as every EWMH
// window manager tells it (_NET_CLIENT_LIST_STACKING, _NET_FRAME_EXTENTS), whatever its frames
// look like.
#include "XInput.h"

#include <QGuiApplication>
#include <QHash>
#include <QList>
#include <QRect>
#include <QRegion>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>

struct OnScreen
{
    QRect frame;    // the window manager's frame, in device pixels
    int level = -1; // place in the stacking among the windows asked for, higher is above
    QRegion shown;  // what of it is drawn: the frame, less what its X shape leaves out
};

namespace xstacking {

struct Free
{
    void operator()(void* p) const { std::free(p); }
};

inline xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

inline std::vector<quint32> cardinals(xcb_connection_t* c, xcb_window_t window, const char* name,
                                      xcb_atom_t type)
{
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom(c, name), type, 0, 4096), nullptr));
    if (!reply || reply->format != 32)
        return {};
    const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
    return std::vector<quint32>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

} // namespace xstacking

// Where each window's frame is and how high it stands. Windows the window manager manages are
// ordered by _NET_CLIENT_LIST_STACKING; one it does not manage (override-redirect, stacked by the
// X server alone) is placed among them by the X server's order of the root's children.
// Where the X server has the window itself (its client area), in device pixels; empty when it
// cannot be told.
inline QRect xClientRect(const QWidget* window)
{
    using namespace xstacking;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c || !window || !window->windowHandle())
        return {};
    const auto id = xcb_window_t(window->windowHandle()->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::unique_ptr<xcb_get_geometry_reply_t, Free> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    std::unique_ptr<xcb_translate_coordinates_reply_t, Free> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
    return geometry && origin ? QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height) : QRect();
}

inline QHash<const QWidget*, OnScreen> xStacking(const QList<QWidget*>& windows)
{
    using namespace xstacking;
    QHash<const QWidget*, OnScreen> found;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return found;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::vector<quint32> managed = cardinals(c, root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    std::unique_ptr<xcb_query_tree_reply_t, Free> rootTree(
        xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!rootTree)
        return found;
    const xcb_window_t* children = xcb_query_tree_children(rootTree.get());
    const std::vector<xcb_window_t> serverOrder(children,
                                                children + xcb_query_tree_children_length(rootTree.get()));

    struct Entry
    {
        const QWidget* window;
        QRect frame;
        QRegion shown;
        std::optional<int> managedIndex;
        int serverIndex;
    };
    std::vector<Entry> entries;
    for (QWidget* window : windows) {
        if (!window || !window->windowHandle())
            continue;
        // The native window's own id: Qt may have made a new one since the widget took its id.
        const auto id = xcb_window_t(window->windowHandle()->winId());
        std::unique_ptr<xcb_get_window_attributes_reply_t, Free> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        const auto listed = std::find(managed.begin(), managed.end(), id);
        const auto server = std::find(serverOrder.begin(), serverOrder.end(), topOf(c, id));
        if ((listed == managed.end() && !attributes->override_redirect) || server == serverOrder.end())
            continue;
        std::unique_ptr<xcb_get_geometry_reply_t, Free> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
        std::unique_ptr<xcb_translate_coordinates_reply_t, Free> origin(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
        if (!geometry || !origin)
            continue;
        QRect frame(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        // Left, right, top, bottom: the border the window manager draws around it.
        const std::vector<quint32> extents = cardinals(c, id, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
        if (extents.size() == 4)
            frame.adjust(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
        // The client is drawn inside its bounding shape (a panel that lets clicks through has one),
        // the window manager's border around it.
        const QRect client(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        QRegion shown(frame);
        std::unique_ptr<xcb_shape_get_rectangles_reply_t, Free> shape(xcb_shape_get_rectangles_reply(
            c, xcb_shape_get_rectangles(c, id, XCB_SHAPE_SK_BOUNDING), nullptr));
        if (shape) {
            shown -= client;
            const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(shape.get());
            for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(shape.get()); ++i)
                shown +=
                    QRect(client.x() + rects[i].x, client.y() + rects[i].y, rects[i].width, rects[i].height)
                        .intersected(client);
        }
        entries.push_back(
            {window, frame, shown,
             listed == managed.end() ? std::nullopt : std::optional<int>(int(listed - managed.begin())),
             int(server - serverOrder.begin())});
    }
    // Managed windows in the window manager's order; one it does not manage right above the
    // highest managed one under it in the X server's order.
    std::vector<const Entry*> listed;
    for (const Entry& entry : entries)
        if (entry.managedIndex)
            listed.push_back(&entry);
    std::sort(listed.begin(), listed.end(),
              [](const Entry* a, const Entry* b) { return *a->managedIndex < *b->managedIndex; });
    const int spread = int(serverOrder.size()) + 1;
    for (const Entry& entry : entries) {
        int level = 0;
        if (entry.managedIndex) {
            level = (2 * int(std::find(listed.begin(), listed.end(), &entry) - listed.begin()) + 1) * spread;
        } else {
            int above = 0;
            for (int rank = 0; rank < int(listed.size()); ++rank)
                if (listed[rank]->serverIndex < entry.serverIndex)
                    above = rank + 1;
            level = 2 * above * spread + entry.serverIndex;
        }
        found.insert(entry.window, {entry.frame, level, entry.shown});
    }
    return found;
}

// What the desktop has of a window the test cannot find on the screen: whether Qt shows it,
// whether the X server maps it, whether the window manager lists it, where and in which states.
inline QString xWhereabouts(const QWidget* window)
{
    using namespace xstacking;
    if (!window)
        return QStringLiteral("no window");
    QString said = QStringLiteral("shown by Qt %1, minimised %2")
                       .arg(window->isVisible() ? "yes" : "no", window->isMinimized() ? "yes" : "no");
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c || !window->windowHandle())
        return said;
    const auto id = xcb_window_t(window->windowHandle()->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::unique_ptr<xcb_get_window_attributes_reply_t, Free> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    static const char* const mapStates[] = {"unmapped", "unviewable", "viewable"};
    said += QStringLiteral("; X window 0x%1 %2").arg(id, 0, 16).arg(
        attributes && attributes->map_state <= 2 ? mapStates[attributes->map_state] : "unknown");
    const std::vector<quint32> managed = cardinals(c, root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    const auto listed = std::find(managed.begin(), managed.end(), id);
    said += listed == managed.end()
                ? QStringLiteral(", not in the window manager's stacking")
                : QStringLiteral(", %1 of %2 in the window manager's stacking (from the bottom)")
                      .arg(listed - managed.begin() + 1)
                      .arg(managed.size());
    const QRect client = xClientRect(window);
    said += QStringLiteral(", at %1,%2 %3x%4").arg(client.x()).arg(client.y()).arg(client.width()).arg(
        client.height());
    QStringList states;
    for (quint32 state : cardinals(c, id, "_NET_WM_STATE", XCB_ATOM_ATOM)) {
        std::unique_ptr<xcb_get_atom_name_reply_t, Free> name(
            xcb_get_atom_name_reply(c, xcb_get_atom_name(c, state), nullptr));
        if (name)
            states << QString::fromLatin1(xcb_get_atom_name_name(name.get()),
                                          xcb_get_atom_name_name_length(name.get()));
    }
    said += QStringLiteral(", _NET_WM_STATE [%1]").arg(states.join(QLatin1Char(' ')));
    // WM_STATE: 0 withdrawn, 1 normal, 3 iconic.
    const std::vector<quint32> wmState = cardinals(c, id, "WM_STATE", atom(c, "WM_STATE"));
    if (!wmState.empty())
        said += QStringLiteral(", WM_STATE %1").arg(wmState.front());
    return said;
}
