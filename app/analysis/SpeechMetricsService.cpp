/*
 * Turns transcript segments into a reading of pace, filler and hedge counts, and talk time. The
 * analyzer's public calls hand their work to a serial queue, and the bodies run there share the
 * counters without a lock. A transcript notification or the one-second timer leads to recompute,
 * which reads the transcript, moves the counters on and publishes the result to the store. The
 * store guards its reading with its own mutex, because readers may be on other threads. Nothing is
 * measured before start has run, and stop puts the store back to zero.
 */
#include "SpeechMetricsService.h"

#include "LiveTranscriptionDriver.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"

#include <QSet>
#include <algorithm>
#include <optional>

namespace {

const platform::Logger metricsLogger(QStringLiteral("com.kestrelon.app"), QStringLiteral("speech-metrics"));

qint64 countIn(const QString& text, const QSet<QString>& singleWords, const QStringList& phrases)
{
    const QString lower = text.toLower();
    qint64 n = 0;
    for (const QString& word : SpeechMetricsAnalyzer::words(lower)) {
        if (singleWords.contains(word))
            ++n;
    }
    // Phrases match as plain substrings, each match searched again from its end.
    for (const QString& phrase : phrases) {
        qsizetype from = 0;
        while (true) {
            const qsizetype at = lower.indexOf(phrase, from, Qt::CaseSensitive);
            if (at < 0)
                break;
            ++n;
            from = at + phrase.size();
        }
    }
    return n;
}

// Negative when the second time is the earlier one, so callers that need a length must clamp it.
double secondsBetween(const QDateTime& from, const QDateTime& to)
{
    return double(from.msecsTo(to)) / 1000.0;
}

} // namespace

// ---- Store ---------------------------------------------------------------------------------------

SpeechMetricsStore& SpeechMetricsStore::shared()
{
    static SpeechMetricsStore store;
    return store;
}

SpeechMetrics SpeechMetricsStore::current() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

void SpeechMetricsStore::reset()
{
    // The old state is noted under the lock but the post waits until it is released. An observer
    // that calls current() from the notification would otherwise block on a mutex its own thread
    // holds.
    bool hadReading = false;
    {
        std::lock_guard lock(m_lock);
        hadReading = !m_current.isZero();
        m_current = SpeechMetrics{};
    }
    if (hadReading)
        platform::NotificationCenter::defaultCenter().post(kestrelonSpeechMetricsChanged);
}

void SpeechMetricsStore::publish(const SpeechMetrics& metrics)
{
    bool changed = false;
    {
        std::lock_guard lock(m_lock);
        // Compared before the assignment, which would make the two equal. The meeting duration is
        // one of the fields, so a running analyzer's reading changes as the clock moves on, even
        // in silence.
        changed = !(m_current == metrics);
        m_current = metrics;
    }
    if (changed)
        platform::NotificationCenter::defaultCenter().post(kestrelonSpeechMetricsChanged);
}

// ---- Tables and counting -------------------------------------------------------------------------

const double SpeechMetricsAnalyzer::talkWindowSeconds = LiveTranscriptionDriver::windowStep + 1.0;

const QStringList SpeechMetricsAnalyzer::fillerSingleWords{"like",  "actually", "literally", "basically",
                                                           "right", "well",     "so"};
const QStringList SpeechMetricsAnalyzer::fillerPhrases{"you know", "i mean", "kind of", "sort of"};
const QStringList SpeechMetricsAnalyzer::hedgeSingleWords{"just", "perhaps", "maybe", "possibly", "somewhat"};
const QStringList SpeechMetricsAnalyzer::hedgePhrases{"i think", "i guess", "i feel like"};

// Works on code points, not UTF-16 units, so a character stored as a surrogate pair is classified
// whole. The apostrophe is punctuation: "don't stop" gives "don", "t" and "stop", which is 3 words
// for the pace.
QStringList SpeechMetricsAnalyzer::words(const QString& text)
{
    QStringList out;
    QString current;
    for (const char32_t c : text.toUcs4()) {
        // QChar::isSpace is exactly Unicode White_Space; isPunct the seven punctuation categories.
        if (QChar::isSpace(c) || QChar::isPunct(c)) {
            if (!current.isEmpty()) {
                out << current;
                current.clear();
            }
        } else {
            current += QString::fromUcs4(&c, 1);
        }
    }
    // A text that ends without a separator still has its last word waiting here.
    if (!current.isEmpty())
        out << current;
    return out;
}

qint64 SpeechMetricsAnalyzer::countFillers(const QString& text)
{
    static const QSet<QString> singles(fillerSingleWords.begin(), fillerSingleWords.end());
    return countIn(text, singles, fillerPhrases);
}

qint64 SpeechMetricsAnalyzer::countHedges(const QString& text)
{
    static const QSet<QString> singles(hedgeSingleWords.begin(), hedgeSingleWords.end());
    return countIn(text, singles, hedgePhrases);
}

// ---- Analyzer ------------------------------------------------------------------------------------

struct SpeechMetricsAnalyzer::Core : std::enable_shared_from_this<Core>
{
    // The three services are held by reference and not owned, so whatever the options point to
    // must outlive the core. The queue takes the clock member, which is declared before it and so
    // is already bound.
    explicit Core(const Options& options)
        : clock(options.clock ? *options.clock : platform::Clock::system()),
          transcript(options.transcript ? *options.transcript : TranscriptStore::shared()),
          store(options.store ? *options.store : SpeechMetricsStore::shared()),
          queue(QStringLiteral("com.kestrelon.app.SpeechMetricsAnalyzer"), clock)
    {
    }

    platform::Clock& clock;
    TranscriptStore& transcript;
    SpeechMetricsStore& store;

    // Queue-only state.
    platform::ObserverToken transcriptObserver;
    platform::TimerHandle tickTimer;
    // Doubles as the running flag: empty means stopped, and the bodies test it before they touch
    // anything else.
    std::optional<QDateTime> startedAt;
    qint64 totalFillers = 0;
    qint64 totalHedges = 0;
    double accumulatedTalkSeconds = 0;
    qint64 accumulatedWordCount = 0;
    // The newest recognition time of a final segment whose words were counted, and how many
    // segments of exactly that time were counted. A count of held segments would stop growing
    // once the store drops old segments as fast as new ones arrive.
    std::optional<QDateTime> lastCountedAt;
    int countedAtLast = 0;
    // Empty after a reset, so the first recompute only sets the mark and adds no talk time.
    std::optional<QDateTime> lastTickAt;

    // Declared last so it is destroyed first.
    platform::SerialQueue queue;

    // Leaves startedAt and the store alone; the callers deal with both.
    void resetCounters()
    {
        totalFillers = 0;
        totalHedges = 0;
        accumulatedTalkSeconds = 0;
        accumulatedWordCount = 0;
        lastCountedAt.reset();
        countedAtLast = 0;
        lastTickAt.reset();
    }

    void startBody();
    void stopBody();
    void meetingStartBody();
    void recompute();
    qint64 countNewWords(const std::vector<TranscriptSegment>& finals);
};

void SpeechMetricsAnalyzer::Core::startBody()
{
    // A second start while running must not wipe the counters or register another observer.
    if (startedAt)
        return;
    startedAt = clock.now();
    resetCounters();
    store.reset();
    // The weak pointer keeps the observer from holding the core alive, and a notification after
    // the core has gone does nothing. The recompute is enqueued and not run in the callback,
    // because the counters belong to the queue.
    std::weak_ptr<Core> weak = weak_from_this();
    transcriptObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonTranscriptionChanged, [weak](const platform::Notification&) {
            if (const std::shared_ptr<Core> core = weak.lock()) {
                Core* raw = core.get();
                core->queue.async([raw] { raw->recompute(); });
            }
        });
    // Cancelled before the analyzer goes, so the raw pointer never dangles.
    tickTimer = queue.repeating(std::chrono::seconds(1), [this] { recompute(); });
    metricsLogger.notice(QStringLiteral("SpeechMetricsAnalyzer started"));
}

void SpeechMetricsAnalyzer::Core::stopBody()
{
    if (!startedAt)
        return;
    transcriptObserver.reset();
    tickTimer.cancel();
    tickTimer = {};
    // A recompute that was already queued behind this body finds no start time and returns, so it
    // cannot publish over the zero reading.
    startedAt.reset();
    store.reset();
    metricsLogger.notice(QStringLiteral("SpeechMetricsAnalyzer stopped"));
}

// Begins a new measurement while the observer and timer keep running. Moving startedAt to now
// makes countNewWords pass over the earlier segments the transcript still holds.
void SpeechMetricsAnalyzer::Core::meetingStartBody()
{
    if (!startedAt)
        return;
    startedAt = clock.now();
    resetCounters();
    store.reset();
    metricsLogger.notice(QStringLiteral("SpeechMetricsAnalyzer reset for new meeting"));
}

// Expects the finals oldest first and startedAt set. Say finals at 12 s were counted twice, so
// lastCountedAt is 12 and countedAtLast is 2. A list of 10, 12, 12, 12, 15 then skips the 10 and
// the first two 12s, counts the third 12 and the 15, and ends with 15 and 1.
qint64 SpeechMetricsAnalyzer::Core::countNewWords(const std::vector<TranscriptSegment>& finals)
{
    qint64 added = 0;
    int seenAtLast = 0;
    for (const TranscriptSegment& segment : finals) {
        const QDateTime& at = segment.recognizedAt;
        // Words heard before this measurement began (a restart with a full transcript) are not
        // spoken in its talk time.
        if (at < *startedAt)
            continue;
        if (lastCountedAt) {
            if (at < *lastCountedAt)
                continue;
            // The increment runs only when the times are equal, so seenAtLast numbers the segments
            // of that one time within this call.
            if (at == *lastCountedAt && seenAtLast++ < countedAtLast)
                continue;
        }
        added += SpeechMetricsAnalyzer::words(segment.text).size();
        if (!lastCountedAt || at > *lastCountedAt) {
            lastCountedAt = at;
            countedAtLast = 1;
            // The segment just counted is the first of its time. A second one with the same time
            // then compares 1 < 1, is not skipped, and is counted too.
            seenAtLast = 1;
        } else {
            ++countedAtLast;
        }
    }
    return added;
}

void SpeechMetricsAnalyzer::Core::recompute()
{
    if (!startedAt)
        return;
    const std::vector<TranscriptSegment> segments = transcript.recent(true);
    const QDateTime now = clock.now();

    // One recent segment is enough, final or not, so speech counts as talking before its text is
    // settled.
    const bool talking = std::any_of(segments.begin(), segments.end(), [&](const TranscriptSegment& s) {
        return secondsBetween(s.recognizedAt, now) < talkWindowSeconds;
    });
    if (lastTickAt) {
        // A clock set back adds nothing, and a long pause between ticks adds little: a gap of 40
        // seconds counts as 5 at most.
        const double dt = std::clamp(secondsBetween(*lastTickAt, now), 0.0, maxTickSeconds);
        if (talking)
            accumulatedTalkSeconds += dt;
    }
    // Moved on in silence as well; otherwise the next talking tick would be credited with the
    // silent time before it.
    lastTickAt = now;

    std::vector<TranscriptSegment> finals;
    for (const TranscriptSegment& s : segments) {
        if (s.isFinal)
            finals.push_back(s);
    }
    accumulatedWordCount += countNewWords(finals);

    SpeechMetrics m;
    // Below the minimum talk time the pace stays 0, since a few words over a second or two would
    // give wild figures. 50 words in 45 seconds is 50 / 0.75, and the cast drops the fraction: 66.
    if (accumulatedTalkSeconds >= minTalkSecondsForPace && accumulatedWordCount >= 1)
        m.wordsPerMinute = qint64(double(accumulatedWordCount) / (accumulatedTalkSeconds / 60.0));

    const QDateTime cutoff = now.addMSecs(qint64(-recentWindowSeconds * 1000));
    for (const TranscriptSegment& s : segments) {
        if (s.recognizedAt >= cutoff) {
            m.fillerCount60s += countFillers(s.text);
            m.hedgeCount60s += countHedges(s.text);
        }
    }
    // Counted afresh from the finals held now, so a final seen on many ticks is not added again.
    totalFillers = 0;
    totalHedges = 0;
    for (const TranscriptSegment& s : finals) {
        totalFillers += countFillers(s.text);
        totalHedges += countHedges(s.text);
    }
    m.fillerCountTotal = totalFillers;
    m.hedgeCountTotal = totalHedges;

    m.meetingDurationSeconds = secondsBetween(*startedAt, now);
    // The duration can be zero just after a start, hence the guard. 30 seconds of talk in 120
    // gives 0.25.
    m.talkTimeRatio =
        m.meetingDurationSeconds > 0 ? std::min(accumulatedTalkSeconds / m.meetingDurationSeconds, 1.0) : 0.0;
    m.talkTimeSeconds = accumulatedTalkSeconds;
    store.publish(m);
}

// ---- Public face ---------------------------------------------------------------------------------

SpeechMetricsAnalyzer::SpeechMetricsAnalyzer() : SpeechMetricsAnalyzer(Options{}) {}

// The core must be owned by a shared_ptr, because startBody calls weak_from_this.
SpeechMetricsAnalyzer::SpeechMetricsAnalyzer(Options options) : m_core(std::make_shared<Core>(options)) {}

// The observer and timer are let go on the queue itself, so no recompute is running meanwhile, and
// earlier queued tasks with their raw pointers come first. It waits, so the analyzer must not be
// destroyed from its own queue.
SpeechMetricsAnalyzer::~SpeechMetricsAnalyzer()
{
    Core* raw = m_core.get();
    m_core->queue.sync([raw] {
        raw->transcriptObserver.reset();
        raw->tickTimer.cancel();
    });
}

void SpeechMetricsAnalyzer::start()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->startBody(); });
}

void SpeechMetricsAnalyzer::stop()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->stopBody(); });
}

void SpeechMetricsAnalyzer::markMeetingStart()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->meetingStartBody(); });
}

SpeechMetrics SpeechMetricsAnalyzer::computeNow()
{
    Core* raw = m_core.get();
    m_core->queue.sync([raw] { raw->recompute(); });
    return m_core->store.current();
}

void SpeechMetricsAnalyzer::waitUntilIdle() const
{
    // The queue runs its tasks in order, so once this empty one is done the earlier ones are too.
    m_core->queue.sync([] {});
}
