#pragma once

class QWidget;

namespace platform::panels {

// A window the user asked for (a picker, an editor, Settings, About) stands in front of the
// application's floating panels: it joins their layer and is raised above them when it opens and
// whenever it becomes the active window, and the click-through panels are kept under it. Once
// another program is active it steps back among ordinary windows, floating over nobody's work.
// Main thread only.
namespace FrontWindow {

// From now on the window comes in front whenever it is activated.
void track(QWidget* window);
// Tracks it, shows it in front of the panels and makes it the active window.
void present(QWidget* window);
bool isTracked(const QWidget* window);

// For a window the window manager does not stack (a click-through panel) that was just raised:
// it goes back under the shown front windows it overlaps.
void stackBelowFrontWindows(QWidget* window);

} // namespace FrontWindow
} // namespace platform::panels
