#pragma once

#include <QStringList>
#include <optional>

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

// Keeps `window` above `floating` (a window kept above others), as a dialog is kept above the
// window it belongs to: transient for it, in its layer and raised. Works before and after the
// window is mapped.
void keepAbove(QWindow* window, QWindow* floating);

// Puts a window the window manager does not stack (one that lets clicks through) right under
// `sibling`, which a window manager stacks: raising the sibling cannot take it above such a
// window.
void stackBelow(QWindow* window, QWindow* sibling);

// Whether a compositing manager draws window opacity (an owner of _NET_WM_CM_S0). Off X11 it
// cannot be told and counts as drawn.
bool compositorRunning();

// What the window carries now (for tests and diagnostics): the _NET_WM_STATE atom names and
// _NET_WM_DESKTOP.
std::optional<QStringList> netWmState(QWindow* window);
std::optional<quint32> netWmDesktop(QWindow* window);

} // namespace PanelHints
} // namespace platform::panels
