#pragma once

#include "WindowPickerController.h"

// Picks the window picture-in-picture shows as the inset.
class PiPWindowPickerController final : public WindowPickerController
{
    Q_OBJECT
public:
    // Creates the one picker on first use, brings it to the front and lists the windows anew.
    static void show();
    // The picker, once show() has made it.
    static PiPWindowPickerController* instance();

    // The desktop's own furniture (panels, docks, window managers, launchers, notifications,
    // lock and login screens), which an inset never shows.
    static const QStringList& systemApplications();

protected:
    void store(const platform::ShareableWindow& window) override;

private:
    PiPWindowPickerController();
};
