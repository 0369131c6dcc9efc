/*
 * Holds the latest reading of the room and the history of its tone changes, each behind its own
 * mutex. Writers replace the reading through update, which notifies observers of a difference, and
 * add to the history through appendIfChanged. Readers get copies, so they work without holding a
 * lock. The summary turns the history into durations per tone, from which the two text lines are
 * made.
 */
#include "SentimentStore.h"

#include "core/NotificationCenter.h"

#include <algorithm>
#include <cmath>

QString SentimentSnapshot::rawValue(Tone tone)
{
    switch (tone) {
    case Tone::unknown:
        return QStringLiteral("unknown");
    case Tone::tense:
        return QStringLiteral("tense");
    case Tone::neutral:
        return QStringLiteral("neutral");
    case Tone::engaged:
        return QStringLiteral("engaged");
    }
    return {};
}

QString SentimentSnapshot::rawValue(Source source)
{
    switch (source) {
    case Source::none:
        return QStringLiteral("none");
    case Source::lexical:
        return QStringLiteral("lexical");
    case Source::llm:
        return QStringLiteral("llm");
    }
    return {};
}

SentimentStore& SentimentStore::shared()
{
    static SentimentStore store;
    return store;
}

void SentimentStore::update(const SentimentSnapshot& snapshot)
{
    bool changed = false;
    {
        std::lock_guard lock(m_lock);
        // Compares every field, not just the tone: the same tone with a newer updatedAt counts as
        // a change and is posted.
        changed = !(m_current == snapshot);
        m_current = snapshot;
    }
    // Posted outside the lock, since an observer that called current() during the post would
    // otherwise wait on a mutex its own thread holds.
    if (changed)
        platform::NotificationCenter::defaultCenter().post(kestrelonSentimentChanged);
}

SentimentSnapshot SentimentStore::current() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

SentimentTimelineStore& SentimentTimelineStore::shared()
{
    static SentimentTimelineStore store;
    return store;
}

void SentimentTimelineStore::appendIfChanged(const SentimentTimelineEntry& entry)
{
    std::lock_guard lock(m_lock);
    // The source is not compared. If the model confirms a tone first found by word counts, the
    // older entry stays, with its source and start time.
    if (!m_entries.empty() && m_entries.back().tone == entry.tone)
        return;
    m_entries.push_back(entry);
}

void SentimentTimelineStore::reset()
{
    std::lock_guard lock(m_lock);
    m_entries.clear();
}

std::vector<SentimentTimelineEntry> SentimentTimelineStore::entries() const
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

std::optional<SentimentTimelineSummary> SentimentTimelineStore::summarize(const QDateTime& end) const
{
    const std::vector<SentimentTimelineEntry> copy = entries();
    if (copy.empty())
        return std::nullopt;
    SentimentTimelineSummary summary;
    // Tones in the order they first occur: the dominant tone's tie-break follows the meeting.
    std::vector<SentimentSnapshot::Tone> order;
    for (size_t i = 0; i < copy.size(); ++i) {
        // An entry lasts until the next one starts. Neutral at 10:00, tense at 10:03 and engaged
        // at 10:04, with the end at 10:10, give 180, 60 and 360 s.
        const QDateTime until = i + 1 < copy.size() ? copy[i + 1].startedAt : end;
        // Held at zero, so an end earlier than the last start cannot take time away from a tone.
        const double seconds = std::max(0.0, double(copy[i].startedAt.msecsTo(until)) / 1000.0);
        if (!summary.durationsByTone.count(copy[i].tone))
            order.push_back(copy[i].tone);
        summary.durationsByTone[copy[i].tone] += seconds;
    }
    // Starts below zero so that a tone lasting 0 s can still become dominant. The strict
    // comparison below leaves a tie with the tone that occurred first.
    double best = -1;
    for (SentimentSnapshot::Tone tone : order) {
        summary.totalSeconds += summary.durationsByTone[tone];
        if (summary.durationsByTone[tone] > best) {
            best = summary.durationsByTone[tone];
            summary.dominantTone = tone;
        }
    }
    summary.transitionCount = int(copy.size()) - 1;
    summary.firstTone = copy.front().tone;
    summary.lastTone = copy.back().tone;
    return summary;
}

QString SentimentTimelineSummary::headline() const
{
    // Also keeps the division below from having a zero divisor.
    if (totalSeconds <= 0)
        return QStringLiteral("\u2014");
    const auto dominant = durationsByTone.find(dominantTone);
    const double share = (dominant == durationsByTone.end() ? 0.0 : dominant->second) / totalSeconds;
    // With 360 of 600 s engaged the share is 0.6, so the line falls through to "Started neutral,
    // finished engaged" if those were the first and last tones; 450 s would reach 0.75 and read
    // "Mostly engaged throughout".
    if (share >= 0.75)
        return QStringLiteral("Mostly %1 throughout").arg(SentimentSnapshot::rawValue(dominantTone));
    if (firstTone && lastTone && *firstTone != *lastTone)
        return QStringLiteral("Started %1, finished %2")
            .arg(SentimentSnapshot::rawValue(*firstTone), SentimentSnapshot::rawValue(*lastTone));
    return QStringLiteral("%1 overall").arg(SentimentSnapshot::rawValue(dominantTone));
}

QString SentimentTimelineSummary::breakdown() const
{
    std::vector<std::pair<SentimentSnapshot::Tone, double>> kept;
    for (const auto& [tone, seconds] : durationsByTone) {
        if (seconds >= 30)
            kept.emplace_back(tone, seconds);
    }
    // Stable, so tones of equal length keep the map's order, which is that of the enum.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    QStringList items;
    for (const auto& [tone, seconds] : kept) {
        // Cut, not rounded: 119 s reads "1m" and 50.9 s reads "50s".
        const qint64 minutes = qint64(std::trunc(seconds / 60));
        items << SentimentSnapshot::rawValue(tone) + QLatin1Char(' ') +
                     (minutes >= 1 ? QString::number(minutes) + QLatin1Char('m')
                                   : QString::number(qint64(std::trunc(seconds))) + QLatin1Char('s'));
    }
    return items.join(QStringLiteral(" \u00B7 "));
}
