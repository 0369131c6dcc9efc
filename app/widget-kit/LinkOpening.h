#pragma once

#include <QUrl>
#include <functional>

class QWidget;

// Opens a link (a web page, an e-mail) with the program the desktop names for it. Where none
// opens it (no browser or mail program installed), a message over `over` says so and gives the
// address to open by hand: a button that does nothing would leave the user guessing. `open` stands
// in for the desktop's opener (QDesktopServices) where given. False when it did not open.
bool openLinkOrSaySo(const QUrl& url, QWidget* over, const std::function<bool(const QUrl&)>& open = {});
