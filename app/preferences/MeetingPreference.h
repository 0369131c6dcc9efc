#pragma once

#include <QString>
#include <optional>

// Meeting, transcription and cockpit settings. Every read goes to the user defaults; every
// setter writes its key, then posts its change notification (also when nothing changed).
class MeetingPreference
{
public:
    enum class WrapUpComposeMethod { mailto, outlookWeb, clipboard };
    static QString rawValue(WrapUpComposeMethod method);
    static std::optional<WrapUpComposeMethod> wrapUpComposeMethodFromRawValue(const QString& raw);

    static bool transcriptionEnabled();
    static void setTranscriptionEnabled(bool enabled);
    static bool crashReportsOptIn();
    static void setCrashReportsOptIn(bool optIn);
    static bool autoShowHUD();
    static void setAutoShowHUD(bool show);
    static bool preMeetingBriefing();
    static void setPreMeetingBriefing(bool enabled);
    static qint64 preMeetingLeadMinutes();
    static void setPreMeetingLeadMinutes(qint64 minutes);
    static bool postMeetingWrapUp();
    static void setPostMeetingWrapUp(bool enabled);
    static bool systemAudioCaptureEnabled();
    static void setSystemAudioCaptureEnabled(bool enabled);
    static bool localAIEnabled();
    static void setLocalAIEnabled(bool enabled);
    static bool meetingHistoryEnabled();
    static void setMeetingHistoryEnabled(bool enabled); // posts nothing
    static double actionItemArchiveWindowSeconds();
    static void setActionItemArchiveWindowSeconds(double seconds);
    static double cockpitOpacity();
    static void setCockpitOpacity(double opacity);
    static bool loadoutsPaused();
    static void setLoadoutsPaused(bool paused);
    static std::optional<QString> transcriptionInputDeviceUID();
    static void setTranscriptionInputDeviceUID(const std::optional<QString>& uid); // none or empty removes
    static WrapUpComposeMethod wrapUpComposeMethod();
    static void setWrapUpComposeMethod(WrapUpComposeMethod method); // posts nothing

    static constexpr qint64 preMeetingLeadMinutesDefault = 5;
    static constexpr double actionItemArchiveWindowSecondsDefault = 604800;
    static constexpr double cockpitOpacityDefault = 0.92;
    static constexpr double cockpitOpacityMin = 0.3;
    static constexpr double cockpitOpacityMax = 1.0;
};
