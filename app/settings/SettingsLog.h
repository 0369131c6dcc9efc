#pragma once

#include "BriefingPreference.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

// The settings window's one log: subsystem "com.kestrelon.app", category "Settings".
const platform::Logger& settingsLogger();

inline QString boolText(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}
