#include "ResolutionPreference.h"

#include "PreferenceNotifications.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

static const QString kPreferHighRes = QStringLiteral("kestrelonPreferHighRes");

bool ResolutionPreference::preferHighRes()
{
    return platform::UserDefaults::standard().boolForKey(kPreferHighRes);
}

void ResolutionPreference::setPreferHighRes(bool preferHighRes)
{
    platform::UserDefaults::standard().setValue(kPreferHighRes, preferHighRes);
    platform::NotificationCenter::defaultCenter().post(kestrelonPreferHighResChanged);
}
