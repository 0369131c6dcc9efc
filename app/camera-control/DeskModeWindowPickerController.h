#pragma once

#include "WindowPickerController.h"

// Picks the window desk mode shows as the camera picture.
class DeskModeWindowPickerController final : public WindowPickerController
{
    Q_OBJECT
public:
    // Creates the one picker on first use, brings it to the front and lists the windows anew.
    static void show();
    // The picker, once show() has made it.
    static DeskModeWindowPickerController* instance();

protected:
    void store(const platform::ShareableWindow& window) override;

private:
    DeskModeWindowPickerController();
};
