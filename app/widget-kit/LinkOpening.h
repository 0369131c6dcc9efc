#pragma once

#include <QUrl>
#include <functional>

class QWidget;

// Opens a link (a web page, an e-mail) with the program the desktop names for it. Where none
// opens it (no browser or mail program installed), a message over `over` says so and gives the
// address to open by hand: a button that does nothing would leave the user guessing. The desktop's
// opener may find that out only after it started: the message then comes when it does, and
// nothing waits for it meanwhile. `open` stands in for the desktop's opener where given. False
// when it did not open (as far as known on return).
bool openLinkOrSaySo(const QUrl& url, QWidget* over, const std::function<bool(const QUrl&)>& open = {});
