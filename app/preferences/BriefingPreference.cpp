/*
 * Decides whether AI briefings are on and remembers the last provider and model. An explicit
 * choice in the defaults wins; without one the answer is worked out anew on each call from the
 * stored provider and the local AI switch. Only changing the briefing switch itself posts a
 * notification.
 */
#include "BriefingPreference.h"

#include "PreferenceNotifications.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

namespace {

const QString kAIBriefingEnabled = QStringLiteral("kestrelonAIBriefingEnabled");
const QString kLastProvider = QStringLiteral("kestrelonBriefingLastProvider");
const QString kLastModel = QStringLiteral("kestrelonBriefingLastModel");
// The same key MeetingPreference writes for its local AI switch; the two strings must stay equal.
const QString kLocalAIEnabled = QStringLiteral("kestrelonLocalAIEnabled");

platform::UserDefaults& defaults()
{
    return platform::UserDefaults::standard();
}

void storeOptionalText(const QString& key, const std::optional<QString>& text)
{
    if (text)
        defaults().setValue(key, *text);
    else
        defaults().remove(key);
}

} // namespace

bool BriefingPreference::hasUsableAIProvider()
{
    if (defaults().object(kLastProvider).typeId() == QMetaType::QString)
        return true;
    return defaults().boolForKey(kLocalAIEnabled);
}

bool BriefingPreference::aiBriefingEnabled()
{
    // The type check separates a stored false from no choice at all. With nothing stored and local
    // AI enabled, the result is true.
    const QVariant stored = defaults().object(kAIBriefingEnabled);
    if (stored.typeId() == QMetaType::Bool)
        return stored.toBool();
    return hasUsableAIProvider();
}

void BriefingPreference::setAIBriefingEnabled(bool enabled)
{
    defaults().setValue(kAIBriefingEnabled, enabled);
    platform::NotificationCenter::defaultCenter().post(kestrelonAIBriefingChanged);
}

std::optional<QString> BriefingPreference::lastKnownProvider()
{
    return defaults().stringForKey(kLastProvider);
}

void BriefingPreference::setLastKnownProvider(const std::optional<QString>& provider)
{
    // Passing none removes the key, so the provider no longer turns briefings on by default.
    storeOptionalText(kLastProvider, provider);
}

std::optional<QString> BriefingPreference::lastKnownModel()
{
    return defaults().stringForKey(kLastModel);
}

void BriefingPreference::setLastKnownModel(const std::optional<QString>& model)
{
    storeOptionalText(kLastModel, model);
}
