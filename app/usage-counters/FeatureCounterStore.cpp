/*
 * Counts usage events by name in one map behind a mutex and hands the totals over in batches.
 * Counters from the catalogue are turned into their names through a table indexed by the enum's
 * value, while raw names go in as given, so both ways of counting meet in the same entry when the
 * spelling agrees. Taking a snapshot empties the map in the same locked step, so each increment
 * belongs to exactly one batch.
 */
#include "FeatureCounterStore.h"

#include <array>

namespace {

// The position is the link to the enum: transcribeAudioLatencyUnder15s has the value 19 and takes
// the entry at index 19. Insert, move or remove a name together with its enumerator. Too many
// names fail to compile, but a missing one leaves a null pointer at the end, and a swapped pair
// counts under the wrong names.
constexpr std::array<const char*, featureCounterCount> kNames{
    "room_vibe_clicks",
    "question_pill_drafts",
    "question_pill_dismiss",
    "question_pill_auto_dismiss",
    "local_ai_generates",
    "local_ai_panics",
    "local_ai_model_missing",
    "sentiment_l2_updates",
    "sentiment_l2_failures",
    "question_detector_l2",
    "question_detector_l2_cloud",
    "question_rhetorical_rejected",
    "question_short_rejected",
    "transcribe_stream_calls",
    "transcribe_stream_errors",
    "transcribe_stream_latency_under5s",
    "transcribe_stream_latency_5to15s",
    "transcribe_stream_latency_15to30s",
    "transcribe_stream_latency_over30s",
    "transcribe_audio_latency_under15s",
    "transcribe_audio_latency_15to60s",
    "transcribe_audio_latency_60to120s",
    "transcribe_audio_latency_over120s",
    "transcribe_audio_latency_120to300s",
    "transcribe_audio_latency_300to600s",
    "transcribe_audio_latency_over600s",
    "transcribe_audio_arch_arm64",
    "transcribe_audio_arch_x86_64",
    "transcribe_audio_meeting_under15min",
    "transcribe_audio_meeting_15to30min",
    "transcribe_audio_meeting_30to60min",
    "transcribe_audio_meeting_over60min",
    "whisper_model_small",
    "whisper_model_medium",
    "whisper_model_large",
    "meeting_domain_software_engineering",
    "meeting_domain_sales",
    "meeting_domain_customer_success",
    "meeting_domain_one_on_one",
    "meeting_domain_interview",
    "meeting_domain_investor",
    "meeting_domain_general",
    "meeting_domain_method_rule",
    "meeting_domain_method_llm",
    "meeting_domain_method_fallback",
    "wrap_up_draft_from_transcript",
    "wrap_up_polish",
    "wrap_up_sent",
    "briefing_fires",
    "briefing_local_fires",
    "briefing_fires_dense",
    "briefing_auto_injected",
    "briefing_ai_assistant_engaged",
    "briefing_window_dismissed",
    "cockpit_async_summoned_action_items",
    "cockpit_async_summoned_question_queue",
    "meeting_resource_planner_calls",
    "meeting_resource_planner_warnings",
    "pcm_buffer_truncated",
    "bg_enabled_blur",
    "bg_enabled_image",
    "ml_warm_on_wake_fired",
    "ml_warm_on_wake_skipped",
    "action_items_auto_extracted",
    "action_items_auto_extracted_via_cloud",
    "action_items_auto_extracted_via_local",
    "action_items_dedupe_replaced",
    "action_items_auto_dismissed",
    "action_items_auto_completed",
    "action_items_auto_edited",
    "action_items_sent",
    "question_pill_shown",
    "wrap_up_opened",
    "wrap_up_cancelled",
    "wrap_up_draft_edit_heavy",
    "wrap_up_draft_local_fires",
    "wrap_up_polish_local_fires",
    "ai_assistant_generates",
    "ai_cloud_provider_anthropic",
    "ai_cloud_provider_openai",
    "meeting_t1_idle_to_premeeting",
    "meeting_t2_idle_to_foreground",
    "meeting_t2b_idle_to_foreground_audio_only",
    "meeting_t3_premeeting_to_foreground",
    "meeting_t3b_premeeting_to_foreground_audio_only",
    "meeting_t4_premeeting_to_idle",
    "meeting_t5_foreground_to_background",
    "meeting_t6_background_to_foreground",
    "meeting_t7a_calendar_ended",
    "meeting_t7b_signals_gone_calendar_bound",
    "meeting_t7c_adhoc_abandoned",
    "meeting_t7d_window_closed",
    "meeting_t7e_calendar_ended_stream_stopped",
    "meeting_t8_postmeeting_hold_expired",
    "meeting_t9_postmeeting_revival",
    "meeting_t10a_manual_end_calendar",
    "meeting_t10b_manual_end_adhoc",
    "hud_user_paused",
    "hud_user_resumed",
    "hud_widget_user_closed",
    "hud_widget_user_restored",
    "wrap_up_draft_used",
    "wrap_up_draft_appended",
    "wrap_up_draft_discarded",
    "wrap_up_polish_used",
    "wrap_up_polish_appended",
    "wrap_up_polish_discarded",
    "wrap_up_auto_item_promoted",
    "loadout_matched",
    "loadout_no_match",
    "loadout_bypass",
    "whisper_warm_fired",
    "whisper_warm_skipped",
    "whisper_warm_failed",
    "meeting_attribution_missing",
    "meeting_attribution_via_pending",
    "meeting_attribution_retroactive",
    "meeting_attribution_via_window_title",
    "recap_skipped_no_attribution",
    "ai_cache_hit",
    "ai_cache_write",
    "ai_cache_miss",
    "action_items_rejected_by_self_grade",
    "question_rejected_by_self_grade",
};

// Ties the enum's last value to the count: 124 counters end at 123. It says nothing about the
// table's order or about how many names are written there. A counter added at the end has to be
// named here in place of the present last one.
static_assert(int(FeatureCounter::questionRejectedBySelfGrade) == featureCounterCount - 1);

} // namespace

// The cast is used as an index without a range check, so the value must be a real enumerator.
// Latin-1 is enough because the names are plain ASCII.
QString rawValue(FeatureCounter counter)
{
    return QString::fromLatin1(kNames[size_t(counter)]);
}

// The tests run from the lowest limit up, so each one needs only its upper bound: 14999 ms is
// under15s, 15000 is 15to60s and 120000 is 120to300s. The catalogue's over120s counter is not
// returned here; longer times are split among the three finer buckets.
FeatureCounter bucketForAudioLatency(std::int64_t ms)
{
    if (ms < 15000)
        return FeatureCounter::transcribeAudioLatencyUnder15s;
    if (ms < 60000)
        return FeatureCounter::transcribeAudioLatency15to60s;
    if (ms < 120000)
        return FeatureCounter::transcribeAudioLatency60to120s;
    if (ms < 300000)
        return FeatureCounter::transcribeAudioLatency120to300s;
    if (ms < 600000)
        return FeatureCounter::transcribeAudioLatency300to600s;
    return FeatureCounter::transcribeAudioLatencyOver600s;
}

FeatureCounterStore& FeatureCounterStore::shared()
{
    static FeatureCounterStore store;
    return store;
}

// The name is built before the lock is taken, so other threads wait only for the map update.
void FeatureCounterStore::increment(FeatureCounter counter, qint64 by)
{
    const QString name = rawValue(counter);
    std::lock_guard lock(m_mutex);
    // A name not seen since the last snapshot starts from 0, so counters need no registration.
    m_counts[name] += by;
}

// The name is not checked against the catalogue: a misspelt one simply opens an entry of its own.
void FeatureCounterStore::incrementRaw(const QString& name, qint64 by)
{
    std::lock_guard lock(m_mutex);
    m_counts[name] += by;
}

std::optional<QHash<QString, qint64>> FeatureCounterStore::snapshotAndReset()
{
    QHash<QString, qint64> snapshot;
    {
        std::lock_guard lock(m_mutex);
        // An empty map gives no value instead of an empty batch, so the caller can tell that there
        // is nothing to report.
        if (m_counts.isEmpty())
            return std::nullopt;
        // Swapping with the empty local map takes the totals and resets the store in one step,
        // without copying entries under the lock. An increment waiting for the lock lands in the
        // next batch.
        snapshot.swap(m_counts);
    }
    return snapshot;
}
