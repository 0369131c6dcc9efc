/*
 * Rates the mood of the recent transcript in two layers: a word count after every transcript
 * change, and a local model check on a timer. Both write to the same sentiment store and timeline.
 * The public calls put their work on one serial queue that owns the mutable state; model requests
 * run as background tasks and bring their results back to that queue, where an epoch number
 * decides whether they still count. A meeting is announced after start, because markMeetingStart
 * does nothing while the analyzer is stopped. It also settles the meeting domain, by title rule or
 * by model, which later shapes the model check's prompt.
 */
#include "SentimentAnalyzer.h"

#include "ModelReply.h"

#include "BackgroundTasks.h"
#include "CalendarEvent.h"
#include "FeatureCounterStore.h"
#include "LocalAIModelPreference.h"
#include "LocalModelProtocol.h"
#include "MLSupervisor.h"
#include "SentimentPromptComposer.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

using namespace std::chrono_literals;

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("sentiment"));

const QStringList frictionSingleWords{"however", "concern",  "concerned",  "concerning", "blocker", "blocked",
                                      "issue",   "problem",  "broken",     "wrong",      "fail",    "failed",
                                      "failing", "disagree", "frustrated", "worried",    "stuck",   "risk",
                                      "risky",   "confused", "confusing",  "unclear"};
const QStringList hedgeSingleWords{"maybe", "perhaps", "possibly", "somewhat", "kinda", "sorta", "probably"};
const QStringList engagementSingleWords{"agree", "yes",         "exactly", "great", "perfect",
                                        "love",  "interesting", "good",    "let's", "absolutely"};
// Phrases are searched for in the lowercased text, since words() would split them. They add to
// their single words: "the problem is" raises friction by 2, once for "problem" and once for the
// phrase.
const QStringList frictionPhrases{"i'm not sure", "i don't think", "not really", "the problem is"};
const QStringList hedgePhrases{"i guess", "sort of", "i mean", "you know"};

QStringList words(const QString& lower)
{
    QStringList out;
    QString current;
    // Walks whole code points, so a letter stored as a surrogate pair stays in one piece. The
    // apostrophe counts as a letter, which lets "let's" match its list entry.
    for (const char32_t c : lower.toUcs4()) {
        if (QChar::isLetter(c) || c == U'\'') {
            current += QString::fromUcs4(&c, 1);
        } else if (!current.isEmpty()) {
            out << current;
            current.clear();
        }
    }
    if (!current.isEmpty())
        out << current;
    return out;
}

bool localAIEnabled()
{
    return platform::UserDefaults::standard().boolForKey(QStringLiteral("kestrelonLocalAIEnabled"));
}

FeatureCounter domainCounter(MeetingDomain domain)
{
    switch (domain) {
    case MeetingDomain::softwareEngineering:
        return FeatureCounter::meetingDomainSoftwareEngineering;
    case MeetingDomain::sales:
        return FeatureCounter::meetingDomainSales;
    case MeetingDomain::customerSuccess:
        return FeatureCounter::meetingDomainCustomerSuccess;
    case MeetingDomain::oneOnOne:
        return FeatureCounter::meetingDomainOneOnOne;
    case MeetingDomain::interview:
        return FeatureCounter::meetingDomainInterview;
    case MeetingDomain::investor:
        return FeatureCounter::meetingDomainInvestor;
    case MeetingDomain::general:
        break;
    }
    return FeatureCounter::meetingDomainGeneral;
}

// Blocks until the supervisor has answered, so it belongs in a background task and not on the
// analyzer's queue. A supervisor failure leaves as MLSupervisorError, which both callers catch; an
// empty result means the model cannot be used.
std::optional<QString> usableModelPath(MLSupervisor& llama, const QString& model)
{
    llama.ensureRunning();
    return llama
        .sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"), MLModelStatusRequest{model}, 15)
        .usablePath();
}

MLGenerateRequest generateRequest(const QString& path, const QString& prompt, qint64 maxTokens)
{
    MLGenerateRequest request;
    request.model_path = path;
    request.prompt = prompt;
    request.max_tokens = maxTokens;
    request.temperature = 0.2f;
    request.min_p = 0.05f;
    request.seed = 0;
    request.n_ctx = LocalAIContextStore::shared().current();
    // The prompts ask for one small JSON object, so generation ends at the first closing brace, at
    // a blank line or at the chat end mark. A reply format with nested objects would be cut off by
    // the first of these.
    request.stop = QStringList{QStringLiteral("\n\n"), QStringLiteral("}"), QStringLiteral("<|im_end|>")};
    return request;
}

} // namespace

// ---- Readings ------------------------------------------------------------------------------------

int SentimentAnalyzer::wordCount(const QString& text)
{
    return int(words(text.toLower()).size());
}

// Turns a text into a reading without a model. Empty text gives an untouched snapshot; a text that
// is too short gets its source, time and window but keeps the default tone and score.
SentimentSnapshot SentimentAnalyzer::lexicalReading(const QString& text, const QDateTime& now)
{
    SentimentSnapshot snapshot;
    if (text.isEmpty())
        return snapshot;
    const QString lower = text.toLower();
    const QStringList all = words(lower);
    const int w = int(all.size());
    snapshot.source = SentimentSnapshot::Source::lexical;
    snapshot.updatedAt = now;
    snapshot.windowText = text;
    snapshot.windowSeconds = windowSeconds;
    // A text such as "123" is not empty yet has no words. It has to leave here, because w is the
    // divisor in both formulas below.
    if (w < minWordsForSignal)
        return snapshot;
    // The set makes each listed word count once, however often it was said. Question marks, in
    // contrast, are counted one by one. Triggers therefore follow the order of the lists, not that
    // of the talk.
    const QSet<QString> present(all.begin(), all.end());
    QStringList triggers;
    const auto countWords = [&](const QStringList& list) {
        int n = 0;
        for (const QString& word : list) {
            if (present.contains(word)) {
                ++n;
                triggers << word;
            }
        }
        return n;
    };
    int f = countWords(frictionSingleWords);
    int h = countWords(hedgeSingleWords);
    const int e = countWords(engagementSingleWords);
    for (const QString& phrase : frictionPhrases) {
        if (lower.contains(phrase)) {
            ++f;
            triggers << phrase;
        }
    }
    for (const QString& phrase : hedgePhrases) {
        if (lower.contains(phrase)) {
            ++h;
            triggers << phrase;
        }
    }
    const int q = int(text.count(QLatin1Char('?')));
    // Example with 40 words, 2 engagement hits, 1 question mark and 1 friction hit: 12 * 2.7 / 40
    // = 0.81, less 10 * 1 / 40 = 0.25, gives 0.56. A hedge weighs half a friction hit, and
    // dividing by w keeps long and short windows comparable.
    const double score = std::clamp(12.0 * (e + 0.7 * q) / w - 10.0 * (f + 0.5 * h) / w, -1.0, 1.0);
    // Confidence measures hits per 100 words and is full at 8. The example's 4 hits in 40 words
    // are 10 per 100, so 1.25 is clamped to 1.
    const double confidence = std::clamp((double(f + h + e + q) / w * 100.0) / 8.0, 0.0, 1.0);
    SentimentSnapshot::Tone tone = SentimentSnapshot::Tone::neutral;
    // A single friction hit in 50 words scores -0.2, beyond the tense limit, but its confidence is
    // only 0.25, so the tone stays neutral. This keeps one stray word from setting the mood.
    if (confidence >= 0.3) {
        if (score > 0.15)
            tone = SentimentSnapshot::Tone::engaged;
        else if (score < -0.15)
            tone = SentimentSnapshot::Tone::tense;
    }
    snapshot.tone = tone;
    snapshot.score = score;
    snapshot.confidence = confidence;
    snapshot.triggerWords = triggers;
    return snapshot;
}

std::optional<SentimentAnalyzer::ParsedL2Response> SentimentAnalyzer::parseL2Response(const QString& text)
{
    const std::optional<QJsonObject> replyObject = modelReplyObject(text);
    if (!replyObject)
        return std::nullopt;
    const QJsonObject& o = *replyObject;
    // The three fields must be present with the right JSON type; a number sent as a string, such
    // as "0.4", rejects the whole reply. Ranges are not checked here, since applyL2 clamps the
    // values.
    if (!o.value(QStringLiteral("tone")).isDouble() || !o.value(QStringLiteral("label")).isString() ||
        !o.value(QStringLiteral("confidence")).isDouble())
        return std::nullopt;
    return ParsedL2Response{o.value(QStringLiteral("tone")).toDouble(),
                            o.value(QStringLiteral("label")).toString(),
                            o.value(QStringLiteral("confidence")).toDouble()};
}

// A known label wins over the number: "neutral" with a tone of 0.9 is neutral. Another label, say
// "warm", falls back to the number with the same 0.15 limits as the word count, so 0.2 becomes
// engaged.
SentimentSnapshot::Tone SentimentAnalyzer::toneFor(const ParsedL2Response& parsed)
{
    const QString label = parsed.label.toLower();
    if (label == QLatin1String("tense"))
        return SentimentSnapshot::Tone::tense;
    if (label == QLatin1String("engaged"))
        return SentimentSnapshot::Tone::engaged;
    if (label == QLatin1String("neutral"))
        return SentimentSnapshot::Tone::neutral;
    if (parsed.tone > 0.15)
        return SentimentSnapshot::Tone::engaged;
    if (parsed.tone < -0.15)
        return SentimentSnapshot::Tone::tense;
    return SentimentSnapshot::Tone::neutral;
}

// ---- The analyzer --------------------------------------------------------------------------------

struct SentimentAnalyzer::Core : std::enable_shared_from_this<Core>
{
    explicit Core(const Options& options)
        : clock(options.clock ? *options.clock : platform::Clock::system()),
          transcript(options.transcript ? *options.transcript : TranscriptStore::shared()),
          store(options.store ? *options.store : SentimentStore::shared()),
          timeline(options.timeline ? *options.timeline : SentimentTimelineStore::shared()),
          llamaOverride(options.llama),
          counters(options.counters ? *options.counters : FeatureCounterStore::shared()),
          queue(QStringLiteral("com.kestrelon.app.SentimentAnalyzer"), clock)
    {
    }

    // The clock, stores, supervisor and counters are borrowed, so objects passed through Options
    // have to outlive the Core. The clock comes first because the queue is built from it.
    platform::Clock& clock;
    TranscriptStore& transcript;
    SentimentStore& store;
    SentimentTimelineStore& timeline;
    MLSupervisor* llamaOverride;
    // The shared supervisor is made on first use, not with the analyzer.
    MLSupervisor& llama() const { return llamaOverride ? *llamaOverride : MLSupervisor::llama(); }
    FeatureCounterStore& counters;
    BackgroundTasks tasks;

    // Queue-only state.
    platform::ObserverToken transcriptObserver;
    platform::TimerHandle l2Timer;
    // True from the tick that starts a model check until its result is back on the queue, so that
    // a slow model does not gather overlapping checks.
    bool l2InFlight = false;
    bool running = false;
    // Survives stop and start; only a new meeting resets it.
    MeetingDomain currentDomain = MeetingDomain::general;
    bool llmFallbackAttempted = false;
    // Moves on at every start, stop and new meeting: a model reply that comes back later is dropped,
    // so the stores never show a reading of a meeting that is over or of an analyzer that is off.
    quint64 epoch = 0;
    // Number of the latest check, and only that one may clear l2InFlight. After a stop and
    // restart, check 7 may return while check 8 is running; without the number it would open the
    // gate for a third.
    quint64 l2Request = 0;

    // Declared last so it is destroyed first.
    platform::SerialQueue queue;

    void count(FeatureCounter counter) { counters.increment(counter, 1); }
    void clearReadings()
    {
        store.update(SentimentSnapshot{});
        timeline.reset();
    }
    QString windowText() const { return transcript.text(windowSeconds, false).trimmed(); }

    void startBody();
    void stopBody();
    void newMeetingBody(const std::optional<CalendarEvent>& event);
    void recompute();
    void tickL2();
    void applyL2(quint64 epochAtStart, const QString& window, const ParsedL2Response& parsed,
                 qint64 elapsedMs);
    static MeetingDomain runLLMDomainInference(MLSupervisor& llama, const CalendarEvent& event);
};

void SentimentAnalyzer::Core::startBody()
{
    // A second start would clear the readings and move the epoch on in the middle of a session.
    if (running)
        return;
    running = true;
    ++epoch;
    clearReadings();
    // The observer may be called on whichever thread posts the change, even while the analyzer is
    // going away. The weak pointer lets it do nothing then, and the hop to the queue keeps
    // recompute away from the other bodies.
    std::weak_ptr<Core> weak = weak_from_this();
    transcriptObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonTranscriptionChanged, [weak](const platform::Notification&) {
            if (const std::shared_ptr<Core> core = weak.lock()) {
                Core* raw = core.get();
                // The block takes a raw pointer because a shared one could turn out to be the last
                // owner, and the Core would then destroy its queue from inside one of that queue's
                // own blocks.
                core->queue.async([raw] { raw->recompute(); });
            }
        });
    l2Timer =
        queue.repeating(std::chrono::milliseconds(qint64(l2IntervalSeconds * 1000)), [this] { tickL2(); });
    logger.notice(QStringLiteral("SentimentAnalyzer started (L1 always-on, L2 every %1s when gates pass)")
                      .arg(l2IntervalSeconds, 0, 'f', 6));
}

void SentimentAnalyzer::Core::stopBody()
{
    if (!running)
        return;
    running = false;
    transcriptObserver.reset();
    l2Timer.cancel();
    l2Timer = {};
    // A check may still be running in the background. Clearing the flag lets a restarted analyzer
    // check again at once, and the new epoch makes the old reply worthless.
    l2InFlight = false;
    ++epoch;
    clearReadings();
    logger.notice(QStringLiteral("SentimentAnalyzer stopped"));
}

void SentimentAnalyzer::Core::newMeetingBody(const std::optional<CalendarEvent>& event)
{
    if (!running)
        return;
    // Moving the epoch on first cuts off replies about the previous meeting. A check in flight
    // keeps l2InFlight set, so the new meeting's first model check waits until that reply has come
    // back and been dropped.
    ++epoch;
    clearReadings();
    currentDomain = MeetingDomain::general;
    llmFallbackAttempted = false;
    if (!event) {
        logger.notice(
            QStringLiteral("SentimentAnalyzer reset for new meeting (no event \u2192 domain=general)"));
        return;
    }
    // The title rule is tried first because it is immediate and needs no model; a hit settles the
    // domain for the meeting. Each path that settles one counts both the method and the domain.
    const MeetingDomain domain = MeetingDomainInferrer::inferByRule(event->title);
    if (domain != MeetingDomain::general) {
        currentDomain = domain;
        count(FeatureCounter::meetingDomainMethodRule);
        count(domainCounter(domain));
        logger.notice(QStringLiteral("SentimentAnalyzer domain=%1 (rule) for new meeting")
                          .arg(meetingdomain::rawValue(domain)));
        return;
    }
    if (localAIEnabled() && MeetingDomainInferrer::shouldRunLLMFallback(event->title, event->notes)) {
        llmFallbackAttempted = true;
        // The title names people and customers: it stays out of the log.
        logger.notice(QStringLiteral("SentimentAnalyzer dispatching LLM domain inference"));
        // The task works on copies of the epoch and the event, since queue state must not be read
        // from the background. Until its answer arrives the domain stays general, and model checks
        // started meanwhile use that.
        const quint64 epochAtStart = epoch;
        std::weak_ptr<Core> weak = weak_from_this();
        const CalendarEvent copy = *event;
        tasks.start([weak, copy, epochAtStart] {
            // The strong pointer is held just long enough to fetch the supervisor, so a slow
            // request does not keep the Core alive after its analyzer is gone. The supervisor
            // itself must outlive the request.
            MLSupervisor* llama = nullptr;
            if (const std::shared_ptr<Core> core = weak.lock())
                llama = &core->llama();
            if (!llama)
                return;
            const MeetingDomain result = runLLMDomainInference(*llama, copy);
            if (const std::shared_ptr<Core> core = weak.lock()) {
                Core* raw = core.get();
                core->queue.async([raw, result, epochAtStart] {
                    // Tested on the queue, where these values cannot change in between. An answer
                    // for an ended session or an earlier meeting is dropped without being counted.
                    if (!raw->running || !raw->llmFallbackAttempted || raw->epoch != epochAtStart)
                        return;
                    // A general result counts as a fallback whatever its cause: the model's own
                    // choice, low confidence, an unreadable reply or a failed request.
                    if (result == MeetingDomain::general) {
                        raw->count(FeatureCounter::meetingDomainMethodFallback);
                    } else {
                        raw->currentDomain = result;
                        raw->count(FeatureCounter::meetingDomainMethodLLM);
                    }
                    raw->count(domainCounter(result));
                    logger.notice(QStringLiteral("SentimentAnalyzer domain=%1 (LLM) settled")
                                      .arg(meetingdomain::rawValue(result)));
                });
            }
        });
        return;
    }
    count(FeatureCounter::meetingDomainMethodFallback);
    count(FeatureCounter::meetingDomainGeneral);
    logger.notice(
        QStringLiteral("SentimentAnalyzer domain=general (rule miss, LLM gates closed) for new meeting"));
}

// Static, so that it cannot touch queue state from the background task. Failures of the
// supervisor, the model or the reply all end as general, which leaves the caller one case to
// handle.
MeetingDomain SentimentAnalyzer::Core::runLLMDomainInference(MLSupervisor& llama, const CalendarEvent& event)
{
    try {
        const QString model = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
        const std::optional<QString> path = usableModelPath(llama, model);
        if (!path)
            return MeetingDomain::general;
        QStringList attendees;
        for (const Attendee& attendee : event.attendees)
            attendees << attendee.displayString();
        const QString prompt = MeetingDomainInferrer::composeLLMPrompt(event.title, attendees, event.notes);
        llama.ensureRunning();
        const MLGenerateResponse reply = llama.sendRequest<MLGenerateResponse>(
            QStringLiteral("generate"), generateRequest(*path, prompt, 60), 30);
        const std::optional<MeetingDomainInferrer::Parsed> parsed =
            MeetingDomainInferrer::parseLLMResponse(reply.text);
        if (!parsed || parsed->confidence < MeetingDomainInferrer::llmConfidenceFloor)
            return MeetingDomain::general;
        return parsed->domain;
    } catch (const MLSupervisorError&) {
        return MeetingDomain::general;
    }
}

void SentimentAnalyzer::Core::recompute()
{
    if (!running)
        return;
    const SentimentSnapshot reading = lexicalReading(windowText(), clock.now());
    // The store is given even an empty or too short reading, so it follows a transcript that has
    // run dry. The timeline takes only readings with a tone; lexicalReading sets updatedAt
    // together with the lexical source, so it has a value there.
    store.update(reading);
    if (reading.source == SentimentSnapshot::Source::lexical &&
        reading.tone != SentimentSnapshot::Tone::unknown)
        timeline.appendIfChanged({reading.tone, SentimentSnapshot::Source::lexical, *reading.updatedAt});
}

void SentimentAnalyzer::Core::tickL2()
{
    // The setting is read at every tick, so switching local AI on or off takes effect without a
    // restart.
    if (!running || l2InFlight || !localAIEnabled())
        return;
    const QString window = windowText();
    if (wordCount(window) < l2MinWords)
        return;
    // Set on the queue before the task starts, so the next tick already sees it. Window, domain,
    // request and epoch are copied for the same reason: the task must not read them from the Core.
    l2InFlight = true;
    const quint64 request = ++l2Request;
    const quint64 epochAtStart = epoch;
    const MeetingDomain domain = currentDomain;
    std::weak_ptr<Core> weak = weak_from_this();
    tasks.start([weak, window, domain, request, epochAtStart] {
        MLSupervisor* llama = nullptr;
        if (const std::shared_ptr<Core> core = weak.lock())
            llama = &core->llama();
        // Stays empty on every failure below. The task still reports back, because otherwise
        // l2InFlight would remain set and no further check would start in this session.
        std::optional<ParsedL2Response> parsed;
        qint64 elapsedMs = 0;
        if (llama) {
            const QString model = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
            std::optional<QString> path;
            try {
                path = usableModelPath(*llama, model);
            } catch (const MLSupervisorError& error) {
                logger.debug(
                    QStringLiteral("L2 skip \u2014 model_status failed: %1").arg(error.errorDescription()));
            }
            if (path) {
                const QString prompt =
                    SentimentPromptComposer::composeL2Prompt(window, windowSeconds, domain);
                try {
                    llama->ensureRunning();
                    const MLGenerateResponse reply = llama->sendRequest<MLGenerateResponse>(
                        QStringLiteral("generate"), generateRequest(*path, prompt, 80), 60);
                    elapsedMs = reply.elapsed_ms;
                    parsed = parseL2Response(reply.text);
                    if (!parsed)
                        logger.debug(QStringLiteral("L2 skip \u2014 could not parse JSON from response"));
                } catch (const MLSupervisorError& error) {
                    logger.debug(
                        QStringLiteral("L2 skip \u2014 generate failed: %1").arg(error.errorDescription()));
                }
            } else {
                logger.debug(QStringLiteral("L2 skip \u2014 model not available"));
            }
        }
        if (const std::shared_ptr<Core> core = weak.lock()) {
            Core* raw = core.get();
            core->queue.async([raw, parsed, window, elapsedMs, request, epochAtStart] {
                // A stale result is refused inside applyL2, but the flag is handled apart from
                // that: a check overtaken by a new meeting is dropped and still reopens the gate
                // if it is the latest.
                if (parsed)
                    raw->applyL2(epochAtStart, window, *parsed, elapsedMs);
                if (raw->l2Request == request)
                    raw->l2InFlight = false;
            });
        }
    });
}

void SentimentAnalyzer::Core::applyL2(quint64 epochAtStart, const QString& window,
                                      const ParsedL2Response& parsed, qint64 elapsedMs)
{
    if (!running || epoch != epochAtStart) {
        logger.notice(
            QStringLiteral("L2 sentiment dropped \u2014 the reading belongs to an earlier session"));
        return;
    }
    SentimentSnapshot snapshot;
    snapshot.tone = toneFor(parsed);
    // The model may answer outside the agreed range: a tone of 3 is stored as 1 and a confidence
    // of -0.2 as 0.
    snapshot.score = std::clamp(parsed.tone, -1.0, 1.0);
    snapshot.confidence = std::clamp(parsed.confidence, 0.0, 1.0);
    snapshot.source = SentimentSnapshot::Source::llm;
    // This is the time the reply was applied, while windowText is the text as it was when the
    // check began, so the two can lie a whole model run apart.
    snapshot.updatedAt = clock.now();
    snapshot.windowText = window;
    snapshot.windowSeconds = windowSeconds;
    store.update(snapshot);
    timeline.appendIfChanged({snapshot.tone, SentimentSnapshot::Source::llm, *snapshot.updatedAt});
    count(FeatureCounter::sentimentL2Updates);
    logger.notice(QStringLiteral("L2 sentiment updated \u2014 tone=%1 score=%2 conf=%3 elapsed=%4ms")
                      .arg(SentimentSnapshot::rawValue(snapshot.tone))
                      .arg(snapshot.score, 0, 'f', 2)
                      .arg(snapshot.confidence, 0, 'f', 2)
                      .arg(elapsedMs));
}

// ---- Public face ---------------------------------------------------------------------------------

SentimentAnalyzer::SentimentAnalyzer() : SentimentAnalyzer(Options{}) {}

SentimentAnalyzer::SentimentAnalyzer(Options options) : m_core(std::make_shared<Core>(options)) {}

// Waits for the queue, then ends the observer and the timer there, so no tick can be running while
// they are taken away; the timer's block uses a bare this. Unlike stop, it leaves the last
// readings in the stores.
SentimentAnalyzer::~SentimentAnalyzer()
{
    Core* raw = m_core.get();
    m_core->queue.sync([raw] {
        raw->transcriptObserver.reset();
        raw->l2Timer.cancel();
    });
}

void SentimentAnalyzer::start()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->startBody(); });
}

void SentimentAnalyzer::stop()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->stopBody(); });
}

void SentimentAnalyzer::markMeetingStart(const std::optional<CalendarEvent>& event)
{
    Core* raw = m_core.get();
    // The event is captured by value, because the caller's object may be gone when the block runs.
    m_core->queue.async([raw, event] { raw->newMeetingBody(event); });
}

MeetingDomain SentimentAnalyzer::currentDomain() const
{
    Core* raw = m_core.get();
    // Waits its turn behind calls already queued, so after markMeetingStart it shows the rule's
    // result; a model's answer may still follow.
    return m_core->queue.syncResult([raw] { return raw->currentDomain; });
}

void SentimentAnalyzer::waitUntilIdle() const
{
    // The first sync lets queued calls start their tasks, and the second runs the results those
    // tasks posted. The loop repeats if a tick or another call has started a new task meanwhile.
    do {
        m_core->queue.sync([] {});
        m_core->tasks.waitUntilIdle();
        m_core->queue.sync([] {});
    } while (m_core->tasks.running() > 0);
}
