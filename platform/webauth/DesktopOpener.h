#pragma once

#include <QUrl>
#include <chrono>
#include <functional>

namespace platform {

// How long after its start a failure of the link opener still says the link did not open; what
// the program it started does later (a browser it runs until the user closes it) is its own.
inline constexpr std::chrono::seconds openerVerdict{30};

// Opens a link with the desktop's opener, as QDesktopServices does, but watches xdg-open when that
// is the opener: one that finds no program for the link fails only after it started. failed runs
// on the calling thread (which needs an event loop) when it does, within openerVerdict; nothing
// waits for it. Without xdg-open, Qt's own launcher opens the link unwatched. False when nothing
// could be started.
bool openWithDesktop(const QUrl& url, std::function<void()> failed);

// Stands in for the desktop's opener (a test's browser) while set; {} restores it.
void setDesktopOpenerForTesting(std::function<bool(const QUrl&)> opener);

} // namespace platform
