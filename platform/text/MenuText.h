#pragma once

#include <QString>

class QFont;

namespace platform::text {

// Text from outside (a calendar event's or a window's title) as a menu item or a menu row button
// shows it: '&' stays an ampersand instead of marking a shortcut, and a long title is elided in
// the middle to a share of the screen so its menu never grows wider than the screen. `prefix`
// is our own text before it ("Current: "), counted in the width and left as it is.
QString menuItemText(const QString& prefix, const QString& outside);
QString menuItemText(const QString& prefix, const QString& outside, const QFont& font, int maxWidth);

// The widest a menu item's text gets on the primary screen.
int menuItemMaximumWidth();

} // namespace platform::text
