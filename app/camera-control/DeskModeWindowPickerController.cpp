/*
 * Holds the one window picker for desk mode and turns a picked window into stored preferences.
 * show() builds the picker on first use and presents that same object on later calls, while
 * store() writes the choice through DeskModePreference.
 */
#include "DeskModeWindowPickerController.h"

#include "DeskModePreference.h"

namespace {
DeskModeWindowPickerController* g_picker = nullptr; // kept for the life of the process
}

DeskModeWindowPickerController::DeskModeWindowPickerController()
    : WindowPickerController(
          {QStringLiteral("Pick a window for Desk Mode"),
           QStringLiteral("The selected window will be sent to calls as your camera feed. Other windows stay "
                          "private. Switch back via kestrelon menu → Desk Mode → Camera."),
           QStringLiteral("Desk Mode window picked: id=%1"), QStringLiteral("deskmode-picker")},
          {})
{
}

void DeskModeWindowPickerController::show()
{
    if (!g_picker)
        g_picker = new DeskModeWindowPickerController;
    g_picker->present();
}

// Null until show() has run for the first time; asking for the picker does not create it.
DeskModeWindowPickerController* DeskModeWindowPickerController::instance()
{
    return g_picker;
}

void DeskModeWindowPickerController::store(const platform::ShareableWindow& window)
{
    // Each setter rewrites the sentinel; turning desk mode on last makes the rest follow.
    DeskModePreference::setSource(DeskModeSource::window);
    DeskModePreference::setWindowID(window.windowID);
    DeskModePreference::setWindowTitle(window.title);
    DeskModePreference::setEnabled(true);
}
