/*
 * Gives typed access to the meeting settings in the user defaults. Nothing is cached, so each
 * getter reads the stored value and applies its own rule for absent or unusable ones. The setters
 * mostly go through store(), which writes and then posts the setting's notification, if it has
 * one. Keys are shared between a getter and its setter as the constants below; renaming one loses
 * the value users have already stored.
 */
#include "MeetingPreference.h"

#include "PreferenceNotifications.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace {

const QString kTranscriptionEnabled = QStringLiteral("kestrelonTranscriptionEnabled");
const QString kCrashReportsOptIn = QStringLiteral("kestrelonCrashReportsOptIn");
const QString kAutoShowHUD = QStringLiteral("kestrelonAutoShowHUD");
const QString kPreMeetingBriefing = QStringLiteral("kestrelonPreMeetingBriefing");
const QString kPreMeetingLeadMinutes = QStringLiteral("kestrelonPreMeetingLeadMinutes");
const QString kPostMeetingWrapUp = QStringLiteral("kestrelonPostMeetingWrapUp");
const QString kSystemAudioCaptureEnabled = QStringLiteral("kestrelonSystemAudioCaptureEnabled");
// BriefingPreference reads this key as well, to decide whether briefings default to on.
const QString kLocalAIEnabled = QStringLiteral("kestrelonLocalAIEnabled");
const QString kMeetingHistoryEnabled = QStringLiteral("kestrelonMeetingHistoryEnabled");
const QString kActionItemArchiveWindowSeconds = QStringLiteral("kestrelonActionItemArchiveWindowSeconds");
const QString kCockpitOpacity = QStringLiteral("kestrelonCockpitOpacity");
const QString kLoadoutsPaused = QStringLiteral("kestrelonLoadoutsPaused");
const QString kTranscriptionInputDeviceUID = QStringLiteral("kestrelonTranscriptionInputDeviceUID");
const QString kWrapUpComposeMethod = QStringLiteral("kestrelonWrapUpComposeMethod");

platform::UserDefaults& defaults()
{
    return platform::UserDefaults::standard();
}

// The write comes before the post, so an observer that reads the setting back gets the new value.
// With no notification given, the change is silent.
void store(const QString& key, const QVariant& value, const QString& notification = {})
{
    defaults().setValue(key, value);
    if (!notification.isEmpty())
        platform::NotificationCenter::defaultCenter().post(notification);
}

bool boolDefaultingTo(const QString& key, bool whenAbsent)
{
    // Asking contains() first keeps a stored false apart from an absent key, which is what lets a
    // switch default to on.
    return defaults().contains(key) ? defaults().boolForKey(key) : whenAbsent;
}

double clampOpacity(double opacity)
{
    // Comparisons with NaN are false, so std::clamp would return it unchanged; the default takes
    // its place.
    if (std::isnan(opacity))
        return MeetingPreference::cockpitOpacityDefault;
    return std::clamp(opacity, MeetingPreference::cockpitOpacityMin, MeetingPreference::cockpitOpacityMax);
}

} // namespace

QString MeetingPreference::rawValue(WrapUpComposeMethod method)
{
    switch (method) {
    case WrapUpComposeMethod::outlookWeb:
        return QStringLiteral("outlookWeb");
    case WrapUpComposeMethod::clipboard:
        return QStringLiteral("clipboard");
    case WrapUpComposeMethod::mailto:
        break;
    }
    // Shared by mailto and by values outside the enum, so there is always a string to store.
    return QStringLiteral("mailto");
}

std::optional<MeetingPreference::WrapUpComposeMethod>
MeetingPreference::wrapUpComposeMethodFromRawValue(const QString& raw)
{
    // Compares against rawValue() so that the strings are spelled in one place. A new method has
    // to be added to this list too, or its stored string will not be recognised.
    for (auto method :
         {WrapUpComposeMethod::mailto, WrapUpComposeMethod::outlookWeb, WrapUpComposeMethod::clipboard})
        if (rawValue(method) == raw)
            return method;
    return std::nullopt;
}

bool MeetingPreference::transcriptionEnabled()
{
    return defaults().boolForKey(kTranscriptionEnabled);
}
void MeetingPreference::setTranscriptionEnabled(bool enabled)
{
    store(kTranscriptionEnabled, enabled, kestrelonTranscriptionEnabledChanged);
}

bool MeetingPreference::crashReportsOptIn()
{
    return defaults().boolForKey(kCrashReportsOptIn);
}
void MeetingPreference::setCrashReportsOptIn(bool optIn)
{
    store(kCrashReportsOptIn, optIn, kestrelonCrashReportsChanged);
}

bool MeetingPreference::autoShowHUD()
{
    // Absent means on: the HUD shows itself until the user switches that off.
    return boolDefaultingTo(kAutoShowHUD, true);
}
void MeetingPreference::setAutoShowHUD(bool show)
{
    store(kAutoShowHUD, show, kestrelonAutoShowHUDChanged);
}

bool MeetingPreference::preMeetingBriefing()
{
    return defaults().boolForKey(kPreMeetingBriefing);
}
void MeetingPreference::setPreMeetingBriefing(bool enabled)
{
    store(kPreMeetingBriefing, enabled, kestrelonPreMeetingBriefingChanged);
}

qint64 MeetingPreference::preMeetingLeadMinutes()
{
    const qint64 minutes = defaults().integerForKey(kPreMeetingLeadMinutes);
    // Zero and negative numbers count as unset. The setter stores what it is given, so after
    // setting 0 this returns the default, not 0.
    return minutes > 0 ? minutes : preMeetingLeadMinutesDefault;
}
void MeetingPreference::setPreMeetingLeadMinutes(qint64 minutes)
{
    store(kPreMeetingLeadMinutes, minutes, kestrelonPreMeetingLeadChanged);
}

bool MeetingPreference::postMeetingWrapUp()
{
    // On until switched off, like autoShowHUD().
    return boolDefaultingTo(kPostMeetingWrapUp, true);
}
void MeetingPreference::setPostMeetingWrapUp(bool enabled)
{
    store(kPostMeetingWrapUp, enabled, kestrelonPostMeetingWrapUpChanged);
}

bool MeetingPreference::systemAudioCaptureEnabled()
{
    return defaults().boolForKey(kSystemAudioCaptureEnabled);
}
void MeetingPreference::setSystemAudioCaptureEnabled(bool enabled)
{
    store(kSystemAudioCaptureEnabled, enabled, kestrelonSystemAudioCaptureChanged);
}

bool MeetingPreference::localAIEnabled()
{
    return defaults().boolForKey(kLocalAIEnabled);
}
void MeetingPreference::setLocalAIEnabled(bool enabled)
{
    // While the briefing switch has no stored value and no provider is known, this also changes
    // what BriefingPreference::aiBriefingEnabled() returns. Only the local AI notification is
    // posted then, not the briefing one.
    store(kLocalAIEnabled, enabled, kestrelonLocalAIEnabledChanged);
}

bool MeetingPreference::meetingHistoryEnabled()
{
    return defaults().boolForKey(kMeetingHistoryEnabled);
}
void MeetingPreference::setMeetingHistoryEnabled(bool enabled)
{
    // Posts nothing, so code that depends on this setting has to read it when needed.
    store(kMeetingHistoryEnabled, enabled);
}

double MeetingPreference::actionItemArchiveWindowSeconds()
{
    // Only an absent key gives the default. A stored 0 is returned as 0, unlike in
    // preMeetingLeadMinutes().
    return defaults().contains(kActionItemArchiveWindowSeconds)
               ? defaults().doubleForKey(kActionItemArchiveWindowSeconds)
               : actionItemArchiveWindowSecondsDefault;
}
void MeetingPreference::setActionItemArchiveWindowSeconds(double seconds)
{
    store(kActionItemArchiveWindowSeconds, seconds, kestrelonActionItemArchiveWindowChanged);
}

double MeetingPreference::cockpitOpacity()
{
    const auto stored = defaults().numberForKey(kCockpitOpacity);
    // Clamped on reading as well as on writing, so a stored number outside the limits, however it
    // got there, does not reach the caller.
    return stored ? clampOpacity(*stored) : cockpitOpacityDefault;
}
void MeetingPreference::setCockpitOpacity(double opacity)
{
    // The stored value is the clamped one, so it can differ from the argument.
    store(kCockpitOpacity, clampOpacity(opacity), kestrelonCockpitOpacityChanged);
}

bool MeetingPreference::loadoutsPaused()
{
    return defaults().boolForKey(kLoadoutsPaused);
}
void MeetingPreference::setLoadoutsPaused(bool paused)
{
    store(kLoadoutsPaused, paused, kestrelonLoadoutsPausedChanged);
}

std::optional<QString> MeetingPreference::transcriptionInputDeviceUID()
{
    return defaults().stringForKey(kTranscriptionInputDeviceUID);
}
void MeetingPreference::setTranscriptionInputDeviceUID(const std::optional<QString>& uid)
{
    // None and an empty string mean the same, no chosen device, and both remove the key. The
    // getter then returns none instead of an empty UID.
    if (uid && !uid->isEmpty())
        defaults().setValue(kTranscriptionInputDeviceUID, *uid);
    else
        defaults().remove(kTranscriptionInputDeviceUID);
    // Posted here because store() can only write a value, not remove one. It follows both
    // branches, so clearing the choice is announced as well.
    platform::NotificationCenter::defaultCenter().post(kestrelonTranscriptionInputDeviceChanged);
}

MeetingPreference::WrapUpComposeMethod MeetingPreference::wrapUpComposeMethod()
{
    const auto raw = defaults().stringForKey(kWrapUpComposeMethod);
    // An absent or unrecognised string falls back to mailto.
    return wrapUpComposeMethodFromRawValue(raw.value_or(QString())).value_or(WrapUpComposeMethod::mailto);
}
void MeetingPreference::setWrapUpComposeMethod(WrapUpComposeMethod method)
{
    // Stored as text, so reordering the enum does not change the meaning of saved choices. No
    // notification is posted.
    store(kWrapUpComposeMethod, rawValue(method));
}
