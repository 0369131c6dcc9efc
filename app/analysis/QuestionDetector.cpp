/*
 * Finds the latest question in the recent transcript with word rules, then lets a cloud or local
 * model confirm, reword or withdraw it. Each transcript change queues a scan. If a cloud provider
 * is ready, the candidate is held back until the verdict or a watchdog timer; otherwise it is
 * published at once and a check may follow. Detector state changes on one serial queue, while
 * model requests run as background tasks that post their outcome back. Each check carries an epoch
 * number, so an outcome overtaken by a stop, a new meeting or another check is dropped.
 */
#include "QuestionDetector.h"

#include "ModelReply.h"

#include "AIClient.h"
#include "APIKeyStore.h"
#include "BackgroundTasks.h"
#include "FeatureCounterStore.h"
#include "LocalAIModelPreference.h"
#include "LocalModelProtocol.h"
#include "MLSupervisor.h"
#include "PromptAssembler.h"
#include "PromptTemplateService.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <vector>

using namespace std::chrono_literals;

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("question-detector"));

const QSet<QString> interrogativeStarters{"what", "where", "when",  "why",  "how",
                                          "who",  "whom",  "whose", "which"};
const QSet<QString> auxiliaryStarters{"can",  "could", "would", "should", "will", "do",
                                      "does", "did",   "is",    "are",    "was",  "were",
                                      "am",   "have",  "has",   "had",    "may",  "might"};
// Matched against lowercase text, either as the whole sentence or as its last words, so a short
// entry such as "no" also rules out a longer sentence that ends in it.
const QStringList rhetoricalPatterns{"right",        "you know",   "you know what i mean",
                                     "isn't it",     "isnt it",    "wasn't it",
                                     "wasnt it",     "doesn't it", "doesnt it",
                                     "doesn't that", "huh",        "okay",
                                     "ok",           "make sense", "does that make sense",
                                     "you with me",  "yeah",       "yes",
                                     "no",           "alright",    "got it"};
// These count only at the start of a clause; detectQuestion checks what stands before them.
const QStringList embeddedQuestionPhrases{"curious what",    "curious if",  "curious how",  "wonder if",
                                          "wonder what",     "wonder how",  "mind sharing", "mind explaining",
                                          "any thoughts on", "thoughts on", "what about",   "how about"};

// Questions whose model check has ended are not offered again by the word rules; this many are kept.
constexpr size_t checkedCandidatesKept = 8;

bool isWordCharacter(QChar c)
{
    return c.isLetter() || c == QLatin1Char('\'');
}

// Expects lowercase text, since the result is looked up in lowercase sets. Leading digits, spaces
// and punctuation are skipped, so "- 2 can we" gives "can". Text without a letter or apostrophe
// gives an empty string.
QString firstWord(const QString& lower)
{
    qsizetype i = 0;
    while (i < lower.size() && !isWordCharacter(lower.at(i)))
        ++i;
    const qsizetype begin = i;
    while (i < lower.size() && isWordCharacter(lower.at(i)))
        ++i;
    return lower.mid(begin, i - begin);
}

QString trimSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text.at(begin) == QLatin1Char(' ') || text.at(begin) == QLatin1Char('\t')))
        ++begin;
    while (end > begin && (text.at(end - 1) == QLatin1Char(' ') || text.at(end - 1) == QLatin1Char('\t')))
        --end;
    return text.mid(begin, end - begin);
}

// Any provider name other than "openai" gets the second model.
QString cloudModel(const QString& provider)
{
    return provider == QLatin1String("openai") ? QStringLiteral("gpt-5-mini")
                                               : QStringLiteral("claude-sonnet-4-6");
}

} // namespace

// Used for the local model only; the cloud check takes its prompt from the template service.
// localCheck appends the transcript window directly, so the text has to end with the transcript
// heading. The JSON keys named here are the ones parseL2Response reads, so both must change
// together.
const QString QuestionDetector::localPrompt = QStringLiteral(
    "You analyze a rough on-device meeting transcript to find the most recent question that was *actually "
    "directed at the participants* and warrants a response.\n"
    "\n"
    "CRITICAL: this is on-device speech-to-text. Question marks are FREQUENTLY DROPPED. Do NOT require a "
    "question "
    "mark to identify a question. Look for interrogative intent: anything that asks the listener to do "
    "something, "
    "decide something, share information, or respond.\n"
    "\n"
    "Patterns that ARE directed questions (extract them, has_question = true):\n"
    "- \"can you fix the test mock\" \u2192 directed ask\n"
    "- \"anyone has the prod-size snapshot\" \u2192 directed ask\n"
    "- \"how long does that take\" \u2192 asking for information\n"
    "- \"what's the timeline on that\" \u2192 asking for information\n"
    "- \"should we roll back\" \u2192 asking for a decision\n"
    "- \"any blockers\" \u2192 asking for status\n"
    "- Even when embedded in a longer sentence: \"that won't scale, can you also fix the test mock\" \u2014 "
    "the "
    "second clause IS a directed question\n"
    "\n"
    "Patterns that are NOT directed questions (has_question = false):\n"
    "- Rhetoricals: \"right?\", \"you know?\", \"make sense?\"\n"
    "- Filler check-ins: \"does that make sense\", \"are we good\"\n"
    "- Statements ending with \"?\" that aren't asking anyone anything\n"
    "- Self-talk: \"I wonder if we should...\"\n"
    "\n"
    "Pick the MOST RECENT directed question in the window. If multiple, the latest one wins \u2014 that's "
    "what the "
    "user needs to respond to right now.\n"
    "\n"
    "Return ONLY a JSON object on a single line, no preamble, no markdown fences. Schema:\n"
    "\n"
    "{\"has_question\": <true | false>, \"question_text\": \"<the question, cleaned>\" | null, "
    "\"confidence\": "
    "<0.0 to 1.0>}\n"
    "\n"
    "If has_question is false, set question_text to null. If true, give the cleanest single-sentence version "
    "of "
    "the question \u2014 fix obvious transcription errors and add a trailing \"?\" for readability, but "
    "preserve "
    "the asker's wording. Don't paraphrase aggressively.\n"
    "\n"
    "Recent transcript:\n"
    "\n");

// ---- Word rules ----------------------------------------------------------------------------------

bool QuestionDetector::isRhetorical(const QString& sentence)
{
    // Stripping these from both ends makes "Right?" and "right" compare equal once lowercased.
    static const QString trimmed = QStringLiteral("? \t\n.,!");
    QString s = sentence.toLower();
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && trimmed.contains(s.at(begin)))
        ++begin;
    while (end > begin && trimmed.contains(s.at(end - 1)))
        --end;
    s = s.mid(begin, end - begin);
    for (const QString& pattern : rhetoricalPatterns) {
        // The separator in front of the pattern keeps it a whole word: "we ship on tuesday right"
        // ends in " right" and is rhetorical, while "the screen is too bright" is not.
        if (s == pattern || s.endsWith(QLatin1Char(' ') + pattern) ||
            s.endsWith(QLatin1Char(',') + pattern) || s.endsWith(QStringLiteral(", ") + pattern))
            return true;
    }
    return false;
}

// Tries three rules in order and returns the sentence unchanged at the first that holds. The whole
// window is needed because the caller has already cut the punctuation off the sentence.
std::optional<QString> QuestionDetector::detectQuestion(const QString& sentence, const QString& fullWindow)
{
    // 1. A "?" right after the sentence's first occurrence in the window.
    const qsizetype at = fullWindow.indexOf(sentence);
    // The caller turns line breaks into spaces, so a sentence that ran over a break may not be
    // found in the window. The word rules below still judge it.
    if (at >= 0) {
        // Whitespace before the mark is allowed: for "can you send it ?" the index lands on the
        // space, moves past it and finds the "?".
        qsizetype i = at + sentence.size();
        while (i < fullWindow.size() && fullWindow.at(i).isSpace())
            ++i;
        if (i < fullWindow.size() && fullWindow.at(i) == QLatin1Char('?'))
            return sentence;
    }
    // 2. An interrogative or auxiliary first word.
    const QString lower = sentence.toLower();
    // Only the opening word counts here: "can you fix the test mock" passes through "can", whereas
    // "maybe we can fix it" does not.
    const QString first = firstWord(lower);
    if (!first.isEmpty() && (interrogativeStarters.contains(first) || auxiliaryStarters.contains(first)))
        return sentence;
    // 3. An embedded question phrase at the start of a clause.
    for (const QString& phrase : embeddedQuestionPhrases) {
        // Only the first occurrence of each phrase is tested.
        const qsizetype found = lower.indexOf(phrase);
        if (found < 0)
            continue;
        // Trimming puts the comma or conjunction last. In "the build is done, any thoughts on
        // timing" the text before the phrase ends in a comma, so the phrase opens a clause and the
        // sentence counts.
        const QString before = lower.left(found).trimmed();
        // The conjunctions are matched with a leading space so that a word like "brand" does not
        // pass for "and". The bare comparisons cover a sentence that begins with the conjunction,
        // as in "so what about friday", where no space precedes it.
        if (before.isEmpty() || before.endsWith(QLatin1Char(',')) || before.endsWith(QLatin1String(" and")) ||
            before.endsWith(QLatin1String(" but")) || before.endsWith(QLatin1String(" so")) ||
            before.endsWith(QLatin1String(" or")) || before == QLatin1String("and") ||
            before == QLatin1String("but") || before == QLatin1String("so") || before == QLatin1String("or"))
            return sentence;
    }
    return std::nullopt;
}

// Walks the sentences from newest to oldest and returns the first that passes, so a later question
// wins over an earlier one. Rejected sentences are skipped and do not end the search. The counters
// may be null. They count rejections per call, so a sentence that stays in the window is counted
// again at the next scan.
std::optional<QString> QuestionDetector::latestQuestionCandidate(const QString& window,
                                                                 FeatureCounterStore* counters)
{
    static const QRegularExpression enders(QStringLiteral("[.?!]"));
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QString flat = window;
    // A line break does not end a sentence: text split over two transcript lines is joined before
    // the punctuation split.
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QStringList pieces;
    for (const QString& raw : flat.split(enders)) {
        // Splitting leaves blank pieces, for example after a final "?" or between the dots of
        // "...", and these are dropped.
        const QString piece = trimSpacesAndTabs(raw);
        if (!piece.isEmpty())
            pieces << piece;
    }
    for (auto it = pieces.crbegin(); it != pieces.crend(); ++it) {
        const QString& piece = *it;
        // Fragments under six characters are dropped without being counted, unlike the word limit
        // below.
        if (piece.size() < 6)
            continue;
        // At least four words are needed: "how about friday" has three and is rejected, "how about
        // next friday" passes on.
        if (piece.split(whitespace, Qt::SkipEmptyParts).size() < 4) {
            if (counters)
                counters->increment(FeatureCounter::questionShortRejected, 1);
            continue;
        }
        if (isRhetorical(piece)) {
            if (counters)
                counters->increment(FeatureCounter::questionRhetoricalRejected, 1);
            continue;
        }
        // The window is passed along because the piece has lost its closing mark, which the first
        // rule looks for.
        if (detectQuestion(piece, window))
            return piece;
    }
    return std::nullopt;
}

// ---- Model replies -------------------------------------------------------------------------------

std::optional<QuestionDetector::ParsedL2Question> QuestionDetector::parseL2Response(const QString& text)
{
    // A reply with a required field missing, or a field of the wrong type, yields nothing at all.
    // The checks then report a failure and not a "no", which matters because a "no" withdraws the
    // question.
    const std::optional<QJsonObject> replyObject = modelReplyObject(text);
    if (!replyObject)
        return std::nullopt;
    const QJsonObject& o = *replyObject;
    ParsedL2Question parsed;
    // Both fields are required with their JSON types, so a confidence sent as the string "0.8"
    // fails the whole reply.
    if (!o.value(QStringLiteral("has_question")).isBool() ||
        !o.value(QStringLiteral("confidence")).isDouble())
        return std::nullopt;
    parsed.hasQuestion = o.value(QStringLiteral("has_question")).toBool();
    // Kept as sent; the checks clamp it to 0 to 1 when they build the snapshot.
    parsed.confidence = o.value(QStringLiteral("confidence")).toDouble();
    const QJsonValue question = o.value(QStringLiteral("question_text"));
    // The text may be null or absent, as expected when there is no question, but any other
    // non-string value fails the reply.
    if (question.isString())
        parsed.questionText = question.toString();
    else if (!question.isNull() && !question.isUndefined())
        return std::nullopt;
    const QJsonValue grade = o.value(QStringLiteral("self_grade"));
    // The grade is optional, and the local prompt does not ask for one. Once present it must be
    // complete: one missing or mistyped member fails the reply instead of counting as zero.
    if (grade.isObject()) {
        const QJsonObject g = grade.toObject();
        if (!g.value(QStringLiteral("is_directed")).isDouble() ||
            !g.value(QStringLiteral("is_unanswered")).isDouble() ||
            !g.value(QStringLiteral("needs_response")).isDouble() ||
            !g.value(QStringLiteral("passed")).isBool())
            return std::nullopt;
        parsed.selfGrade = ParsedQuestionSelfGrade{g.value(QStringLiteral("is_directed")).toDouble(),
                                                   g.value(QStringLiteral("is_unanswered")).toDouble(),
                                                   g.value(QStringLiteral("needs_response")).toDouble(),
                                                   g.value(QStringLiteral("passed")).toBool()};
    } else if (!grade.isNull() && !grade.isUndefined()) {
        return std::nullopt;
    }
    return parsed;
}

// A reply without a grade passes. Otherwise the model's own verdict and the average must both
// agree: scores of 0.9, 0.6 and 0.5 average about 0.67 and pass, while 0.9, 0.5 and 0.5 average
// about 0.63 and fail.
bool QuestionDetector::gradePasses(const ParsedL2Question& parsed)
{
    if (!parsed.selfGrade)
        return true;
    const ParsedQuestionSelfGrade& g = *parsed.selfGrade;
    return g.passed && (g.isDirected + g.isUnanswered + g.needsResponse) / 3.0 >= 0.65;
}

// ---- The detector --------------------------------------------------------------------------------

struct QuestionDetector::Core : std::enable_shared_from_this<Core>
{
    // What one model check found.
    struct Outcome
    {
        // Failed means that no verdict was reached. It is the default, so an early return from a
        // check reports it without setting anything. Rejected means the model did answer and the
        // question is to be withdrawn.
        enum class Kind { failed, confirmed, rejected } kind = Kind::failed;
        // Stays true for local checks, which do not evaluate a grade.
        bool gradePass = true;
        bool hasQuestion = false;
        // Filled in only when the kind is confirmed.
        QuestionSnapshot verified;
        // Set by the local check only, for its log line.
        qint64 elapsedMs = 0;
    };

    // An option left null falls back to the shared instance. Objects passed in are held by
    // reference or pointer, so they must outlive the Core. The queue is built with the clock,
    // which is declared earlier and therefore already bound.
    explicit Core(const Options& options)
        : clock(options.clock ? *options.clock : platform::Clock::system()),
          transcript(options.transcript ? *options.transcript : TranscriptStore::shared()),
          questions(options.questions ? *options.questions : QuestionStore::shared()),
          llamaOverride(options.llama),
          counters(options.counters ? *options.counters : FeatureCounterStore::shared()),
          templates(options.templates), queue(QStringLiteral("com.kestrelon.app.QuestionDetector"), clock)
    {
    }

    platform::Clock& clock;
    TranscriptStore& transcript;
    QuestionStore& questions;
    MLSupervisor* llamaOverride;
    // The shared supervisor is made on first use, not with the analyzer.
    MLSupervisor& llama() const { return llamaOverride ? *llamaOverride : MLSupervisor::llama(); }
    FeatureCounterStore& counters;
    PromptTemplateService* templates;
    BackgroundTasks tasks;

    // Queue-only state.
    platform::ObserverToken transcriptObserver;
    // While false, scans, stops and new-meeting resets do nothing.
    bool running = false;
    // Start time of the latest check, whatever its outcome, so a failed check also uses up the
    // cooldown. Empty means the next check may start at once.
    std::optional<QDateTime> lastL2At;
    // Allows one model check at a time. It is set before the task starts and cleared by endCheck,
    // a stop or a new meeting.
    bool l2InFlight = false;
    // Tells applyHeldBack whether the held-back candidate has already been published, and so
    // whether a verdict must publish or instead replace or dismiss.
    bool deferredWatchdogFired = false;
    platform::TimerHandle deferredWatchdogTimer;
    // Moves on at every start, stop, new meeting and model check: a check's results apply only
    // while it is still the latest thing that happened.
    quint64 epoch = 0;
    // Words of the candidate waiting for a cloud verdict; empty when none is held back.
    std::optional<QSet<QString>> heldBackWords;
    // Oldest first, so trimming removes from the front.
    std::vector<QSet<QString>> checkedCandidates;

    // Declared last so it is destroyed first.
    platform::SerialQueue queue;

    void startBody();
    void stopBody();
    void newMeetingBody();
    void scan();
    bool alreadyChecked(const QSet<QString>& words) const;
    void rememberChecked(const QString& question);
    std::optional<QString> pickCloudProvider() const;
    void runCloudL2Deferred(const QString& window, const QuestionSnapshot& l1, const QString& provider);
    void scheduleDeferredPublishWatchdog(const QuestionSnapshot& l1, quint64 check);
    void maybeFireL2(const QString& window, const QuestionSnapshot& published);
    void applyHeldBack(quint64 check, const QuestionSnapshot& l1, const QString& provider,
                       const Outcome& outcome);
    void applyPlain(quint64 check, const QuestionSnapshot& published, const QString& engine,
                    const Outcome& outcome);
    void endCheck(quint64 check, bool heldBack);

    // The checks are static and take a weak reference because they block off the queue: a slow
    // request does not keep the detector alive, and they must leave the queue-only state alone.
    static Outcome cloudCheck(const std::weak_ptr<Core>& weak, const QString& window, const QString& provider,
                              bool heldBack);
    static Outcome localCheck(const std::weak_ptr<Core>& weak, const QString& window);
};

void QuestionDetector::Core::startBody()
{
    // A second start leaves the current observer and any running check as they are.
    if (running)
        return;
    running = true;
    ++epoch;
    heldBackWords.reset();
    checkedCandidates.clear();
    questions.reset();
    std::weak_ptr<Core> weak = weak_from_this();
    // The observer holds a weak reference, so a notification arriving after the Core is gone does
    // nothing. The scan itself is moved to the queue, where the detector state may be used.
    transcriptObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonTranscriptionChanged, [weak](const platform::Notification&) {
            if (const std::shared_ptr<Core> core = weak.lock()) {
                // The queued block captures a plain pointer so that it cannot become the last
                // owner and destroy the Core, and with it the queue, from inside the queue's own
                // block.
                Core* raw = core.get();
                core->queue.async([raw] { raw->scan(); });
            }
        });
    logger.notice(QStringLiteral("QuestionDetector started (window=%1s, L2 cooldown=%2s)")
                      .arg(windowSeconds, 0, 'f', 6)
                      .arg(l2CooldownSeconds, 0, 'f', 6));
}

void QuestionDetector::Core::stopBody()
{
    if (!running)
        return;
    running = false;
    transcriptObserver.reset();
    lastL2At.reset();
    l2InFlight = false;
    // A check still running finds its number outdated and its outcome is dropped. A pending
    // watchdog timer is not cancelled here; when it fires it sees the same mismatch and returns.
    ++epoch;
    heldBackWords.reset();
    checkedCandidates.clear();
    questions.reset();
    logger.notice(QStringLiteral("QuestionDetector stopped"));
}

void QuestionDetector::Core::newMeetingBody()
{
    if (!running)
        return;
    // Clearing the cooldown lets the first question of the new meeting be checked immediately. The
    // observer stays, since the detector keeps running.
    lastL2At.reset();
    l2InFlight = false;
    // Keeps a verdict on the previous meeting's question from reaching the new meeting.
    ++epoch;
    heldBackWords.reset();
    checkedCandidates.clear();
    questions.reset();
    logger.notice(QStringLiteral("QuestionDetector reset for new meeting"));
}

bool QuestionDetector::Core::alreadyChecked(const QSet<QString>& words) const
{
    // Word sets are compared by similarity, not for equality, so a question that the transcript
    // rewords slightly between scans is still recognised.
    if (heldBackWords &&
        QuestionStore::similarity(words, *heldBackWords) >= QuestionStore::dedupeSimilarityThreshold)
        return true;
    return std::any_of(checkedCandidates.begin(), checkedCandidates.end(), [&](const QSet<QString>& checked) {
        return QuestionStore::similarity(words, checked) >= QuestionStore::dedupeSimilarityThreshold;
    });
}

void QuestionDetector::Core::rememberChecked(const QString& question)
{
    const QSet<QString> words = QuestionStore::tokenize(question);
    // A question that yields no words leaves nothing to compare, so it would only take up a slot.
    if (words.isEmpty())
        return;
    checkedCandidates.push_back(words);
    // The ninth entry pushes out the oldest, which the word rules may then offer again if it is
    // still in the window.
    if (checkedCandidates.size() > checkedCandidatesKept)
        checkedCandidates.erase(checkedCandidates.begin());
}

void QuestionDetector::Core::scan()
{
    // A scan queued before a stop can run after it, so the state is checked here and not when the
    // notification arrives.
    if (!running)
        return;
    const QString window = transcript.text(windowSeconds, false).trimmed();
    if (window.isEmpty())
        return;
    const std::optional<QString> candidate = latestQuestionCandidate(window, &counters);
    if (!candidate)
        return;
    // A question a model check holds back or has already judged is left to that verdict: offering it
    // again would show a question the model withdrew.
    if (alreadyChecked(QuestionStore::tokenize(*candidate)))
        return;
    const QDateTime now = clock.now();
    // Word rules give no real score, so each of their hits carries a fixed confidence of 0.5.
    const QuestionSnapshot snapshot{*candidate, now, QuestionSnapshot::Source::heuristic, 0.5, window};
    const std::optional<QString> provider = pickCloudProvider();
    // Holding back needs a provider, a free slot and an elapsed cooldown. When one is missing, the
    // candidate goes to the publish path below and appears without waiting for a verdict.
    if (provider && !l2InFlight &&
        (!lastL2At || lastL2At->msecsTo(now) >= qint64(l2CloudCooldownSeconds * 1000))) {
        // Both are set before the task starts, so a scan that follows straight after cannot start
        // a second check.
        l2InFlight = true;
        lastL2At = now;
        runCloudL2Deferred(window, snapshot, *provider);
        return;
    }
    // The model is consulted only if the store accepted the candidate.
    if (questions.publish(snapshot))
        maybeFireL2(window, snapshot);
}

std::optional<QString> QuestionDetector::Core::pickCloudProvider() const
{
    const std::optional<QString> last =
        platform::UserDefaults::standard().stringForKey(QStringLiteral("kestrelonBriefingLastProvider"));
    // The last used provider comes first with one alternative behind it: "openai" gives openai
    // then anthropic, while no stored value or "anthropic" gives anthropic then openai.
    const QStringList candidates = !last || *last == QLatin1String("anthropic")
                                       ? QStringList{QStringLiteral("anthropic"), QStringLiteral("openai")}
                                       : QStringList{*last, QStringLiteral("anthropic")};
    for (const QString& provider : candidates) {
        // The key itself stays with the client, which reads it when it sends.
        if (APIKeyStore::exists(provider)) {
            // An entry that exists but is empty counts as no key, and the next provider is tried.
            const std::optional<QString> key = APIKeyStore::get(provider);
            if (key && !key->isEmpty())
                return provider;
        }
    }
    return std::nullopt;
}

void QuestionDetector::Core::runCloudL2Deferred(const QString& window, const QuestionSnapshot& l1,
                                                const QString& provider)
{
    // The number is captured by both the timer and the task, which later compare it with the
    // current epoch to learn whether they still matter.
    const quint64 check = ++epoch;
    scheduleDeferredPublishWatchdog(l1, check);
    // From here until endCheck, scans that find the same question again leave it alone.
    heldBackWords = QuestionStore::tokenize(l1.questionText);
    std::weak_ptr<Core> weak = weak_from_this();
    tasks.start([weak, window, l1, provider, check] {
        const Outcome outcome = cloudCheck(weak, window, provider, true);
        if (const std::shared_ptr<Core> core = weak.lock()) {
            Core* raw = core.get();
            core->queue.async([raw, check, l1, provider, outcome] {
                // The verdict and the release of the slot share one block, so no scan can run
                // between them and offer the question again.
                raw->applyHeldBack(check, l1, provider, outcome);
                raw->endCheck(check, true);
            });
        }
    });
}

void QuestionDetector::Core::scheduleDeferredPublishWatchdog(const QuestionSnapshot& l1, quint64 check)
{
    deferredWatchdogFired = false;
    // A stop or a new meeting can leave an earlier timer pending.
    deferredWatchdogTimer.cancel();
    deferredWatchdogTimer = queue.asyncAfter(
        std::chrono::milliseconds(qint64(deferredPublishWatchdogSeconds * 1000)), [this, l1, check] {
            // Nothing is published once the check has ended or been overtaken.
            if (!l2InFlight || deferredWatchdogFired || check != epoch)
                return;
            deferredWatchdogFired = true;
            // Limits how long a slow model can keep a question hidden. The check carries on, and
            // its verdict then replaces or dismisses what is shown here.
            questions.publish(l1);
            logger.notice(
                QStringLiteral("L2 cloud deferred \u2014 watchdog fired at %1s, publishing L1 fallback")
                    .arg(deferredPublishWatchdogSeconds, 0, 'f', 6));
        });
}

void QuestionDetector::Core::maybeFireL2(const QString& window, const QuestionSnapshot& published)
{
    // The published question simply stays as it is when another check holds the slot.
    if (l2InFlight)
        return;
    const std::optional<QString> provider = pickCloudProvider();
    const QDateTime now = clock.now();
    // Cloud and local checks have separate cooldowns but share one timestamp, so a check of either
    // kind delays the next. An elapsed time equal to the cooldown is enough, as in scan.
    const double cooldown = provider ? l2CloudCooldownSeconds : l2CooldownSeconds;
    if (lastL2At && lastL2At->msecsTo(now) < qint64(cooldown * 1000))
        return;
    // Without a cloud provider the check runs only if local AI is switched on in the settings.
    if (!provider &&
        !platform::UserDefaults::standard().boolForKey(QStringLiteral("kestrelonLocalAIEnabled")))
        return;
    l2InFlight = true;
    lastL2At = now;
    const quint64 check = ++epoch;
    std::weak_ptr<Core> weak = weak_from_this();
    // An empty engine name stands for the local model, both when the task picks its check and in
    // applyPlain.
    const QString engine = provider ? *provider : QString();
    tasks.start([weak, window, published, engine, check] {
        const Outcome outcome =
            engine.isEmpty() ? localCheck(weak, window) : cloudCheck(weak, window, engine, false);
        if (const std::shared_ptr<Core> core = weak.lock()) {
            Core* raw = core.get();
            core->queue.async([raw, check, published, engine, outcome] {
                raw->applyPlain(check, published, engine, outcome);
                raw->endCheck(check, false);
            });
        }
    });
}

// Blocks on a background task until the stream ends. Failures are returned as a failed outcome and
// logged at debug level; the heldBack flag changes only the wording of those logs.
QuestionDetector::Core::Outcome QuestionDetector::Core::cloudCheck(const std::weak_ptr<Core>& weak,
                                                                   const QString& window,
                                                                   const QString& provider, bool heldBack)
{
    Outcome outcome;
    std::shared_ptr<AIClient> client;
    QString systemPrompt;
    {
        // The Core is locked just long enough to collect the client and the prompt. Releasing it
        // before the request means the detector can be destroyed while the model is still
        // answering.
        const std::shared_ptr<Core> core = weak.lock();
        if (!core)
            return outcome;
        client = AIClientFactory::client(provider);
        if (!client) {
            logger.debug(
                heldBack
                    ? QStringLiteral("L2 cloud deferred skip \u2014 unknown provider %1; falling back to L1")
                          .arg(provider)
                    : QStringLiteral("L2 cloud skip \u2014 unknown provider %1").arg(provider));
            return outcome;
        }
        PromptTemplateService& service = core->templates ? *core->templates : PromptTemplateService::shared();
        systemPrompt = PromptAssembler::assemble(
            FeatureMetric::questionPill,
            service.templateFor(PromptTemplateService::CloudFeature::questionL2).systemPrompt);
    }
    const AIMessage message{QStringLiteral("user"),
                            QStringLiteral("Recent transcript:\n\n") + window + QStringLiteral("\n\nJSON:"),
                            std::nullopt, std::nullopt};
    AIStream stream = client->stream({message}, cloudModel(provider), systemPrompt);
    QString reply;
    while (const std::optional<QString> delta = stream.next())
        reply += *delta;
    // The loop also ends when the stream breaks, so the error has to be checked before parsing;
    // otherwise a partial reply could be judged as a full one.
    if (const std::optional<AIStreamError> error = stream.error()) {
        logger.debug(
            heldBack ? QStringLiteral("L2 cloud deferred stream failed: %1 \u2014 falling back to L1")
                           .arg(error->description())
                     : QStringLiteral("L2 cloud skip \u2014 stream failed: %1").arg(error->description()));
        return outcome;
    }
    const std::optional<ParsedL2Question> parsed = parseL2Response(reply);
    if (!parsed) {
        logger.debug(heldBack ? QStringLiteral("L2 cloud deferred parse failed \u2014 falling back to L1")
                              : QStringLiteral("L2 cloud skip \u2014 couldn't parse JSON"));
        return outcome;
    }
    outcome.gradePass = gradePasses(*parsed);
    outcome.hasQuestion = parsed->hasQuestion;
    // The Core may have gone during the request. The outcome is then still marked failed, and the
    // caller drops it because its own lock fails too.
    const std::shared_ptr<Core> core = weak.lock();
    if (!core)
        return outcome;
    if (!outcome.gradePass)
        core->counters.increment(FeatureCounter::questionRejectedBySelfGrade, 1);
    // Confirming takes a passing grade, a positive answer and some text. A reply with has_question
    // true but an empty question_text is therefore a rejection, not a failure.
    if (outcome.gradePass && parsed->hasQuestion && parsed->questionText &&
        !parsed->questionText->isEmpty()) {
        outcome.kind = Outcome::Kind::confirmed;
        outcome.verified =
            QuestionSnapshot{*parsed->questionText, core->clock.now(), QuestionSnapshot::Source::llm,
                             std::clamp(parsed->confidence, 0.0, 1.0), window};
    } else {
        outcome.kind = Outcome::Kind::rejected;
    }
    return outcome;
}

QuestionDetector::Core::Outcome QuestionDetector::Core::localCheck(const std::weak_ptr<Core>& weak,
                                                                   const QString& window)
{
    Outcome outcome;
    // The plain pointer is used after the Core is released, so the supervisor has to outlive the
    // check.
    MLSupervisor* llama = nullptr;
    {
        const std::shared_ptr<Core> core = weak.lock();
        if (!core)
            return outcome;
        llama = &core->llama();
    }
    const QString model = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
    std::optional<QString> path;
    try {
        // Starts the supervisor if needed and asks for the model's path first, so that generation
        // is not requested for a model that cannot be used.
        llama->ensureRunning();
        path = llama
                   ->sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"),
                                                        MLModelStatusRequest{model}, 15)
                   .usablePath();
    } catch (const MLSupervisorError& error) {
        logger.debug(
            QStringLiteral("L2 local skip \u2014 model_status failed: %1").arg(error.errorDescription()));
        return outcome;
    }
    if (!path) {
        logger.debug(QStringLiteral("L2 local skip \u2014 model not available"));
        return outcome;
    }
    MLGenerateRequest request;
    request.model_path = *path;
    request.prompt = localPrompt + window + QStringLiteral("\n\nJSON:");
    // Enough for the one-line object the prompt asks for, while cutting short a model that
    // rambles.
    request.max_tokens = 160;
    request.temperature = 0.2f;
    request.min_p = 0.05f;
    request.seed = 0;
    request.n_ctx = LocalAIContextStore::shared().current();
    // The expected object is flat, so generation can end at the first closing brace. A nested
    // object added to the prompt's schema would be cut off there.
    request.stop = QStringList{QStringLiteral("\n\n"), QStringLiteral("}"), QStringLiteral("<|im_end|>")};
    MLGenerateResponse reply;
    try {
        // Repeated because the supervisor may have stopped since the status request.
        llama->ensureRunning();
        reply = llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 60);
    } catch (const MLSupervisorError& error) {
        logger.debug(
            QStringLiteral("L2 local skip \u2014 generate failed: %1").arg(error.errorDescription()));
        return outcome;
    }
    const std::optional<ParsedL2Question> parsed = parseL2Response(reply.text);
    if (!parsed) {
        logger.debug(QStringLiteral("L2 local skip \u2014 couldn't parse JSON"));
        return outcome;
    }
    outcome.hasQuestion = parsed->hasQuestion;
    outcome.elapsedMs = reply.elapsed_ms;
    const std::shared_ptr<Core> core = weak.lock();
    if (!core)
        return outcome;
    // The same test as in the cloud check but without a grade: the model's answer and a non-empty
    // text decide.
    if (parsed->hasQuestion && parsed->questionText && !parsed->questionText->isEmpty()) {
        outcome.kind = Outcome::Kind::confirmed;
        outcome.verified =
            QuestionSnapshot{*parsed->questionText, core->clock.now(), QuestionSnapshot::Source::llm,
                             std::clamp(parsed->confidence, 0.0, 1.0), window};
    } else {
        outcome.kind = Outcome::Kind::rejected;
    }
    return outcome;
}

void QuestionDetector::Core::applyHeldBack(quint64 check, const QuestionSnapshot& l1, const QString& provider,
                                           const Outcome& outcome)
{
    // Guards against touching a question that belongs to a later check or another meeting.
    if (check != epoch) {
        logger.notice(QStringLiteral("L2 cloud deferred \u2014 verdict dropped: the detector moved on"));
        return;
    }
    switch (outcome.kind) {
    case Outcome::Kind::failed:
        // With no verdict the word rules' candidate is shown after all. Returning here skips
        // rememberChecked, so a later scan may have the same question checked again.
        questions.publish(l1);
        deferredWatchdogFired = true;
        return;
    case Outcome::Kind::confirmed:
        // Before the watchdog fires nothing is on show, so the verified question is published
        // outright. Afterwards the candidate is already out and is replaced only if it is still
        // the current one.
        if (!deferredWatchdogFired)
            questions.publish(outcome.verified);
        else
            questions.upgradeIfCurrent(l1, outcome.verified);
        counters.increment(FeatureCounter::questionDetectorL2, 1);
        counters.increment(FeatureCounter::questionDetectorL2Cloud, 1);
        logger.notice(QStringLiteral("L2 cloud deferred \u2014 accepted (provider=%1 conf=%2)")
                          .arg(provider)
                          .arg(outcome.verified.confidence, 0, 'f', 2));
        break;
    case Outcome::Kind::rejected:
        // If the watchdog has not fired there is nothing to take back, and the rejected question
        // just never appears.
        if (!deferredWatchdogFired) {
            logger.notice(
                QStringLiteral("L2 cloud deferred \u2014 rejected, pill never shown (gradePass=%1 hasQ=%2)")
                    .arg(outcome.gradePass ? "true" : "false", outcome.hasQuestion ? "true" : "false"));
        } else {
            questions.dismissIfCurrent(l1);
            logger.notice(QStringLiteral(
                "L2 cloud deferred \u2014 rejected after watchdog fired, retroactively dismissed"));
        }
        break;
    }
    // The transcript's wording is remembered, not the model's cleaned version, because later scans
    // produce the transcript's wording.
    rememberChecked(l1.questionText);
}

void QuestionDetector::Core::applyPlain(quint64 check, const QuestionSnapshot& published,
                                        const QString& engine, const Outcome& outcome)
{
    if (check != epoch) {
        logger.notice(QStringLiteral("L2 verdict dropped: the detector moved on"));
        return;
    }
    const bool local = engine.isEmpty();
    switch (outcome.kind) {
    case Outcome::Kind::failed:
        // The question is already on show and stays there. It is not remembered, so the missing
        // verdict does not count as one.
        return;
    case Outcome::Kind::confirmed:
        // Replaces the shown question only while it is still the current one, so a newer question
        // is not overwritten by a late verdict.
        questions.upgradeIfCurrent(published, outcome.verified);
        counters.increment(FeatureCounter::questionDetectorL2, 1);
        if (local) {
            logger.notice(QStringLiteral("L2 local upgraded \u2014 conf=%1 elapsed=%2ms")
                              .arg(outcome.verified.confidence, 0, 'f', 2)
                              .arg(outcome.elapsedMs));
        } else {
            counters.increment(FeatureCounter::questionDetectorL2Cloud, 1);
            logger.notice(QStringLiteral("L2 cloud upgraded \u2014 provider=%1 conf=%2")
                              .arg(engine)
                              .arg(outcome.verified.confidence, 0, 'f', 2));
        }
        break;
    case Outcome::Kind::rejected:
        questions.dismissIfCurrent(published);
        if (local)
            logger.notice(QStringLiteral("L2 local rejected heuristic hit \u2014 pill dismissed"));
        else
            logger.notice(
                QStringLiteral("L2 cloud rejected heuristic hit \u2014 pill dismissed (gradePass=%1 hasQ=%2)")
                    .arg(outcome.gradePass ? "true" : "false", outcome.hasQuestion ? "true" : "false"));
        break;
    }
    // Reached for confirmed and rejected alike, which keeps a dismissed question from coming back
    // at the next scan.
    rememberChecked(published.questionText);
}

void QuestionDetector::Core::endCheck(quint64 check, bool heldBack)
{
    // An overtaken check must not free a slot that is no longer its own. If check 5 is followed by
    // a new meeting (6) and another check (7), the end of 5 leaves the slot with 7.
    if (check != epoch)
        return;
    l2InFlight = false;
    // Only a held-back check sets up the timer and the held-back words, so only it clears them.
    if (heldBack) {
        deferredWatchdogTimer.cancel();
        deferredWatchdogTimer = {};
        heldBackWords.reset();
    }
}

// ---- Public face ---------------------------------------------------------------------------------

QuestionDetector::QuestionDetector() : QuestionDetector(Options{}) {}

// The Core lives in a shared pointer because its observer and tasks take weak references to it.
QuestionDetector::QuestionDetector(Options options) : m_core(std::make_shared<Core>(options)) {}

QuestionDetector::~QuestionDetector()
{
    // No more scans: the observer goes with the queue's last block.
    Core* raw = m_core.get();
    // Waiting here lets the blocks queued earlier finish first. Model checks are not waited for;
    // they hold only weak references and end without effect.
    m_core->queue.sync([raw] { raw->transcriptObserver.reset(); });
}

// Returns before the detector has started. Calls to start, stop and markMeetingStart take effect
// in the order they are made, because they share the serial queue.
void QuestionDetector::start()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->startBody(); });
}

void QuestionDetector::stop()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->stopBody(); });
}

// Has no effect on a stopped detector, so start has to come first.
void QuestionDetector::markMeetingStart()
{
    Core* raw = m_core.get();
    m_core->queue.async([raw] { raw->newMeetingBody(); });
}

// Covers only the blocks queued so far, not a model check that one of them starts.
void QuestionDetector::waitForQueue() const
{
    m_core->queue.sync([] {});
}

void QuestionDetector::waitUntilIdle() const
{
    do {
        // Queued scans run first, as they may start checks; then the checks are awaited; the
        // second sync runs the verdict blocks those checks posted. The loop repeats if another
        // check has begun in the meantime.
        m_core->queue.sync([] {});
        m_core->tasks.waitUntilIdle();
        m_core->queue.sync([] {});
    } while (m_core->tasks.running() > 0);
}
