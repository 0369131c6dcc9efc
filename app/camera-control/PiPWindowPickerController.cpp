/*
 * Lets the user choose the window for the picture-in-picture inset. The base class lists, sorts
 * and shows the windows; this class supplies the texts, the programs to leave out and the place
 * where the choice is stored. show() creates the single picker and presents it, and a confirmed
 * choice comes back through store().
 */
#include "PiPWindowPickerController.h"

#include "PiPPreference.h"

namespace {
PiPWindowPickerController* g_picker = nullptr; // kept for the life of the process
}

const QStringList& PiPWindowPickerController::systemApplications()
{
    // Built on the first call and shared afterwards. isListed() looks up a window's whole
    // application name here, so a name is left out only if it is spelled as in this list.
    static const QStringList names{
        // docks and panels
        QStringLiteral("plank"),
        QStringLiteral("xfce4-panel"),
        QStringLiteral("lxpanel"),
        QStringLiteral("lxqt-panel"),
        QStringLiteral("mate-panel"),
        QStringLiteral("gnome-panel"),
        QStringLiteral("tint2"),
        QStringLiteral("polybar"),
        QStringLiteral("plasmashell"),
        QStringLiteral("cairo-dock"),
        QStringLiteral("latte-dock"),
        // window managers and shells
        QStringLiteral("gnome-shell"),
        QStringLiteral("kwin_x11"),
        QStringLiteral("xfwm4"),
        QStringLiteral("openbox"),
        QStringLiteral("mutter"),
        QStringLiteral("marco"),
        QStringLiteral("muffin"),
        QStringLiteral("cinnamon"),
        QStringLiteral("xfdesktop"),
        // launchers
        QStringLiteral("krunner"),
        QStringLiteral("rofi"),
        QStringLiteral("ulauncher"),
        QStringLiteral("albert"),
        // notifications
        QStringLiteral("dunst"),
        QStringLiteral("xfce4-notifyd"),
        QStringLiteral("notify-osd"),
        QStringLiteral("mate-notification-daemon"),
        QStringLiteral("lxqt-notificationd"),
        // login and lock screens
        QStringLiteral("lightdm"),
        QStringLiteral("gdm"),
        QStringLiteral("sddm"),
        QStringLiteral("light-locker"),
        QStringLiteral("xscreensaver"),
    };
    return names;
}

// The %1 in the log line is replaced by the window ID when a choice is confirmed. The last text is
// the logger category, which also ends the name of the queue that fetches the window list.
PiPWindowPickerController::PiPWindowPickerController()
    : WindowPickerController(
          {QStringLiteral("Pick a window for Picture-in-picture"),
           QStringLiteral(
               "The selected window appears as a small inset in the bottom-right of your outgoing video — "
               "your face stays primary. Other windows stay private. Switch back via kestrelon menu → "
               "Picture-in-picture → Off."),
           QStringLiteral("PiP window picked: id=%1"), QStringLiteral("pipmode-picker")},
          systemApplications())
{
}

void PiPWindowPickerController::show()
{
    if (!g_picker)
        g_picker = new PiPWindowPickerController;
    g_picker->present();
}

PiPWindowPickerController* PiPWindowPickerController::instance()
{
    return g_picker;
}

void PiPWindowPickerController::store(const platform::ShareableWindow& window)
{
    // Runs before the picker closes. The title is set here, since isListed() turns away windows
    // without one.
    PiPPreference::setWindow(window.windowID, window.title);
}
