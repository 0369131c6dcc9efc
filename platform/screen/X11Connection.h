#pragma once

#include "ScreenBackend.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <xcb/xcb.h>

namespace platform {

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XReply = std::unique_ptr<T, FreeDeleter>;

// One xcb connection with the atoms and extensions the screen layer uses. xcb is thread-safe; all
// members are fixed after connect(), so any thread may use it.
class X11Connection
{
public:
    static ScreenResult<std::shared_ptr<X11Connection>> connect(bool useSharedMemory);
    ~X11Connection();

    xcb_connection_t* xcb() const { return m_conn; }
    xcb_window_t root() const { return m_root; }
    QSize screenSize() const { return m_screenSize; }
    int rootDepth() const { return m_rootDepth; }
    bool hasComposite() const { return m_composite; }
    bool hasShm() const { return m_shm; }
    bool hasXFixes() const { return m_xfixes; }
    bool isBroken() const;
    // Bits per pixel of a depth's Z-format images, 0 when the server has none.
    int bitsPerPixel(int depth) const;
    bool isLittleEndianImage() const { return m_imageLsbFirst; }

    std::vector<ShareableDisplay> displays(quint32* primary = nullptr) const;
    std::vector<ShareableWindow> windows(bool onScreenOnly) const;
    // The window of _NET_ACTIVE_WINDOW, described like a listed window; none when unset or gone.
    std::optional<ShareableWindow> activeWindow() const;
    bool windowExists(xcb_window_t window) const;
    // An InputOutput window: one that has pixels.
    bool isCapturable(xcb_window_t window) const;

    // Counted per window, so two captures of one window in this process share the redirection.
    void redirect(xcb_window_t window);
    void unredirect(xcb_window_t window);
    // Errors of requests nobody waits for would pile up in xcb's queue.
    void discardEvents() const;

    // Draws the pointer onto image, whose top-left corner is at origin on the screen.
    void drawCursor(QImage& image, QPoint origin) const;

    ScreenError lostError() const;

    enum Atom {
        NetClientList,
        NetClientListStacking,
        NetSupportingWmCheck,
        NetWmName,
        NetWmState,
        NetWmStateHidden,
        NetWmPid,
        Utf8String,
        WmState,
        WmClientMachine,
        NetActiveWindow,
        AtomCount
    };
    xcb_atom_t atom(Atom a) const { return m_atoms[a]; }

private:
    X11Connection() = default;
    std::vector<xcb_window_t> clientCandidates(bool* fromWindowManager) const;
    std::vector<xcb_window_t> windowListProperty(xcb_window_t window, xcb_atom_t property) const;
    std::vector<ShareableWindow> describe(const std::vector<xcb_window_t>& ids, bool fromWindowManager,
                                          bool onScreenOnly) const;

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
    QSize m_screenSize;
    int m_rootDepth = 24;
    bool m_composite = false;
    bool m_shm = false;
    bool m_res = false;
    bool m_randr = false;
    bool m_xfixes = false;
    bool m_imageLsbFirst = true;
    std::vector<std::pair<int, int>> m_formats; // depth, bits per pixel
    xcb_atom_t m_atoms[AtomCount] = {};
    std::mutex m_redirectMutex;
    std::map<xcb_window_t, int> m_redirected;
};

// Reads rectangles of a drawable into 32BGRA images with alpha 255, through a shared-memory
// segment when the server offers MIT-SHM. One per capture source; not thread-safe.
class X11ImageGrabber
{
public:
    explicit X11ImageGrabber(std::shared_ptr<X11Connection> connection);
    ~X11ImageGrabber();
    X11ImageGrabber(const X11ImageGrabber&) = delete;
    X11ImageGrabber& operator=(const X11ImageGrabber&) = delete;

    // Null image with error set when the server refused.
    QImage grab(xcb_drawable_t drawable, const QRect& rect, int depth, ScreenError* error);

private:
    bool ensureSegment(size_t bytes);
    void releaseSegment();
    QImage target(QSize size);

    std::shared_ptr<X11Connection> m_connection;
    bool m_useShm = false;
    quint32 m_segment = 0;
    int m_shmId = -1;
    void* m_address = nullptr;
    size_t m_size = 0;
    QImage m_last;
};

} // namespace platform
