#pragma once

#include "screen/ScreenBackend.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

// A screenshot into a callout slot: the user drags a region of the screen in our own overlay and
// the picture, reduced and encoded as for a pasted image, fills the slot. No program is started
// and the clipboard is left alone. Main thread.
namespace CalloutScreenshot {

// Starts the region picker for the slot (none: the active slot). A cancelled pick, or a screen
// that cannot be captured, changes nothing and is logged.
void capture(const std::optional<QString>& slotID = std::nullopt);

// The screen the picker captures; tests give a scripted one.
using BackendFactory = std::function<std::shared_ptr<platform::ScreenBackend>()>;
void setBackendFactory(BackendFactory factory);

} // namespace CalloutScreenshot
