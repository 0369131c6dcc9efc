#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <mutex>
#include <optional>

// The catalogue of usage counters. The order is fixed: callers pick meeting transitions,
// speech models and meeting domains by their position.
enum class FeatureCounter : int {
    roomVibeClicks,
    questionPillDrafts,
    questionPillDismiss,
    questionPillAutoDismiss,
    localAIGenerates,
    localAIPanics,
    localAIModelMissing,
    sentimentL2Updates,
    sentimentL2Failures,
    questionDetectorL2,
    questionDetectorL2Cloud,
    questionRhetoricalRejected,
    questionShortRejected,
    transcribeStreamCalls,
    transcribeStreamErrors,
    transcribeStreamLatencyUnder5s,
    transcribeStreamLatency5to15s,
    transcribeStreamLatency15to30s,
    transcribeStreamLatencyOver30s,
    transcribeAudioLatencyUnder15s,
    transcribeAudioLatency15to60s,
    transcribeAudioLatency60to120s,
    transcribeAudioLatencyOver120s,
    transcribeAudioLatency120to300s,
    transcribeAudioLatency300to600s,
    transcribeAudioLatencyOver600s,
    transcribeAudioArchArm64,
    transcribeAudioArchX86_64,
    transcribeAudioMeetingUnder15min,
    transcribeAudioMeeting15to30min,
    transcribeAudioMeeting30to60min,
    transcribeAudioMeetingOver60min,
    whisperModelSmall,
    whisperModelMedium,
    whisperModelLarge,
    meetingDomainSoftwareEngineering,
    meetingDomainSales,
    meetingDomainCustomerSuccess,
    meetingDomainOneOnOne,
    meetingDomainInterview,
    meetingDomainInvestor,
    meetingDomainGeneral,
    meetingDomainMethodRule,
    meetingDomainMethodLLM,
    meetingDomainMethodFallback,
    wrapUpDraftFromTranscript,
    wrapUpPolish,
    wrapUpSent,
    briefingFires,
    briefingLocalFires,
    briefingFiresDense,
    briefingAutoInjected,
    briefingAIAssistantEngaged,
    briefingWindowDismissed,
    cockpitAsyncSummonedActionItems,
    cockpitAsyncSummonedQuestionQueue,
    meetingResourcePlannerCalls,
    meetingResourcePlannerWarnings,
    pcmBufferTruncated,
    bgEnabledBlur,
    bgEnabledImage,
    mlWarmOnWakeFired,
    mlWarmOnWakeSkipped,
    actionItemsAutoExtracted,
    actionItemsAutoExtractedViaCloud,
    actionItemsAutoExtractedViaLocal,
    actionItemsDedupeReplaced,
    actionItemsAutoDismissed,
    actionItemsAutoCompleted,
    actionItemsAutoEdited,
    actionItemsSent,
    questionPillShown,
    wrapUpOpened,
    wrapUpCancelled,
    wrapUpDraftEditHeavy,
    wrapUpDraftLocalFires,
    wrapUpPolishLocalFires,
    aiAssistantGenerates,
    aiCloudProviderAnthropic,
    aiCloudProviderOpenAI,
    meetingT1IdleToPremeeting,
    meetingT2IdleToForeground,
    meetingT2bIdleToForegroundAudioOnly,
    meetingT3PremeetingToForeground,
    meetingT3bPremeetingToForegroundAudioOnly,
    meetingT4PremeetingToIdle,
    meetingT5ForegroundToBackground,
    meetingT6BackgroundToForeground,
    meetingT7aCalendarEnded,
    meetingT7bSignalsGoneCalendarBound,
    meetingT7cAdhocAbandoned,
    meetingT7dWindowClosed,
    meetingT7eCalendarEndedStreamStopped,
    meetingT8PostmeetingHoldExpired,
    meetingT9PostmeetingRevival,
    meetingT10aManualEndCalendar,
    meetingT10bManualEndAdhoc,
    hudUserPaused,
    hudUserResumed,
    hudWidgetUserClosed,
    hudWidgetUserRestored,
    wrapUpDraftUsed,
    wrapUpDraftAppended,
    wrapUpDraftDiscarded,
    wrapUpPolishUsed,
    wrapUpPolishAppended,
    wrapUpPolishDiscarded,
    wrapUpAutoItemPromoted,
    loadoutMatched,
    loadoutNoMatch,
    loadoutBypass,
    whisperWarmFired,
    whisperWarmSkipped,
    whisperWarmFailed,
    meetingAttributionMissing,
    meetingAttributionViaPending,
    meetingAttributionRetroactive,
    meetingAttributionViaWindowTitle,
    recapSkippedNoAttribution,
    aiCacheHit,
    aiCacheWrite,
    aiCacheMiss,
    actionItemsRejectedBySelfGrade,
    questionRejectedBySelfGrade,
};

inline constexpr int featureCounterCount = 124;

// The counter's name on the wire ("room_vibe_clicks", ...).
QString rawValue(FeatureCounter counter);

// The re-transcription latency bucket; each limit belongs to the higher bucket.
FeatureCounter bucketForAudioLatency(std::int64_t milliseconds);

// Process-wide usage counters, drained by the health report. Any thread; one lock held only for
// the map update, so increment is cheap enough for drawing code.
class FeatureCounterStore
{
public:
    static FeatureCounterStore& shared();

    void increment(FeatureCounter counter, qint64 by);
    // A name built at run time, taken unchanged. The default of 1 serves the older call sites.
    void incrementRaw(const QString& name, qint64 by = 1);
    // Everything counted since the previous call, and empties the store; none when nothing was.
    std::optional<QHash<QString, qint64>> snapshotAndReset();

private:
    std::mutex m_mutex;
    QHash<QString, qint64> m_counts;
};
