#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>
#include <mutex>

class TranscriptStore;

namespace platform {
class Clock;
}

inline const QString kestrelonSpeechMetricsChanged = QStringLiteral("kestrelonSpeechMetricsChanged");

// One reading of the speaking coach.
struct SpeechMetrics
{
    qint64 wordsPerMinute = 0;
    qint64 fillerCount60s = 0;
    qint64 fillerCountTotal = 0;
    qint64 hedgeCount60s = 0;
    qint64 hedgeCountTotal = 0;
    double talkTimeRatio = 0;
    double meetingDurationSeconds = 0;
    double talkTimeSeconds = 0;

    bool operator==(const SpeechMetrics&) const = default;
    bool isZero() const { return *this == SpeechMetrics{}; }
};

// The latest reading, for the coach. Posts kestrelonSpeechMetricsChanged (after unlocking) when the
// reading changes. Any thread.
class SpeechMetricsStore
{
public:
    static SpeechMetricsStore& shared();

    SpeechMetrics current() const;
    // Back to the zero reading; posts only when the reading was not zero already.
    void reset();
    // Stores the reading; posts when any field differs from the one held.
    void publish(const SpeechMetrics& metrics);

private:
    mutable std::mutex m_lock;
    SpeechMetrics m_current;
};

// Turns the live transcript of the user's microphone into pace, fillers, hedges and talk time, once
// a second and after every transcript change, on its own queue. start, stop and markMeetingStart
// only enqueue.
class SpeechMetricsAnalyzer
{
public:
    struct Options
    {
        platform::Clock* clock = nullptr;      // the system clock when none
        TranscriptStore* transcript = nullptr; // TranscriptStore::shared() when none
        SpeechMetricsStore* store = nullptr;   // SpeechMetricsStore::shared() when none
    };

    // Live text arrives once per transcription step, so a shorter window would count continuous
    // speech as talking only part of the time; one second more absorbs a late window.
    static const double talkWindowSeconds;
    static constexpr double maxTickSeconds = 5.0;
    static constexpr double minTalkSecondsForPace = 5.0;
    static constexpr double recentWindowSeconds = 60.0;

    static const QStringList fillerSingleWords;
    static const QStringList fillerPhrases;
    static const QStringList hedgeSingleWords;
    static const QStringList hedgePhrases;

    SpeechMetricsAnalyzer();
    explicit SpeechMetricsAnalyzer(Options options);
    ~SpeechMetricsAnalyzer();
    SpeechMetricsAnalyzer(const SpeechMetricsAnalyzer&) = delete;
    SpeechMetricsAnalyzer& operator=(const SpeechMetricsAnalyzer&) = delete;

    void start();
    void stop();
    void markMeetingStart();
    // Recomputes on the analyzer's queue and returns the stored reading; waits (never call it from
    // that queue). Stopped, it returns the stored reading as it is.
    SpeechMetrics computeNow();
    // Waits until the calls made so far have run (tests).
    void waitUntilIdle() const;

    // Maximal runs of characters that are neither white space nor punctuation.
    static QStringList words(const QString& text);
    static qint64 countFillers(const QString& text);
    static qint64 countHedges(const QString& text);

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};
