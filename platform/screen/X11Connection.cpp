/*
 * Wraps one xcb connection to the X server and copies pictures from it. connect() reads the
 * screen, the pixel formats and the atoms and notes which extensions are usable; later methods
 * check those flags before relying on an extension. Window lists come from the window manager's
 * root properties, or else from the root's children, and describe() turns the ids into
 * ShareableWindow records. The grabber shares ownership of the connection and fetches pixels
 * through a shared memory segment or, failing that, in an ordinary reply. Lists are queried in
 * batches, all requests before the first reply, to save round trips.
 */
#include "X11Connection.h"

#include "ProcessInfo.h"

#include <QPainter>
#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace platform {

namespace {

// The ICCCM value of the first WM_STATE word for a minimised window; describe() compares against
// it.
constexpr quint32 IconicState = 3;

// Frees the error it is handed and wraps the reply, so callers test a single thing: a null reply
// means the request failed.
template <typename T> XReply<T> take(T* reply, xcb_generic_error_t* error)
{
    std::free(error);
    return XReply<T>(reply);
}

// Property data carries a length and no terminating NUL, hence the explicit size. Types other than
// UTF8_STRING are read as Latin-1, the encoding of the classic STRING type. The reply must not be
// null.
QString propertyText(const xcb_get_property_reply_t* reply, xcb_atom_t utf8)
{
    const int length = xcb_get_property_value_length(reply);
    const char* data = static_cast<const char*>(xcb_get_property_value(reply));
    if (reply->type == utf8)
        return QString::fromUtf8(data, length);
    return QString::fromLatin1(data, length);
}

} // namespace

ScreenResult<std::shared_ptr<X11Connection>> X11Connection::connect(bool useSharedMemory)
{
    const QString display = qEnvironmentVariable("DISPLAY");
    // Reads the session's variables only when connecting has failed, to let sessionError() tell a
    // Wayland session from a missing server.
    const auto fail = [&] {
        return sessionError(display, qEnvironmentVariable("WAYLAND_DISPLAY"),
                            qEnvironmentVariable("XDG_SESSION_TYPE"));
    };
    if (display.isEmpty())
        return fail();
    // Owned from the start, so each early return below disconnects through the destructor. That
    // includes a failed xcb_connect(), which returns an error object that still has to be
    // released.
    std::shared_ptr<X11Connection> c(new X11Connection);
    int screenNumber = 0;
    c->m_conn = xcb_connect(nullptr, &screenNumber);
    if (!c->m_conn || xcb_connection_has_error(c->m_conn))
        return fail();

    const xcb_setup_t* setup = xcb_get_setup(c->m_conn);
    auto it = xcb_setup_roots_iterator(setup);
    // xcb_connect() reports the screen named in DISPLAY: for ":0.1" it is 1, and one step leads to
    // the second root. Running out of roots means the server has no such screen.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return ScreenError{ScreenErrorCode::NoDisplayServer,
                           QStringLiteral("The X server has no screen %1").arg(screenNumber)};
    c->m_root = it.data->root;
    c->m_screenSize = QSize(it.data->width_in_pixels, it.data->height_in_pixels);
    c->m_rootDepth = it.data->root_depth;
    c->m_imageLsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // Pairs of depth and bits per pixel. Depth 24 is commonly stored in 32 bits, but a server may
    // pack it differently, so grab() looks it up.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        c->m_formats.emplace_back(f.data->depth, f.data->bits_per_pixel);

    // The position is the key: m_atoms is filled by the same index, so a name inserted here must
    // have its enumerator at the same place.
    static const char* const names[AtomCount] = {"_NET_CLIENT_LIST",
                                                 "_NET_CLIENT_LIST_STACKING",
                                                 "_NET_SUPPORTING_WM_CHECK",
                                                 "_NET_WM_NAME",
                                                 "_NET_WM_STATE",
                                                 "_NET_WM_STATE_HIDDEN",
                                                 "_NET_WM_PID",
                                                 "UTF8_STRING",
                                                 "WM_STATE",
                                                 "WM_CLIENT_MACHINE",
                                                 "_NET_ACTIVE_WINDOW"};
    xcb_intern_atom_cookie_t cookies[AtomCount];
    // Sends every request before reading a reply, so the names cost about one round trip instead
    // of one each. The 0 asks the server to create an atom that does not exist yet.
    for (int i = 0; i < AtomCount; ++i)
        cookies[i] = xcb_intern_atom(c->m_conn, 0, uint16_t(std::strlen(names[i])), names[i]);
    for (int i = 0; i < AtomCount; ++i) {
        xcb_generic_error_t* e = nullptr;
        if (auto r = take(xcb_intern_atom_reply(c->m_conn, cookies[i], &e), e))
            c->m_atoms[i] = r->atom;
    }

    xcb_connection_t* x = c->m_conn;
    // The version query is more than a check: Composite expects a client to negotiate before it
    // sends other requests. Version 0.4 is offered and 0.2 or later accepted.
    if (xcb_get_extension_data(x, &xcb_composite_id)->present) {
        xcb_generic_error_t* e = nullptr;
        auto r = take(xcb_composite_query_version_reply(x, xcb_composite_query_version(x, 0, 4), &e), e);
        c->m_composite = r && (r->major_version > 0 || r->minor_version >= 2);
    }
    // Even when the extension is present the server may be unable to reach this machine's memory;
    // that shows only when ensureSegment() attaches.
    if (useSharedMemory && xcb_get_extension_data(x, &xcb_shm_id)->present) {
        xcb_generic_error_t* e = nullptr;
        c->m_shm = bool(take(xcb_shm_query_version_reply(x, xcb_shm_query_version(x), &e), e));
    }
    // Asking for the pid behind a window, as describe() does, needs version 1.2: 1.1 is refused,
    // 1.2 and 2.0 pass.
    if (xcb_get_extension_data(x, &xcb_res_id)->present) {
        xcb_generic_error_t* e = nullptr;
        auto r = take(xcb_res_query_version_reply(x, xcb_res_query_version(x, 1, 2), &e), e);
        c->m_res = r && (r->server_major > 1 || (r->server_major == 1 && r->server_minor >= 2));
    }
    // displays() uses the current screen resources and the primary output, both of which arrived
    // with RandR 1.3.
    if (xcb_get_extension_data(x, &xcb_randr_id)->present) {
        xcb_generic_error_t* e = nullptr;
        auto r = take(xcb_randr_query_version_reply(x, xcb_randr_query_version(x, 1, 5), &e), e);
        c->m_randr = r && (r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 3));
    }
    if (xcb_get_extension_data(x, &xcb_xfixes_id)->present) {
        xcb_generic_error_t* e = nullptr;
        auto r = take(xcb_xfixes_query_version_reply(x, xcb_xfixes_query_version(x, 4, 0), &e), e);
        c->m_xfixes = r && r->major_version >= 2;
    }
    return c;
}

X11Connection::~X11Connection()
{
    if (m_conn)
        xcb_disconnect(m_conn);
}

bool X11Connection::isBroken() const
{
    // An xcb connection that has failed stays failed, so this never turns back to false.
    return xcb_connection_has_error(m_conn) != 0;
}

ScreenError X11Connection::lostError() const
{
    return {ScreenErrorCode::ConnectionLost, QStringLiteral("The connection to the X server was lost")};
}

int X11Connection::bitsPerPixel(int depth) const
{
    for (const auto& [d, bpp] : m_formats)
        if (d == depth)
            return bpp;
    // An unknown depth gives 0, which fails the test for 32 bits in grab().
    return 0;
}

// The server answers a request about a vanished window with an error, so a reply of any kind
// proves that it was there. It may be gone right afterwards.
bool X11Connection::windowExists(xcb_window_t window) const
{
    xcb_generic_error_t* e = nullptr;
    return bool(
        take(xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, window), &e), e));
}

bool X11Connection::isCapturable(xcb_window_t window) const
{
    xcb_generic_error_t* e = nullptr;
    auto attributes =
        take(xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, window), &e), e);
    // Input-only windows exist and receive events but have no pixels to copy.
    return attributes && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
}

// Counts users per window, and only the first one sends the request. Each call needs a matching
// unredirect(): with two captures of one window, the first to end lowers the count from 2 to 1 and
// the redirection stays.
void X11Connection::redirect(xcb_window_t window)
{
    if (!m_composite)
        return;
    // Held across the request as well, so a concurrent unredirect() cannot slip between the count
    // and what the server is told.
    std::lock_guard lock(m_redirectMutex);
    if (m_redirected[window]++ > 0)
        return;
    // Automatic redirection keeps the window's own pixels even where others cover it. Another
    // client's manual redirection makes this fail, which serves as well.
    std::free(xcb_request_check(
        m_conn, xcb_composite_redirect_window_checked(m_conn, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
}

void X11Connection::unredirect(xcb_window_t window)
{
    if (!m_composite)
        return;
    std::lock_guard lock(m_redirectMutex);
    auto it = m_redirected.find(window);
    // A call without a matching redirect() is ignored, as is every one but the last.
    if (it == m_redirected.end() || --it->second > 0)
        return;
    m_redirected.erase(it);
    // The entry is removed even on a dead connection; only the request is left out, since the
    // server drops a client's redirections when it disconnects.
    if (!isBroken())
        std::free(xcb_request_check(m_conn, xcb_composite_unredirect_window_checked(
                                                m_conn, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
}

// xcb queues incoming events in memory until someone polls for them, so unread ones would pile up.
// Polling does not wait for new events.
void X11Connection::discardEvents() const
{
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_conn))
        std::free(event);
}

// Works in three rounds: the list of outputs, then details for each output, then the CRTC of each
// one in use. `primary` may be null; otherwise it receives the id of a display in the returned
// list, which is never empty.
std::vector<ShareableDisplay> X11Connection::displays(quint32* primary) const
{
    std::vector<ShareableDisplay> result;
    quint32 primaryOutput = 0;
    if (m_randr) {
        xcb_generic_error_t* e = nullptr;
        // Sent before waiting for the resources, so both replies come from one round trip.
        auto primaryCookie = xcb_randr_get_output_primary(m_conn, m_root);
        auto res = take(xcb_randr_get_screen_resources_current_reply(
                            m_conn, xcb_randr_get_screen_resources_current(m_conn, m_root), &e),
                        e);
        if (auto p = take(xcb_randr_get_output_primary_reply(m_conn, primaryCookie, &e), e))
            primaryOutput = p->output;
        if (res) {
            const int count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
            const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
            std::vector<xcb_randr_get_output_info_cookie_t> infoCookies;
            for (int i = 0; i < count; ++i)
                infoCookies.push_back(xcb_randr_get_output_info(m_conn, outputs[i], res->config_timestamp));
            std::vector<std::pair<quint32, xcb_randr_get_crtc_info_cookie_t>> crtcCookies;
            for (int i = 0; i < count; ++i) {
                auto info = take(xcb_randr_get_output_info_reply(m_conn, infoCookies[size_t(i)], &e), e);
                // An output can be connected yet switched off, in which case it has no CRTC and
                // shows no part of the screen.
                if (info && info->connection == XCB_RANDR_CONNECTION_CONNECTED && info->crtc != 0)
                    crtcCookies.emplace_back(
                        outputs[i], xcb_randr_get_crtc_info(m_conn, info->crtc, res->config_timestamp));
            }
            for (const auto& [output, cookie] : crtcCookies) {
                auto crtc = take(xcb_randr_get_crtc_info_reply(m_conn, cookie, &e), e);
                if (crtc && crtc->width > 0 && crtc->height > 0 && output != 0)
                    result.push_back({output, QRect(crtc->x, crtc->y, crtc->width, crtc->height)});
            }
        }
    }
    if (result.empty()) {
        // Without RandR outputs the whole screen is one display, named by the root window.
        result.push_back({m_root, QRect(QPoint(0, 0), m_screenSize)});
        primaryOutput = m_root;
    }
    if (primary) {
        // RandR may name no primary output (0) or one that was filtered out above; the first
        // display takes its place then.
        const bool known = std::any_of(result.begin(), result.end(), [&](const ShareableDisplay& d) {
            return d.displayID == primaryOutput;
        });
        *primary = known ? primaryOutput : result.front().displayID;
    }
    return result;
}

// Reads a property that holds window ids. A missing property, another type or a failed request
// gives an empty list, so callers need not tell these apart.
std::vector<xcb_window_t> X11Connection::windowListProperty(xcb_window_t window, xcb_atom_t property) const
{
    xcb_generic_error_t* e = nullptr;
    std::vector<xcb_window_t> ids;
    auto r =
        take(xcb_get_property_reply(
                 m_conn, xcb_get_property(m_conn, 0, window, property, XCB_ATOM_WINDOW, 0, 1u << 16), &e),
             e);
    if (r && r->format == 32) {
        const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
        // The length is in bytes and each id takes four of them: 12 bytes make 3 ids.
        ids.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
    }
    return ids;
}

// Tries the stacking list, then the plain client list, then the root's children. The flag tells
// describe() whether the ids are real client windows or raw children that still need filtering; it
// must not be null.
std::vector<xcb_window_t> X11Connection::clientCandidates(bool* fromWindowManager) const
{
    xcb_generic_error_t* e = nullptr;
    // A window manager that died leaves its root properties behind: check its window lives.
    const auto check = windowListProperty(m_root, atom(NetSupportingWmCheck));
    if (!check.empty() && windowExists(check.front())) {
        auto stacking = windowListProperty(m_root, atom(NetClientListStacking));
        if (!stacking.empty()) {
            std::reverse(stacking.begin(), stacking.end()); // front first
            *fromWindowManager = true;
            return stacking;
        }
        // This list is in the order the windows were first mapped, not stacked, so reversing it
        // would not put the front window first.
        auto list = windowListProperty(m_root, atom(NetClientList));
        if (!list.empty()) {
            *fromWindowManager = true;
            return list;
        }
    }
    *fromWindowManager = false;
    std::vector<xcb_window_t> children;
    if (auto tree = take(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, m_root), &e), e)) {
        const xcb_window_t* c = xcb_query_tree_children(tree.get());
        children.assign(c, c + xcb_query_tree_children_length(tree.get()));
        // The server lists children from bottom to top, so this puts the front one first as well.
        std::reverse(children.begin(), children.end());
    }
    return children;
}

// Asks describe() for a single window without the filters: the window manager named it, so the
// checks for stray root children do not apply, and it is returned even when it is not on screen.
// None also covers a window that vanished in between.
std::optional<ShareableWindow> X11Connection::activeWindow() const
{
    const auto active = windowListProperty(m_root, atom(NetActiveWindow));
    if (active.empty() || active.front() == XCB_NONE)
        return std::nullopt;
    auto described = describe({active.front()}, true, false);
    if (described.empty())
        return std::nullopt;
    return std::move(described.front());
}

std::vector<ShareableWindow> X11Connection::windows(bool onScreenOnly) const
{
    bool fromWindowManager = false;
    const std::vector<xcb_window_t> ids = clientCandidates(&fromWindowManager);
    return describe(ids, fromWindowManager, onScreenOnly);
}

// Turns ids into records in two passes: the first sends all requests for all windows, the second
// collects the replies. Waiting for each reply in turn would cost ten or eleven round trips per
// window. The result keeps the order of `ids` but may be shorter, as vanished, input-only and
// filtered windows are left out.
std::vector<ShareableWindow> X11Connection::describe(const std::vector<xcb_window_t>& ids,
                                                     bool fromWindowManager, bool onScreenOnly) const
{
    // The outstanding requests for one window. clientIds holds a real cookie only when m_res is
    // set, so its reply must be collected under the same condition.
    struct Pending
    {
        xcb_window_t id;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t netName, name, wmState, netState, pid, machine, wmClass;
        xcb_res_query_client_ids_cookie_t clientIds;
    };
    std::vector<Pending> pending;
    pending.reserve(ids.size());
    for (xcb_window_t w : ids) {
        Pending p{};
        p.id = w;
        p.attributes = xcb_get_window_attributes(m_conn, w);
        p.geometry = xcb_get_geometry(m_conn, w);
        // Geometry gives a position relative to the parent, often a frame added by the window
        // manager. Translating the window's own (0,0) to the root gives its place on the screen.
        p.origin = xcb_translate_coordinates(m_conn, w, m_root, 0, 0);
        // Property lengths are counted in 4-byte units, so 4096 allows titles of up to 16384
        // bytes.
        p.netName = xcb_get_property(m_conn, 0, w, atom(NetWmName), atom(Utf8String), 0, 4096);
        p.name = xcb_get_property(m_conn, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
        p.wmState = xcb_get_property(m_conn, 0, w, atom(WmState), atom(WmState), 0, 2);
        p.netState = xcb_get_property(m_conn, 0, w, atom(NetWmState), XCB_ATOM_ATOM, 0, 64);
        p.pid = xcb_get_property(m_conn, 0, w, atom(NetWmPid), XCB_ATOM_CARDINAL, 0, 1);
        p.machine = xcb_get_property(m_conn, 0, w, atom(WmClientMachine), XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
        p.wmClass = xcb_get_property(m_conn, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        if (m_res) {
            // Any resource id of a client identifies that client, so the window's id is enough to
            // ask for the process that created it.
            xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            p.clientIds = xcb_res_query_client_ids(m_conn, 1, &spec);
        }
        pending.push_back(p);
    }

    char host[256] = {};
    // A name that is too long may be cut without a terminator; the last byte of the zeroed buffer
    // is held back for it.
    gethostname(host, sizeof(host) - 1);

    std::vector<ShareableWindow> result;
    for (const Pending& p : pending) {
        xcb_generic_error_t* e = nullptr;
        // All replies for a window are collected before anything is skipped: xcb would keep an
        // uncollected one in memory for as long as the connection lives.
        auto attributes = take(xcb_get_window_attributes_reply(m_conn, p.attributes, &e), e);
        auto geometry = take(xcb_get_geometry_reply(m_conn, p.geometry, &e), e);
        auto origin = take(xcb_translate_coordinates_reply(m_conn, p.origin, &e), e);
        auto netName = take(xcb_get_property_reply(m_conn, p.netName, &e), e);
        auto name = take(xcb_get_property_reply(m_conn, p.name, &e), e);
        auto wmState = take(xcb_get_property_reply(m_conn, p.wmState, &e), e);
        auto netState = take(xcb_get_property_reply(m_conn, p.netState, &e), e);
        auto pidProperty = take(xcb_get_property_reply(m_conn, p.pid, &e), e);
        auto machine = take(xcb_get_property_reply(m_conn, p.machine, &e), e);
        auto wmClass = take(xcb_get_property_reply(m_conn, p.wmClass, &e), e);
        XReply<xcb_res_query_client_ids_reply_t> clientIds;
        if (m_res)
            clientIds = take(xcb_res_query_client_ids_reply(m_conn, p.clientIds, &e), e);
        if (!attributes || !geometry || !origin) // gone meanwhile
            continue;
        if (attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;

        ShareableWindow w;
        w.windowID = p.id;
        // A missing _NET_WM_NAME still gets a reply, but with type None, so the type is tested and
        // WM_NAME is tried next. The title stays unset when neither exists, which is not the same
        // as an empty one.
        if (netName && netName->type == atom(Utf8String))
            w.title = propertyText(netName.get(), atom(Utf8String));
        else if (name && name->type != XCB_NONE)
            w.title = propertyText(name.get(), atom(Utf8String));
        w.frame = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        // "zoom\0Zoom\0" splits into "zoom", "Zoom" and an empty rest. value() returns an empty
        // array for a missing part, so a malformed property does no harm.
        if (wmClass && wmClass->format == 8) {
            // Two NUL-terminated strings: instance, then class.
            const QList<QByteArray> parts =
                QByteArray(static_cast<const char*>(xcb_get_property_value(wmClass.get())),
                           xcb_get_property_value_length(wmClass.get()))
                    .split('\0');
            w.classInstance = parts.value(0).isEmpty() ? QString() : QString::fromLocal8Bit(parts.value(0));
            w.className = parts.value(1).isEmpty() ? QString() : QString::fromLocal8Bit(parts.value(1));
        }

        bool iconic = false;
        // The length check comes before the read, because a property may exist with no data in it.
        if (wmState && wmState->format == 32 && xcb_get_property_value_length(wmState.get()) >= 4)
            iconic = *static_cast<const quint32*>(xcb_get_property_value(wmState.get())) == IconicState;
        bool hidden = false;
        if (netState && netState->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(netState.get()));
            const int n = xcb_get_property_value_length(netState.get()) / 4;
            hidden = std::find(atoms, atoms + n, atom(NetWmStateHidden)) != atoms + n;
        }
        // Either sign is enough, since window managers differ in which one they set. A minimised
        // window never counts as on screen, even if it is still mapped.
        w.isMinimized = iconic || hidden;
        w.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !w.isMinimized;

        if (!fromWindowManager) {
            // Without a window manager the root's children include every helper window:
            // keep pop-ups out, and unmapped windows only when they carry a title.
            if (attributes->override_redirect)
                continue;
            if (attributes->map_state == XCB_MAP_STATE_UNMAPPED && (!w.title || w.title->isEmpty()))
                continue;
        }
        // Comes before the pid lookup, so no process files are read for windows that are dropped
        // anyway.
        if (onScreenOnly && !w.isOnScreen)
            continue;

        qint64 pid = 0;
        // The pid known to the server is preferred to _NET_WM_PID, which the client writes itself
        // and may leave out.
        if (clientIds) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(clientIds.get()); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4)
                    pid = *xcb_res_client_id_value_value(it.data);
            }
        }
        if (pid == 0 && pidProperty && pidProperty->format == 32 &&
            xcb_get_property_value_length(pidProperty.get()) >= 4) {
            // _NET_WM_PID counts only on this machine.
            const QString clientMachine = machine ? propertyText(machine.get(), atom(Utf8String)) : QString();
            if (clientMachine.isEmpty() || clientMachine == QString::fromLocal8Bit(host))
                pid = *static_cast<const quint32*>(xcb_get_property_value(pidProperty.get()));
        }
        // A pid still at 0 yields no application, as does a process that has ended; the window is
        // listed all the same.
        w.owningApplication = runningApplication(pid);
        result.push_back(std::move(w));
    }
    return result;
}

// Paints the pointer into a picture whose top-left corner lies at `origin` in root coordinates.
// Without XFixes, or with an empty cursor image, the picture stays as it is.
void X11Connection::drawCursor(QImage& image, QPoint origin) const
{
    if (!m_xfixes)
        return;
    xcb_generic_error_t* e = nullptr;
    // The QImage below borrows its pixels from this reply, which therefore has to outlive the
    // drawing.
    auto cursor = take(xcb_xfixes_get_cursor_image_reply(m_conn, xcb_xfixes_get_cursor_image(m_conn), &e), e);
    if (!cursor || cursor->width == 0 || cursor->height == 0)
        return;
    // XFixes hands out premultiplied ARGB words, the layout of Format_ARGB32_Premultiplied.
    const QImage picture(
        reinterpret_cast<const uchar*>(xcb_xfixes_get_cursor_image_cursor_image(cursor.get())), cursor->width,
        cursor->height, cursor->width * 4, QImage::Format_ARGB32_Premultiplied);
    // The reported position is that of the hotspot. A pointer at (500,300) with hotspot (4,2) over
    // a picture starting at (400,200) is drawn at (96,98).
    const QPoint at = QPoint(cursor->x - cursor->xhot, cursor->y - cursor->yhot) - origin;
    if (!QRect(at, picture.size()).intersects(image.rect()))
        return;
    QPainter painter(&image);
    painter.drawImage(at, picture);
}

X11ImageGrabber::X11ImageGrabber(std::shared_ptr<X11Connection> connection)
    : m_connection(std::move(connection)), m_useShm(m_connection->hasShm())
{
}

X11ImageGrabber::~X11ImageGrabber()
{
    releaseSegment();
}

// Lets go on both sides, the server's and this process's. The segment was marked for removal when
// it was attached, so the system frees it after the last detach. The fields are reset, which makes
// a repeated call harmless.
void X11ImageGrabber::releaseSegment()
{
    if (m_segment) {
        xcb_shm_detach(m_connection->xcb(), m_segment);
        // Detaching has no reply to wait for, so without the flush the request could sit in the
        // output buffer and the server would hold the memory longer.
        xcb_flush(m_connection->xcb());
        m_segment = 0;
    }
    if (m_address) {
        shmdt(m_address);
        m_address = nullptr;
    }
    m_size = 0;
}

// Makes sure a segment of at least `bytes` is attached on both sides. It is replaced only to grow:
// one made for 1920x1080 (8294400 bytes) also serves every smaller picture. On false nothing is
// attached, and grab() uses the plain request.
bool X11ImageGrabber::ensureSegment(size_t bytes)
{
    if (m_address && m_size >= bytes)
        return true;
    releaseSegment();
    xcb_connection_t* x = m_connection->xcb();
    // Mode 0600 limits the segment to this user and root, since it will hold what is on the
    // screen.
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void* address = shmat(id, nullptr, 0);
    // shmat() reports failure with -1, not with null. The segment is removed here because System V
    // memory otherwise outlives the process.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const quint32 segment = xcb_generate_id(x);
    // The checked form waits for the server's verdict. A server on another machine cannot see this
    // id and refuses here, before any picture depends on it.
    xcb_generic_error_t* error = xcb_request_check(x, xcb_shm_attach_checked(x, segment, quint32(id), 0));
    // Once the server holds it, the segment can go as soon as both sides let go.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(address);
        return false;
    }
    // Recorded only after every step succeeded, so releaseSegment() never meets a half-made
    // segment.
    m_segment = segment;
    m_address = address;
    m_size = bytes;
    return true;
}

QImage X11ImageGrabber::target(QSize size)
{
    // Reuse the last picture's memory once nobody holds it any more.
    if (m_last.size() == size && m_last.isDetached())
        return std::exchange(m_last, QImage());
    return QImage(size, QImage::Format_ARGB32_Premultiplied);
}

// Copies `rect` of the drawable into an opaque picture. `error` must not be null and is written
// only on failure, when the returned picture is null. The rectangle has to lie within the drawable
// and its numbers must fit 16 bits, the width of the protocol's fields.
QImage X11ImageGrabber::grab(xcb_drawable_t drawable, const QRect& rect, int depth, ScreenError* error)
{
    xcb_connection_t* x = m_connection->xcb();
    // The copy below treats each pixel as one 32-bit little-endian word, so packed 24-bit formats
    // and the other byte order are turned away.
    if ((depth != 24 && depth != 32) || m_connection->bitsPerPixel(depth) != 32 ||
        !m_connection->isLittleEndianImage()) {
        *error = {ScreenErrorCode::UnsupportedPixelFormat,
                  QStringLiteral("Depth %1 pictures cannot be captured").arg(depth)};
        return {};
    }
    const size_t bytes = size_t(rect.width()) * size_t(rect.height()) * 4;
    const uchar* data = nullptr;
    XReply<xcb_get_image_reply_t> plain;
    // A segment that cannot be set up leads to the plain request. Once it is there, a refused
    // picture is an error and is not tried again the other way.
    if (m_useShm && ensureSegment(bytes)) {
        xcb_generic_error_t* e = nullptr;
        auto reply = XReply<xcb_shm_get_image_reply_t>(xcb_shm_get_image_reply(
            x,
            xcb_shm_get_image(x, drawable, int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()),
                              uint16_t(rect.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
            &e));
        if (!reply) {
            std::free(e);
            *error = {ScreenErrorCode::CaptureFailed, QStringLiteral("The X server refused the picture")};
            return {};
        }
        // The server wrote to offset 0 of the segment. These bytes stay valid until the next grab
        // or release, so they are copied out below.
        data = static_cast<const uchar*>(m_address);
    } else {
        xcb_generic_error_t* e = nullptr;
        plain.reset(xcb_get_image_reply(x,
                                        xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                                                      int16_t(rect.x()), int16_t(rect.y()),
                                                      uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
                                        &e));
        // A reply shorter than the rectangle needs counts as a failure; the loop below would
        // otherwise read past its end.
        if (!plain || size_t(xcb_get_image_data_length(plain.get())) < bytes) {
            std::free(e);
            *error = {ScreenErrorCode::CaptureFailed, QStringLiteral("The X server refused the picture")};
            return {};
        }
        std::free(e);
        data = xcb_get_image_data(plain.get());
    }
    QImage image = target(rect.size());
    const int width = rect.width();
    for (int y = 0; y < rect.height(); ++y) {
        // Rows follow each other without padding, because 32-bit pixels already fill whole words:
        // for a width of 100, row 2 starts at byte 800.
        const auto* src = reinterpret_cast<const quint32*>(data + size_t(y) * size_t(width) * 4);
        auto* dst = reinterpret_cast<quint32*>(image.scanLine(y));
        // X leaves the fourth byte undefined for depth 24; the picture is opaque.
        for (int i = 0; i < width; ++i)
            dst[i] = src[i] | 0xff000000u;
    }
    // Shares the pixels with the caller. Once the caller has dropped its copy, target() finds
    // m_last detached and uses the memory again; until then the next grab allocates a new picture.
    m_last = image;
    return image;
}

} // namespace platform
