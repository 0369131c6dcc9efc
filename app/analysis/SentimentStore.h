#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

inline const QString kestrelonSentimentChanged = QStringLiteral("kestrelonSentimentChanged");
inline const QString kestrelonSentimentClickToSuggest = QStringLiteral("kestrelonSentimentClickToSuggest");
// userInfo key of kestrelonSentimentClickToSuggest: the clicked SentimentSnapshot.
inline const QString kestrelonSentimentSnapshot = QStringLiteral("kestrelonSentimentSnapshot");

// One reading of the room. All defaults means there is no reading.
struct SentimentSnapshot
{
    enum class Tone { unknown, tense, neutral, engaged };
    enum class Source { none, lexical, llm };

    Tone tone = Tone::unknown;
    double score = 0;
    double confidence = 0;
    Source source = Source::none;
    std::optional<QDateTime> updatedAt;
    QString windowText;
    double windowSeconds = 60;
    QStringList triggerWords;

    bool operator==(const SentimentSnapshot&) const = default;

    static QString rawValue(Tone tone);
    static QString rawValue(Source source);
};

Q_DECLARE_METATYPE(SentimentSnapshot)

// The current reading, process-wide. Any thread; kestrelonSentimentChanged is posted after the
// lock is released, and only when the reading changed.
class SentimentStore
{
public:
    static SentimentStore& shared();
    SentimentStore() = default;

    void update(const SentimentSnapshot& snapshot);
    SentimentSnapshot current() const;

private:
    mutable std::mutex m_lock;
    SentimentSnapshot m_current;
};

struct SentimentTimelineEntry
{
    SentimentSnapshot::Tone tone = SentimentSnapshot::Tone::unknown;
    SentimentSnapshot::Source source = SentimentSnapshot::Source::none;
    QDateTime startedAt;
    bool operator==(const SentimentTimelineEntry&) const = default;
};

struct SentimentTimelineSummary
{
    double totalSeconds = 0;
    std::map<SentimentSnapshot::Tone, double> durationsByTone;
    int transitionCount = 0;
    SentimentSnapshot::Tone dominantTone = SentimentSnapshot::Tone::neutral;
    std::optional<SentimentSnapshot::Tone> firstTone;
    std::optional<SentimentSnapshot::Tone> lastTone;

    bool operator==(const SentimentTimelineSummary&) const = default;

    // One line for the wrap-up: "Mostly engaged throughout", "Started tense, finished engaged", ...
    QString headline() const;
    // "neutral 3m · tense 1m · engaged 50s": tones of 30 s or more, longest first.
    QString breakdown() const;
};

// The changes of tone of the current meeting, oldest first; neighbours never share a tone.
class SentimentTimelineStore
{
public:
    static SentimentTimelineStore& shared();
    SentimentTimelineStore() = default;

    void appendIfChanged(const SentimentTimelineEntry& entry);
    void reset();
    std::vector<SentimentTimelineEntry> entries() const;
    // The last entry counts up to `end`; none for an empty timeline.
    std::optional<SentimentTimelineSummary> summarize(const QDateTime& end) const;

private:
    mutable std::mutex m_lock;
    std::vector<SentimentTimelineEntry> m_entries;
};
