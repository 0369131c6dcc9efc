#pragma once

#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class QObject;
class QWindow;

namespace platform::panels {

// Asks an EWMH window manager to keep a window above others, on every desktop and out of the
// taskbar and pager. Written as properties before the window is mapped and sent as client
// messages once it is, so the window manager hears them in both states. X11 only: elsewhere every
// call does nothing and reads give none.
namespace PanelHints {

struct Hints
{
    bool above = true;
    bool allDesktops = true;
    bool skipTaskbar = true;
    bool skipPager = true;
};

bool isAvailable();
void apply(QWindow* window, const Hints& hints);

// The windows the window manager manages, bottom first (_NET_CLIENT_LIST_STACKING); none when it
// cannot be told.
std::optional<std::vector<quint32>> stackingOrder();

// The window manager's active window (_NET_ACTIVE_WINDOW): 0 when none is, none when it cannot
// be told (no EWMH window manager).
std::optional<quint32> activeWindow();
// Whether it is another program's: set and none of this application's windows.
std::optional<bool> anotherProgramIsActive();
// Raises a window the window manager manages to the top of its layer by a restack above the
// topmost window, sent to the root as the ICCCM asks of a reparented window. xfwm4 takes a plain
// raise of a window that takes focus for its activation, not a restack. False when it cannot be
// sent (not managed yet, no stacking list): the caller raises it plainly.
bool restackOnTop(QWindow* window);
// Asks the window manager to make `window` active again (_NET_ACTIVE_WINDOW), as a pager would for
// the user: a window the user was in before a window manager's click-to-focus took it away.
void activate(quint32 window);
// Runs `changed` on the main thread each time the window manager names another active window,
// for as long as `context` lives.
void watchActiveWindow(QObject* context, std::function<void()> changed);
// Runs `changed` on the main thread, with the window's id, each time the window manager gives a
// window another frame (_NET_FRAME_EXTENTS), for as long as `context` lives.
void watchFrameExtents(QObject* context, std::function<void(quint32 window)> changed);

// The running window manager's name as it gives it (_NET_WM_NAME of its _NET_SUPPORTING_WM_CHECK
// window): none without an EWMH window manager.
std::optional<QString> windowManagerName();

// Whether a pointer button is held down, in the X server's own state: a press the window manager
// holds back for its click-to-focus has not reached the application yet. None off X11.
std::optional<bool> pointerButtonHeld();

// Whether a compositing manager draws window opacity (an owner of _NET_WM_CM_S0). Off X11 it
// cannot be told and counts as drawn.
bool compositorRunning();

// What the window carries now (for tests and diagnostics): the _NET_WM_STATE atom names and
// _NET_WM_DESKTOP.
std::optional<QStringList> netWmState(QWindow* window);
std::optional<quint32> netWmDesktop(QWindow* window);

} // namespace PanelHints
} // namespace platform::panels
