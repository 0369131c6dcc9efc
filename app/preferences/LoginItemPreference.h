#pragma once

#include <QString>

// Start at login: an XDG autostart entry for the application.
class LoginItemPreference
{
public:
    static bool isEnabled();
    static void enable();
    static void disable();
    // The first launch turns the login item on; once the user turned it off, it stays off.
    static void firstLaunchAutoEnable();

    static QString autostartEntryPath(); // $XDG_CONFIG_HOME/autostart/kestrelon.desktop
};
