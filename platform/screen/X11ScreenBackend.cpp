/*
 * Lists the windows and displays of an X server and opens capture sources that read them frame by
 * frame. The backend and its sources share one X11Connection, while each source owns its grabber
 * and so must be driven by one thread at a time. openSource checks that the target exists and
 * picks the source type; from then on captureFrame asks the server afresh and reports a closed
 * window, a removed display or a lost connection in its result. A lost connection shows up as
 * missing replies, so the code tests isBroken before it blames the window or display. When
 * connecting fails, openScreenBackend hands out a backend that answers with the reason.
 */
#include "X11ScreenBackend.h"

#include "X11Connection.h"

#include <xcb/composite.h>

namespace platform {

namespace {

// Compared with the first 32-bit word of WM_STATE in isMinimized.
constexpr quint32 IconicState = 3;

// Each window capture asks again where the window stands, so a swap or a close shows at once.
class WindowSource final : public CaptureSource
{
public:
    // The grabber is built from the member m_connection because the parameter has already been
    // moved from. This relies on m_connection being declared before m_grabber.
    WindowSource(std::shared_ptr<X11Connection> connection, xcb_window_t window, bool showsCursor)
        : m_connection(std::move(connection)), m_window(window), m_showsCursor(showsCursor),
          m_grabber(m_connection)
    {
        m_connection->redirect(m_window);
    }

    // Balances the redirect in the constructor. The connection counts per window, so another
    // source on the same window keeps its redirection.
    ~WindowSource() override { m_connection->unredirect(m_window); }

    CaptureResult captureFrame() override
    {
        CaptureResult result;
        xcb_connection_t* x = m_connection->xcb();
        m_connection->discardEvents();
        xcb_generic_error_t* e = nullptr;
        // Both requests go out before either reply is awaited, which costs one round trip instead
        // of two.
        auto attributesCookie = xcb_get_window_attributes(x, m_window);
        auto geometryCookie = xcb_get_geometry(x, m_window);
        XReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(x, attributesCookie, &e));
        // xcb hands over errors as malloc'd memory that the caller must free. Resetting e to null
        // lets the next call reuse it without a double free; freeing null does nothing.
        std::free(std::exchange(e, nullptr));
        XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x, geometryCookie, &e));
        std::free(std::exchange(e, nullptr));
        // A dead connection also yields null replies, so this test must come before the one that
        // reports the window as closed.
        if (m_connection->isBroken()) {
            result.error = m_connection->lostError();
            return result;
        }
        if (!attributes || !geometry) {
            result.error = ScreenError{ScreenErrorCode::WindowClosed,
                                       QStringLiteral("Window %1 was closed").arg(m_window)};
            return result;
        }
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            // Minimised or on another desktop: the frames pause. Unmapped for good (withdrawn): the
            // window is gone for the user. One capture of grace covers a window manager that has not
            // written WM_STATE yet.
            const bool paused = attributes->map_state == XCB_MAP_STATE_UNVIEWABLE || isMinimized();
            // The counter moves only when the window is unmapped and not minimised: the first such
            // capture makes it 1 and returns Suspended, the second makes it 2 and returns
            // WindowClosed. A paused capture in between neither raises nor clears it; only a
            // viewable window does the latter.
            if (!paused && ++m_withdrawnCaptures >= 2) {
                result.error = ScreenError{ScreenErrorCode::WindowClosed,
                                           QStringLiteral("Window %1 was unmapped").arg(m_window)};
                return result;
            }
            result.status = FrameStatus::Suspended;
            return result;
        }
        m_withdrawnCaptures = 0;

        xcb_drawable_t drawable = m_window;
        xcb_pixmap_t pixmap = 0;
        QSize size(geometry->width, geometry->height);
        if (m_connection->hasComposite()) {
            // The pixmap is named anew for this frame, since a resized window gets a new one. The
            // checked request waits for the server's verdict, so a failure is known before the id
            // is used as a drawable.
            pixmap = xcb_generate_id(x);
            if (xcb_generic_error_t* failed =
                    xcb_request_check(x, xcb_composite_name_window_pixmap_checked(x, m_window, pixmap))) {
                // Not redirected after all: read what the window shows on screen.
                std::free(failed);
                pixmap = 0;
            } else {
                // The pixmap's size can differ from the geometry read above: it includes the
                // window border, and the window may have been resized in between. A rectangle
                // reaching outside the pixmap would be refused. Without a reply the window's size
                // stands.
                XReply<xcb_get_geometry_reply_t> pixmapGeometry(
                    xcb_get_geometry_reply(x, xcb_get_geometry(x, pixmap), &e));
                std::free(std::exchange(e, nullptr));
                if (pixmapGeometry)
                    size = QSize(pixmapGeometry->width, pixmapGeometry->height);
                drawable = pixmap;
            }
        }
        ScreenError error;
        if (!size.isEmpty())
            result.image = m_grabber.grab(drawable, QRect(QPoint(0, 0), size), geometry->depth, &error);
        // Must follow the grab, which reads from this pixmap. Zero means none was named and the
        // window itself was read.
        if (pixmap)
            xcb_free_pixmap(x, pixmap);
        // Other refusals leave a result with neither image nor error; the next capture's window
        // query then tells whether the window has gone.
        if (result.image.isNull() && error.code == ScreenErrorCode::UnsupportedPixelFormat)
            result.error = error;
        if (!result.image.isNull() && m_showsCursor) {
            // The geometry reply gives a position relative to the parent, which may be a window
            // manager's frame, so the window's corner is translated to root coordinates for the
            // pointer.
            XReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
                x, xcb_translate_coordinates(x, m_window, m_connection->root(), 0, 0), &e));
            std::free(std::exchange(e, nullptr));
            if (origin)
                m_connection->drawCursor(result.image, QPoint(origin->dst_x, origin->dst_y));
        }
        return result;
    }

private:
    // Either sign is enough: an iconic WM_STATE, or the hidden atom in _NET_WM_STATE. An absent
    // property comes back with format 0 and counts as not minimised.
    bool isMinimized() const
    {
        xcb_connection_t* x = m_connection->xcb();
        xcb_generic_error_t* e = nullptr;
        auto stateCookie = xcb_get_property(x, 0, m_window, m_connection->atom(X11Connection::WmState),
                                            m_connection->atom(X11Connection::WmState), 0, 2);
        auto netCookie = xcb_get_property(x, 0, m_window, m_connection->atom(X11Connection::NetWmState),
                                          XCB_ATOM_ATOM, 0, 64);
        XReply<xcb_get_property_reply_t> state(xcb_get_property_reply(x, stateCookie, &e));
        std::free(std::exchange(e, nullptr));
        XReply<xcb_get_property_reply_t> net(xcb_get_property_reply(x, netCookie, &e));
        std::free(std::exchange(e, nullptr));
        if (state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4 &&
            *static_cast<const quint32*>(xcb_get_property_value(state.get())) == IconicState)
            return true;
        if (net && net->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(net.get()));
            // The length is in bytes and an atom takes four, so 12 bytes hold 3 atoms. The request
            // above caps the list at 64.
            const int n = xcb_get_property_value_length(net.get()) / 4;
            return std::find(atoms, atoms + n, m_connection->atom(X11Connection::NetWmStateHidden)) !=
                   atoms + n;
        }
        return false;
    }

    std::shared_ptr<X11Connection> m_connection;
    xcb_window_t m_window;
    bool m_showsCursor;
    X11ImageGrabber m_grabber;
    // Captures that found the window withdrawn since it was last viewable.
    int m_withdrawnCaptures = 0;
};

// A whole display or a rectangle of it, read from the root window.
class DisplaySource final : public CaptureSource
{
public:
    DisplaySource(std::shared_ptr<X11Connection> connection, ContentFilter filter, QRect displayFrame,
                  bool showsCursor)
        : m_connection(std::move(connection)), m_filter(std::move(filter)), m_displayFrame(displayFrame),
          m_showsCursor(showsCursor), m_grabber(m_connection)
    {
    }

    // A region is relative to its display, the result to the root window. With a display at (1920,
    // 0) of 1920x1080, a region at (1800, 100) of 400x200 is clipped to 120x200 and moved to
    // (3720, 100). An empty result means the region misses the display.
    static QRect area(const ContentFilter& filter, const QRect& displayFrame)
    {
        if (filter.kind() != ContentFilter::Kind::Region)
            return displayFrame;
        const QRect local = QRect(QPoint(0, 0), displayFrame.size()).intersected(filter.rect());
        return local.isEmpty() ? QRect() : local.translated(displayFrame.topLeft());
    }

    CaptureResult captureFrame() override
    {
        CaptureResult result;
        m_connection->discardEvents();
        // Displays come and go rarely: look again about once a second, and after a refused capture.
        if (++m_captures % 30 == 0 && !refreshDisplay(result))
            return result;
        // Worked out per capture because refreshDisplay may have changed the frame. If the display
        // shrank until the region lies outside, the rectangle is empty and the null-image path
        // below takes over.
        QRect rect = area(m_filter, m_displayFrame);
        ScreenError error;
        if (!rect.isEmpty())
            result.image = m_grabber.grab(m_connection->root(), rect, m_connection->rootDepth(), &error);
        if (result.image.isNull()) {
            if (m_connection->isBroken()) {
                result.error = m_connection->lostError();
                return result;
            }
            // The refusal may come from a changed screen layout. The refreshed frame serves the
            // next capture; this one returns without an image.
            if (!refreshDisplay(result))
                return result;
            if (error.code == ScreenErrorCode::UnsupportedPixelFormat)
                result.error = error;
            return result;
        }
        // The rectangle is already in root coordinates, so its corner is the image's origin on the
        // screen.
        if (m_showsCursor)
            m_connection->drawCursor(result.image, rect.topLeft());
        return result;
    }

private:
    // Updates m_displayFrame and returns true, or fills in result.error and returns false, in
    // which case the caller returns result as it is.
    bool refreshDisplay(CaptureResult& result)
    {
        for (const auto& d : m_connection->displays())
            if (d.displayID == m_filter.displayID()) {
                m_displayFrame = d.frame;
                return true;
            }
        result.error = m_connection->isBroken()
                           ? m_connection->lostError()
                           : ScreenError{ScreenErrorCode::DisplayRemoved,
                                         QStringLiteral("Display %1 was removed").arg(m_filter.displayID())};
        return false;
    }

    std::shared_ptr<X11Connection> m_connection;
    ContentFilter m_filter;
    QRect m_displayFrame;
    bool m_showsCursor;
    X11ImageGrabber m_grabber;
    quint64 m_captures = 0;
};

// Every call fails with the reason no X server can be used.
class UnavailableScreenBackend final : public ScreenBackend
{
public:
    explicit UnavailableScreenBackend(ScreenError error) : m_error(std::move(error)) {}
    ScreenResult<ShareableContent> shareableContent(const ShareableContentOptions&) override
    {
        return m_error;
    }
    // There is no way to return an error here, so 0 stands for no display, as in
    // X11ScreenBackend::mainDisplayID.
    quint32 mainDisplayID() override { return 0; }
    ScreenResult<std::optional<ShareableWindow>> activeWindow() override { return m_error; }
    ScreenResult<std::unique_ptr<CaptureSource>> openSource(const ContentFilter&,
                                                            const StreamConfiguration&) override
    {
        return m_error;
    }

private:
    ScreenError m_error;
};

} // namespace

ScreenResult<std::shared_ptr<X11ScreenBackend>> X11ScreenBackend::connect(Options options)
{
    auto connection = X11Connection::connect(options.useSharedMemory);
    if (!connection)
        return connection.error();
    return std::shared_ptr<X11ScreenBackend>(new X11ScreenBackend(std::move(connection.value())));
}

X11ScreenBackend::X11ScreenBackend(std::shared_ptr<X11Connection> connection)
    : m_connection(std::move(connection))
{
}

X11ScreenBackend::~X11ScreenBackend() = default;

bool X11ScreenBackend::usesSharedMemory() const
{
    return m_connection->hasShm();
}

bool X11ScreenBackend::usesComposite() const
{
    return m_connection->hasComposite();
}

ScreenResult<ShareableContent> X11ScreenBackend::shareableContent(const ShareableContentOptions& options)
{
    ShareableContent content;
    content.windows = m_connection->windows(options.onScreenWindowsOnly);
    content.displays = m_connection->displays();
    // Checked after both queries, so that lists cut short by a lost connection are not passed off
    // as the real content.
    if (m_connection->isBroken())
        return m_connection->lostError();
    return content;
}

quint32 X11ScreenBackend::mainDisplayID()
{
    quint32 primary = 0;
    m_connection->displays(&primary);
    return m_connection->isBroken() ? 0 : primary;
}

ScreenResult<std::optional<ShareableWindow>> X11ScreenBackend::activeWindow()
{
    std::optional<ShareableWindow> window = m_connection->activeWindow();
    // Tells a lost connection apart from an empty optional, which is a valid answer meaning no
    // active window.
    if (m_connection->isBroken())
        return m_connection->lostError();
    return window;
}

ScreenResult<std::unique_ptr<CaptureSource>>
X11ScreenBackend::openSource(const ContentFilter& filter, const StreamConfiguration& configuration)
{
    if (m_connection->isBroken())
        return m_connection->lostError();
    if (filter.kind() == ContentFilter::Kind::Window) {
        // Id 0 is refused without asking the server. isCapturable also turns away windows that
        // exist but have no pixels.
        if (filter.windowID() == 0 || !m_connection->isCapturable(filter.windowID()))
            return ScreenError{ScreenErrorCode::WindowNotFound,
                               QStringLiteral("No window with id %1").arg(filter.windowID())};
        return std::unique_ptr<CaptureSource>(
            std::make_unique<WindowSource>(m_connection, filter.windowID(), configuration.showsCursor));
    }
    // Filters of any kind other than Window end up here and are matched by display id.
    for (const auto& d : m_connection->displays()) {
        if (d.displayID != filter.displayID())
            continue;
        // Uses the same calculation as the captures, so a region that misses the display fails at
        // opening instead of yielding empty frames.
        if (DisplaySource::area(filter, d.frame).isEmpty())
            return ScreenError{ScreenErrorCode::InvalidRegion,
                               QStringLiteral("The region lies outside display %1").arg(filter.displayID())};
        return std::unique_ptr<CaptureSource>(
            std::make_unique<DisplaySource>(m_connection, filter, d.frame, configuration.showsCursor));
    }
    return ScreenError{ScreenErrorCode::DisplayNotFound,
                       QStringLiteral("No display with id %1").arg(filter.displayID())};
}

// The order decides: signs of Wayland win even when display is set, so ":0" together with
// "wayland-0" gives WaylandSession. With only ":1" given, the message names that server.
ScreenError sessionError(const QString& display, const QString& waylandDisplay, const QString& sessionType)
{
    if (!waylandDisplay.isEmpty() || sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return {
            ScreenErrorCode::WaylandSession,
            QStringLiteral("Screen capture needs an X11 session; this Wayland session has no usable X server "
                           "(Xwayland)")};
    if (display.isEmpty())
        return {ScreenErrorCode::NoDisplayServer,
                QStringLiteral("Screen capture needs an X server; DISPLAY is not set")};
    return {ScreenErrorCode::NoDisplayServer,
            QStringLiteral("Cannot connect to the X server at %1").arg(display)};
}

// The result is non-null even without an X server; the connection error then surfaces from the
// calls made on the backend.
std::shared_ptr<ScreenBackend> openScreenBackend()
{
    auto backend = X11ScreenBackend::connect();
    if (!backend)
        return std::make_shared<UnavailableScreenBackend>(backend.error());
    return backend.value();
}

} // namespace platform
