#pragma once

#include <functional>

class QWidget;

namespace platform::panels {

// Escape or Ctrl+W that no control of the window took (a text field, a list, a menu) closes it,
// as users close a desktop window by the keyboard. A dialog keeps its own Escape. Main thread only.
namespace CloseKeys {

// `close` replaces the window's own close (a panel that closes through its controller).
// Installing twice changes nothing.
void install(QWidget* window, std::function<void()> close = {});

} // namespace CloseKeys
} // namespace platform::panels
