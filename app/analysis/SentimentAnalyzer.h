#pragma once

#include "MeetingDomain.h"
#include "SentimentStore.h"

#include <QString>
#include <memory>
#include <optional>

class FeatureCounterStore;
class MLSupervisor;
class TranscriptStore;
struct CalendarEvent;

namespace platform {
class Clock;
}

// Reads the room's tone ("Room Vibe") from the last 60 s of the live transcript: by word counts
// after every change, and once a minute by the local language model while the local-AI switch is
// on. At each meeting start it also settles the kind of meeting, which shapes the model's prompt.
// start, stop and markMeetingStart only enqueue; all state lives on the analyzer's queue.
class SentimentAnalyzer
{
public:
    struct Options
    {
        platform::Clock* clock = nullptr;           // the system clock when none
        TranscriptStore* transcript = nullptr;      // TranscriptStore::shared() when none
        SentimentStore* store = nullptr;            // SentimentStore::shared() when none
        SentimentTimelineStore* timeline = nullptr; // SentimentTimelineStore::shared() when none
        MLSupervisor* llama = nullptr;              // MLSupervisor::llama() when none
        FeatureCounterStore* counters = nullptr;    // FeatureCounterStore::shared() when none
    };

    static constexpr double windowSeconds = 60;
    static constexpr int minWordsForSignal = 12;
    static constexpr double l2IntervalSeconds = 60;
    static constexpr int l2MinWords = 30;

    struct ParsedL2Response
    {
        double tone = 0;
        QString label;
        double confidence = 0;
    };

    SentimentAnalyzer();
    explicit SentimentAnalyzer(Options options);
    ~SentimentAnalyzer();
    SentimentAnalyzer(const SentimentAnalyzer&) = delete;
    SentimentAnalyzer& operator=(const SentimentAnalyzer&) = delete;

    void start();
    void stop();
    void markMeetingStart(const std::optional<CalendarEvent>& event);

    // The kind of the current meeting, read on the queue (tests and diagnostics).
    MeetingDomain currentDomain() const;
    // Waits until the calls made so far have run and the model requests they started have ended (tests).
    void waitUntilIdle() const;

    // The word-count reading of a window (already trimmed); the all-defaults snapshot for an empty one.
    static SentimentSnapshot lexicalReading(const QString& text, const QDateTime& now);
    static int wordCount(const QString& text);
    static std::optional<ParsedL2Response> parseL2Response(const QString& text);
    // The model's label when it is one of the three tones, else its score.
    static SentimentSnapshot::Tone toneFor(const ParsedL2Response& parsed);

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};
