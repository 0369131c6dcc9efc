#pragma once

class QWidget;

namespace platform::panels {

class Panel;

// The one stacking rule between the application's floating panels and the windows the user opens
// (Settings, the pickers, editors, alerts, ...): such a window stands whole in front of every
// panel from the moment it shows until it closes, also when a panel is clicked or raised again.
// It goes into the above layer and, while it shows, the panels leave that layer for the ordinary
// one: layers are what every EWMH window manager keeps. Once another program is active it steps
// back among ordinary windows, floating over nobody's work, the panels float again, and it comes
// in front again when it is activated (a click on it). Popovers (menus of a panel) stand in front
// too. Main thread only.
namespace FrontWindow {

// From now on every ordinary window of the application that shows (no floating panel, menu, tool
// tip or window that bypasses the window manager) follows the rule. The application calls it once
// at launch.
void keepOrdinaryWindowsInFront();

// A window of the application's own that the window manager stacks and that the rule keeps in
// front: no panel, menu, tool tip, or window that bypasses the window manager (a full-screen
// picker, the tray icon).
bool isOrdinaryWindow(const QWidget* window);

// From now on the window follows the rule, whether or not every ordinary window does.
void track(QWidget* window);
// Tracks it, shows it in front of the panels and of our other windows, and makes it active.
void present(QWidget* window);
// For a window that opens by itself (not asked for): shown in front of the panels but under
// `above`, the window the user is in, which keeps the keys.
void presentUnder(QWidget* window, QWidget* above);
// The window (Set-up at a first launch) stays in front also while another program is active.
void setStaysInFrontOfOtherPrograms(QWidget* window);
bool isTracked(const QWidget* window);
// A popover (a panel's menu, opened by a click on it) stands in front of the windows the user
// opened too while it shows.
void trackPopover(QWidget* popover);

// The application gives the panel the keys (makes it key): it keeps them, where a panel that a
// raise activated hands them back.
void panelMadeKey(Panel* panel);

// Raises a panel over the others without taking the keys from where the user types: where the
// window manager activates what it raises (xfwm4), by a restack on top of the panel's layer.
void raisePanel(Panel* panel);

// For a panel that lets clicks through, which no window manager stacks, just raised: it is left out
// where the windows in front stand, and popovers and panels kept above the others.
void hideUnderWindowsAbove(Panel* panel);
// The same for every such panel, once a window or panel above them changed.
void hideClickThroughPanelsUnderWindowsAbove();

} // namespace FrontWindow
} // namespace platform::panels
