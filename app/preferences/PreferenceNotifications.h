#pragma once

#include <QString>

// Change notifications of the shell's preferences and of the credential screens. Each is
// posted on the default center with no userInfo unless noted.
inline const QString kestrelonPreferHighResChanged = QStringLiteral("kestrelonPreferHighResChanged");
inline const QString kestrelonAutoShowHUDChanged = QStringLiteral("kestrelonAutoShowHUDChanged");
inline const QString kestrelonPreMeetingBriefingChanged =
    QStringLiteral("kestrelonPreMeetingBriefingChanged");
inline const QString kestrelonPreMeetingLeadChanged = QStringLiteral("kestrelonPreMeetingLeadChanged");
inline const QString kestrelonActionItemArchiveWindowChanged =
    QStringLiteral("kestrelonActionItemArchiveWindowChanged");
inline const QString kestrelonAIBriefingChanged = QStringLiteral("kestrelonAIBriefingChanged");
inline const QString kestrelonCalendarSourceChanged = QStringLiteral("kestrelonCalendarSourceChanged");
inline const QString kestrelonPostMeetingWrapUpChanged = QStringLiteral("kestrelonPostMeetingWrapUpChanged");
inline const QString kestrelonCrashReportsChanged = QStringLiteral("kestrelonCrashReportsChanged");
inline const QString kestrelonLoadoutsPausedChanged = QStringLiteral("kestrelonLoadoutsPausedChanged");
inline const QString kestrelonCockpitOpacityChanged = QStringLiteral("kestrelonCockpitOpacityChanged");
inline const QString kestrelonTranscriptionEnabledChanged =
    QStringLiteral("kestrelonTranscriptionEnabledChanged");
inline const QString kestrelonSystemAudioCaptureChanged =
    QStringLiteral("kestrelonSystemAudioCaptureChanged");
inline const QString kestrelonTranscriptionInputDeviceChanged =
    QStringLiteral("kestrelonTranscriptionInputDeviceChanged");
inline const QString kestrelonLocalAIEnabledChanged = QStringLiteral("kestrelonLocalAIEnabledChanged");
// userInfo "provider"
inline const QString kestrelonAIKeySaved = QStringLiteral("kestrelonAIKeySaved");
// userInfo "provider"
inline const QString kestrelonAIKeyRemoved = QStringLiteral("kestrelonAIKeyRemoved");
inline const QString kestrelonWrapUpCompanionActive = QStringLiteral("kestrelonWrapUpCompanionActive");
inline const QString kestrelonWrapUpCompanionInactive = QStringLiteral("kestrelonWrapUpCompanionInactive");
inline const QString kestrelonBackgroundConfigChanged = QStringLiteral("kestrelonBackgroundConfigChanged");
