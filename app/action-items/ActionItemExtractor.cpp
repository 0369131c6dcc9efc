/*
 * Periodically takes recent transcript text, has a cloud or local model list the action items in
 * it, and merges them into the stored list. Each tick runs on m_queue, picks the engine and starts
 * detached work, which talks to the model, parses the reply and hands the items back to the queue
 * for applyExtractedItems. The running flag, the in-flight flag, the timer and the recent
 * signatures belong to that queue, while m_streamMutex guards the current stream and the shutdown
 * flag. start must come before ticks do anything, and shutdown also cancels a cloud reply under
 * way.
 */
#include "ActionItemExtractor.h"

#include "AIClient.h"
#include "APIKeyStore.h"
#include "ActionItemStore.h"
#include "BriefingPreference.h"
#include "FeatureCounterStore.h"
#include "FeedbackStore.h"
#include "LocalAIModelPreference.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "ModelReply.h"
#include "PromptAssembler.h"
#include "TranscriptStore.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <cmath>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("action-item-extractor"));

// Digits are not word characters, so "3 files" holds one word. Both the straight and the curly
// apostrophe keep "don't" in one piece.
bool isWordCharacter(char32_t c)
{
    return QChar::isLetter(c) || c == U'\'' || c == U'\u2019';
}

// Maximal runs of letters and apostrophes.
QStringList wordRuns(const QString& text)
{
    QStringList runs;
    QString current;
    // Walks code points rather than UTF-16 units, so a letter outside the basic plane is tested
    // whole. "Don't e-mail" gives "Don't", "e" and "mail".
    for (const char32_t c : text.toUcs4()) {
        if (isWordCharacter(c)) {
            current += QString::fromUcs4(&c, 1);
        } else if (!current.isEmpty()) {
            runs << current;
            current.clear();
        }
    }
    // Text that ends in a letter has no separator after it to close the last run.
    if (!current.isEmpty())
        runs << current;
    return runs;
}

// Accepts JSON numbers only: a confidence sent as the string "0.9" counts as missing.
std::optional<double> number(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

QString trimmed(const QString& text)
{
    return text.trimmed();
}

QString engineName(ActionItemExtractor::Engine engine)
{
    return engine == ActionItemExtractor::Engine::cloud ? QStringLiteral("cloud") : QStringLiteral("local");
}
} // namespace

std::shared_ptr<ActionItemExtractor> ActionItemExtractor::create()
{
    return create(Dependencies{});
}

std::shared_ptr<ActionItemExtractor> ActionItemExtractor::create(Dependencies dependencies)
{
    return std::shared_ptr<ActionItemExtractor>(new ActionItemExtractor(std::move(dependencies)));
}

// The clock comes from m_deps and the queue takes the clock, so the members have to be declared in
// that order. Dependencies the caller leaves out are filled with the shared services below, after
// which the other methods use them without checking.
ActionItemExtractor::ActionItemExtractor(Dependencies dependencies)
    : m_deps(std::move(dependencies)), m_clock(m_deps.clock ? *m_deps.clock : platform::Clock::system()),
      m_queue(QStringLiteral("com.kestrelon.app.ActionItemExtractor"), m_clock)
{
    if (!m_deps.store)
        m_deps.store = &ActionItemStore::shared();
    if (!m_deps.transcript)
        m_deps.transcript = &TranscriptStore::shared();
    if (!m_deps.llama)
        m_deps.llama = &MLSupervisor::llama();
    if (!m_deps.apiKey) {
        m_deps.apiKey = [](const QString& provider) -> std::optional<QString> {
            if (!APIKeyStore::exists(provider))
                return std::nullopt;
            return APIKeyStore::get(provider);
        };
    }
    if (!m_deps.client)
        m_deps.client = [](const QString& provider) { return AIClientFactory::client(provider); };
    if (!m_deps.cloudTemplate) {
        m_deps.cloudTemplate = [] {
            return PromptTemplateService::shared().templateFor(
                PromptTemplateService::CloudFeature::actionItemsCloud);
        };
    }
}

ActionItemExtractor::~ActionItemExtractor()
{
    // The timer is set and cancelled on the queue in start and stop as well, so this needs no
    // lock. Waiting here means no new tick is scheduled while the queue is being stopped.
    m_queue.sync([this] { m_tickTimer.cancel(); });
    m_queue.stop();
}

void ActionItemExtractor::shutdown()
{
    {
        // The flag and the cancel share one lock with the registration in runCloudExtraction. A
        // stream registered earlier is cancelled here, and one that comes later finds the flag set
        // and is not read, so none slips between the two.
        std::lock_guard lock(m_streamMutex);
        m_shuttingDown = true;
        if (m_currentStream)
            m_currentStream->cancel();
    }
    stop();
}

void ActionItemExtractor::start()
{
    m_queue.async([this] {
        // A second start would otherwise replace the running timer and its interval.
        if (m_running)
            return;
        m_running = true;
        // The pace is chosen once, whereas tick picks the provider anew each time. A key added
        // later switches the engine at the next tick, but the interval stays until stop and start.
        const bool cloud = pickCloudProvider().has_value();
        const double seconds = cloud ? tickIntervalCloudSeconds : tickIntervalLocalSeconds;
        m_interval = std::chrono::milliseconds(qint64(seconds * 1000));
        m_tickTimer = m_queue.repeating(*m_interval, [this] { tick(); });
        logger.notice(QStringLiteral("ActionItemExtractor started (window=%1s, tick=%2s, engine=%3)")
                          .arg(windowSeconds)
                          .arg(seconds)
                          .arg(cloud ? QStringLiteral("cloud") : QStringLiteral("local")));
    });
}

void ActionItemExtractor::stop()
{
    m_queue.async([this] {
        if (!m_running)
            return;
        m_running = false;
        m_tickTimer.cancel();
        m_tickTimer = {};
        // tickInterval is empty while stopped. Forgetting the signatures lets a later run offer
        // the same texts again, though the match against the stored list still applies.
        m_interval.reset();
        m_l2InFlight = false;
        m_recentlyAddedSignatures.clear();
        logger.notice(QStringLiteral("ActionItemExtractor stopped"));
    });
}

void ActionItemExtractor::markMeetingStart()
{
    m_queue.async([this] {
        // When stopped there is nothing to clear, since stop has already emptied the signatures.
        if (!m_running)
            return;
        m_recentlyAddedSignatures.clear();
        logger.notice(QStringLiteral("ActionItemExtractor reset dedup for new meeting"));
    });
}

std::optional<ActionItemExtractor::Provider> ActionItemExtractor::pickCloudProvider() const
{
    const QString preferred = BriefingPreference::lastKnownProvider().value_or(QStringLiteral("anthropic"));
    const QString other =
        preferred == QLatin1String("anthropic") ? QStringLiteral("openai") : QStringLiteral("anthropic");
    // The last used provider comes first and the other one is the fallback: with "openai"
    // preferred and only an "anthropic" key present, the result is "anthropic". An empty key
    // counts as none.
    for (const QString& provider : {preferred, other}) {
        const std::optional<QString> key = m_deps.apiKey(provider);
        if (key && !key->isEmpty())
            return Provider{provider}; // the key itself stays with the keychain and the client
    }
    return std::nullopt;
}

// Must run on m_queue, because it reads and sets the flags without a lock. One extraction runs at
// a time; a tick that finds one in flight is skipped, not saved up.
void ActionItemExtractor::tick()
{
    if (!m_running || m_l2InFlight)
        return;
    const std::optional<Provider> provider = pickCloudProvider();
    if (!MeetingPreference::transcriptionEnabled())
        return;
    int minimum = minWordsForExtractionCloud;
    // Without a cloud key the local model takes over, but only if local AI is enabled, and with
    // its own minimum of words.
    if (!provider) {
        if (!MeetingPreference::localAIEnabled())
            return;
        minimum = minWordsForExtractionLocal;
    }
    const QString window = m_deps.transcript->text(windowSeconds, false).trimmed();
    if (wordCount(window) < minimum)
        return;
    // Set before the work is launched, so the next tick sees it even if the work has not begun.
    // finishTask clears it.
    m_l2InFlight = true;
    // The waiting work does not keep the extractor alive, but once it has locked the pointer the
    // object lasts until the run ends. This relies on create, which puts the object in a
    // shared_ptr.
    std::weak_ptr<ActionItemExtractor> weak = weak_from_this();
    const std::optional<QString> providerName =
        provider ? std::optional<QString>(provider->name) : std::nullopt;
    // Tracked work: the orderly quit waits for it briefly instead of the global pool's full wait.
    platform::runDetached([weak, window, providerName] {
        const std::shared_ptr<ActionItemExtractor> self = weak.lock();
        if (!self)
            return;
        if (providerName)
            self->runCloudExtraction(window, *providerName);
        else
            self->runLocalExtraction(window);
    });
}

void ActionItemExtractor::finishTask()
{
    // Called from worker threads through the scope guards, so the change is sent to the queue that
    // owns the flag.
    m_queue.async([this] { m_l2InFlight = false; });
}

QStringList ActionItemExtractor::alreadyCaptured(const std::optional<ActionItemMeetingContext>& context) const
{
    QStringList texts;
    for (const ActionItem& item : m_deps.store->load()) {
        if (item.source != ActionItemSource::autoDetected)
            continue;
        // With meeting "m1" under way, items of "m1" and items without a meeting are listed and
        // those of "m2" are not. Without a current meeting, all automatic items are.
        if (!context || !item.meetingID || *item.meetingID == context->id)
            texts << item.text;
    }
    return texts;
}

void ActionItemExtractor::runCloudExtraction(const QString& window, const QString& provider)
{
    // Frees the in-flight flag on every way out, early returns included; a flag left set would
    // block later ticks. On success it runs after the items have been queued for applying.
    const auto wayOut = qScopeGuard([this] { finishTask(); });
    const std::shared_ptr<AIClient> client = m_deps.client(provider);
    if (!client) {
        logger.debug(QStringLiteral("cloud skip \u2014 unknown provider %1").arg(provider));
        return;
    }
    const QString model = provider == QLatin1String("openai") ? QStringLiteral("gpt-5-mini")
                                                              : QStringLiteral("claude-sonnet-4-6");
    const PromptTemplateService::Template tmpl = m_deps.cloudTemplate();
    const QString systemPrompt = PromptAssembler::assemble(FeatureMetric::actionItemsAuto, tmpl.systemPrompt);
    const std::optional<ActionItemMeetingContext> context = ActionItemsEnvironment::currentMeetingContext();
    const QStringList captured = alreadyCaptured(context);
    const QString message = ActionItemPromptComposer::cloudUserMessage(window, captured);

    AIStream stream = client->stream({AIMessage{QStringLiteral("user"), message, std::nullopt, std::nullopt}},
                                     model, systemPrompt);
    {
        std::lock_guard lock(m_streamMutex);
        if (m_shuttingDown)
            return;
        // This points to a local variable, so it must be set back to null below before the
        // function returns; shutdown would otherwise cancel a stream that is gone.
        m_currentStream = &stream;
    }
    QString reply;
    while (const std::optional<QString> delta = stream.next())
        reply += *delta;
    {
        std::lock_guard lock(m_streamMutex);
        m_currentStream = nullptr;
        if (m_shuttingDown)
            return;
    }
    // The error is known only after the last delta. Text received before a failure is dropped,
    // because a partial reply may lack items.
    if (const std::optional<AIStreamError> error = stream.error()) {
        logger.debug(QStringLiteral("cloud skip \u2014 stream failed: %1").arg(error->description()));
        return;
    }
    const std::optional<ParsedActionItems> parsed = parseResponse(reply);
    if (!parsed) {
        logger.debug(QStringLiteral("cloud skip \u2014 couldn't parse JSON"));
        return;
    }
    int rejected = 0;
    // Self-grades are judged on the cloud path alone; runLocalExtraction passes its items on
    // unfiltered. The confidence floor is applied to both later.
    const std::vector<ParsedActionItem> kept = judge(parsed->items, &rejected);
    if (rejected > 0)
        FeatureCounterStore::shared().increment(FeatureCounter::actionItemsRejectedBySelfGrade, rejected);
    // The items and the template version are copied into the task, which may run after this
    // function has returned. The version ends up on the stored items.
    m_queue.async(
        [this, kept, version = tmpl.version] { applyExtractedItems(kept, Engine::cloud, version); });
    // Counts and sizes only: the reply and the transcript are meeting content and stay out of the
    // log, which bug reports carry away.
    logger.notice(
        QStringLiteral("cloud extraction tick \u2014 provider=%1 raw_items=%2 post_judge=%3 version=%4 "
                       "window_chars=%5 already_captured=%6 meeting_id=%7 reply_chars=%8")
            .arg(provider)
            .arg(parsed->items.size())
            .arg(kept.size())
            .arg(tmpl.version)
            .arg(window.size())
            .arg(captured.size())
            .arg(context ? context->id : QStringLiteral("<nil>"))
            .arg(reply.size()));
}

void ActionItemExtractor::runLocalExtraction(const QString& window)
{
    const auto wayOut = qScopeGuard([this] { finishTask(); });
    const QString modelID = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
    MLSupervisor& llama = *m_deps.llama;
    MLModelStatusResponse status;
    try {
        llama.ensureRunning();
        status = llama.sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"),
                                                          MLModelStatusRequest{modelID}, 15);
    } catch (const MLSupervisorError& error) {
        logger.debug(
            QStringLiteral("local skip \u2014 model_status failed: %1").arg(error.errorDescription()));
        return;
    }
    // The path is tested before it is read, and an available model without a path is treated as
    // missing.
    if (!status.available || !status.primary_path || status.primary_path->isEmpty()) {
        logger.debug(QStringLiteral("local skip \u2014 model not available"));
        return;
    }
    const std::optional<ActionItemMeetingContext> context = ActionItemsEnvironment::currentMeetingContext();
    const QString prompt = ActionItemPromptComposer::composeLocalPrompt(window, alreadyCaptured(context));
    MLGenerateResponse reply;
    try {
        llama.ensureRunning();
        MLGenerateRequest request;
        request.model_path = *status.primary_path;
        request.prompt = prompt;
        request.max_tokens = 320;
        request.temperature = 0.2f;
        request.min_p = 0.05f;
        request.seed = 0;
        request.n_ctx = LocalAIContextStore::shared().current();
        // Generation ends at the first blank line, so the prompt has to lead to JSON without one,
        // or the reply arrives cut short.
        request.stop = {QStringLiteral("\n\n"), QStringLiteral("<|im_end|>")};
        reply = llama.sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 90);
    } catch (const MLSupervisorError& error) {
        logger.debug(QStringLiteral("local skip \u2014 generate failed: %1").arg(error.errorDescription()));
        return;
    }
    {
        // There is no stream to cancel here, so a shutdown during generation takes effect only
        // now, by dropping the reply.
        std::lock_guard lock(m_streamMutex);
        if (m_shuttingDown)
            return;
    }
    const std::optional<ParsedActionItems> parsed = parseResponse(reply.text);
    if (!parsed) {
        logger.debug(QStringLiteral("local skip \u2014 couldn't parse JSON from response"));
        return;
    }
    // No version is passed along, as applyExtractedItems uses localVersion for this engine.
    m_queue.async([this, items = parsed->items] { applyExtractedItems(items, Engine::local, std::nullopt); });
    logger.notice(QStringLiteral("local extraction tick \u2014 raw_items=%1 elapsed=%2ms")
                      .arg(parsed->items.size())
                      .arg(reply.elapsed_ms));
}

void ActionItemExtractor::rememberSignature(const QString& signature)
{
    m_recentlyAddedSignatures << signature;
    // The oldest signature goes first: with a limit of 3, adding d to a, b, c leaves b, c, d.
    while (m_recentlyAddedSignatures.size() > maxSignatures)
        m_recentlyAddedSignatures.removeFirst();
}

// Must run on m_queue, which owns the recent signatures. Candidates below the engine's confidence
// floor are dropped first; one exactly at the floor stays.
void ActionItemExtractor::applyExtractedItems(const std::vector<ParsedActionItem>& items, Engine engine,
                                              const std::optional<QString>& runtimeVersion)
{
    const double floor = engine == Engine::cloud ? confidenceFloorCloud : confidenceFloorLocal;
    std::vector<ParsedActionItem> candidates;
    for (const ParsedActionItem& item : items)
        if (item.confidence >= floor)
            candidates.push_back(item);
    if (candidates.empty())
        return;
    // Read before the store's lock is taken: the main thread may be waiting for that lock.
    const std::optional<ActionItemMeetingContext> context = ActionItemsEnvironment::currentMeetingContext();
    const QString version =
        engine == Engine::cloud ? runtimeVersion.value_or(cloudVersionFallback) : localVersion;

    int added = 0;
    int replaced = 0;
    QStringList addedTexts;
    // The whole load, de-duplication and save run under the store's lock, so an edit made on the
    // main thread meanwhile is neither lost nor overwritten.
    m_deps.store->mutate([&](std::vector<ActionItem>& list) {
        for (const ParsedActionItem& candidate : candidates) {
            const QString text = trimmed(candidate.text);
            if (text.isEmpty())
                continue;
            const QString signature = text.toLower();
            // Stops a text that was added a moment ago from coming back after the user deleted it,
            // when the store can no longer match it.
            if (m_recentlyAddedSignatures.contains(signature))
                continue;
            auto match = std::find_if(list.begin(), list.end(), [&](const ActionItem& item) {
                return itemsMatchLoosely(item.text, text);
            });
            if (match != list.end()) {
                const QString existing = match->text.toLower().trimmed();
                // Only a longer text that contains the old one may replace it, and only on an
                // automatic item, so the user's own wording is kept. "Send the report" becomes
                // "Send the report by noon" and keeps its id and done state. In other cases the
                // stored text stays and the candidate is dropped.
                if (text.size() > match->text.size() && signature.contains(existing) &&
                    match->source == ActionItemSource::autoDetected) {
                    match->text = text;
                    // An item that already belongs to a meeting keeps it, even when a later
                    // meeting rewords the item.
                    if (context && !match->meetingID)
                        match->meetingID = context->id;
                    if (context && !match->meetingTitle)
                        match->meetingTitle = context->title;
                    match->promptVersion = version;
                    rememberSignature(signature);
                    ++replaced;
                    FeatureCounterStore::shared().increment(FeatureCounter::actionItemsDedupeReplaced, 1);
                }
                continue;
            }
            ActionItem item;
            item.id = QUuid::createUuid();
            item.text = text;
            item.source = ActionItemSource::autoDetected;
            if (context) {
                item.meetingID = context->id;
                item.meetingTitle = context->title;
            }
            item.promptVersion = version;
            // Later candidates of the same reply are compared with this one too, so two wordings
            // of one task do not both get in.
            list.push_back(item);
            rememberSignature(signature);
            ++added;
            addedTexts << text;
        }
        return added > 0 || replaced > 0;
    });
    // Runs after mutate has returned, outside the store's lock. Replacements are not reported as
    // new items, and the text goes to the feedback store only as a hash, and only when learning is
    // enabled.
    for (const QString& text : addedTexts) {
        FeatureCounterStore::shared().increment(FeatureCounter::actionItemsAutoExtracted, 1);
        FeedbackStore::record(FeatureMetric::actionItemsAuto, version, FeedbackEventType::fired,
                              FeedbackStore::learningEnabled()
                                  ? std::optional<QString>(FeedbackStore::hashContext(text))
                                  : std::nullopt);
    }
    if (added == 0 && replaced == 0)
        return;
    logger.notice(
        QStringLiteral("%1: added %2, replaced %3").arg(engineName(engine)).arg(added).arg(replaced));
    // Counts batches that changed the list, not items: three items from one reply add 1 here and 3
    // to actionItemsAutoExtracted.
    FeatureCounterStore::shared().increment(engine == Engine::cloud
                                                ? FeatureCounter::actionItemsAutoExtractedViaCloud
                                                : FeatureCounter::actionItemsAutoExtractedViaLocal,
                                            1);
}

// All or nothing: one malformed item makes the whole reply unusable. An empty "items" array is a
// valid result without items, distinct from none.
std::optional<ParsedActionItems> ActionItemExtractor::parseResponse(const QString& text)
{
    const std::optional<QJsonObject> reply = modelReplyObject(text);
    if (!reply)
        return std::nullopt;
    const QJsonValue items = reply->value(QStringLiteral("items"));
    if (!items.isArray())
        return std::nullopt;
    ParsedActionItems result;
    for (const QJsonValue& value : items.toArray()) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject o = value.toObject();
        const QJsonValue itemText = o.value(QStringLiteral("text"));
        const std::optional<double> confidence = number(o, "confidence");
        if (!itemText.isString() || !confidence)
            return std::nullopt;
        ParsedActionItem item{itemText.toString(), *confidence, std::nullopt};
        const QJsonValue grade = o.value(QStringLiteral("self_grade"));
        if (grade.isObject()) {
            const QJsonObject g = grade.toObject();
            const auto directed = number(g, "is_directed_commitment");
            const auto specific = number(g, "is_specific");
            const auto supported = number(g, "supported_by_transcript");
            const QJsonValue passed = g.value(QStringLiteral("passed"));
            // A grade may be absent or null, but one that is present must be complete.
            if (!directed || !specific || !supported || !passed.isBool())
                return std::nullopt;
            item.self_grade = ParsedSelfGrade{*directed, *specific, *supported, passed.toBool()};
        } else if (!grade.isUndefined() && !grade.isNull()) {
            return std::nullopt;
        }
        result.items.push_back(std::move(item));
    }
    return result;
}

std::vector<ParsedActionItem> ActionItemExtractor::judge(const std::vector<ParsedActionItem>& items,
                                                         int* rejected)
{
    std::vector<ParsedActionItem> kept;
    int dropped = 0;
    for (const ParsedActionItem& item : items) {
        // An item without a grade is kept, since the grade is optional in the reply.
        if (!item.self_grade) {
            kept.push_back(item);
            continue;
        }
        const ParsedSelfGrade& g = *item.self_grade;
        // Grades of 5, 4 and 3 give a mean of 4, which must reach the minimum. A high mean does
        // not help when the model itself set passed to false.
        const double mean = (g.is_directed_commitment + g.is_specific + g.supported_by_transcript) / 3.0;
        if (g.passed && std::isfinite(mean) && mean >= selfGradeMinimumMean)
            kept.push_back(item);
        else
            ++dropped;
    }
    if (rejected)
        *rejected = dropped;
    return kept;
}

bool ActionItemExtractor::itemsMatchLoosely(const QString& existing, const QString& candidate)
{
    const QString a = existing.toLower().trimmed();
    const QString b = candidate.toLower().trimmed();
    if (a.isEmpty() || b.isEmpty())
        return false;
    if (a == b || a.contains(b) || b.contains(a))
        return true;
    // "send budget report friday" and "send budget report monday" share 3 of 5 distinct words,
    // 0.6, and so count as the same item. Lower-casing above matters, because tokenize compares
    // words exactly.
    return jaccard(tokenize(a), tokenize(b)) >= 0.55;
}

QSet<QString> ActionItemExtractor::tokenize(const QString& text)
{
    QSet<QString> tokens;
    // Words of one or two letters, such as "to", are left out, as they would make unrelated items
    // look alike. Repeated words count once.
    for (const QString& run : wordRuns(text))
        if (run.toUcs4().size() > 2)
            tokens.insert(run);
    return tokens;
}

double ActionItemExtractor::jaccard(const QSet<QString>& a, const QSet<QString>& b)
{
    // Two empty sets would divide zero by zero; they count as unlike instead.
    if (a.isEmpty() && b.isEmpty())
        return 0;
    // intersect and unite change the set they are called on, so each works on a copy.
    const QSet<QString> intersection = QSet<QString>(a).intersect(b);
    const QSet<QString> united = QSet<QString>(a).unite(b);
    return double(intersection.size()) / double(united.size());
}

int ActionItemExtractor::wordCount(const QString& text)
{
    // Short and repeated words count here, unlike in tokenize, because this measures how much was
    // said.
    return int(wordRuns(text).size());
}

bool ActionItemExtractor::isRunning()
{
    // Reads the flag on the queue that changes it, so no lock is needed.
    return m_queue.syncResult([this] { return m_running; });
}

bool ActionItemExtractor::isInFlight()
{
    return m_queue.syncResult([this] { return m_l2InFlight; });
}

std::optional<std::chrono::milliseconds> ActionItemExtractor::tickInterval()
{
    return m_queue.syncResult([this] { return m_interval; });
}

QStringList ActionItemExtractor::recentSignatures()
{
    return m_queue.syncResult([this] { return m_recentlyAddedSignatures; });
}

void ActionItemExtractor::waitForQueue()
{
    // Waits for the queue only; a detached extraction may still be talking to its model
    // afterwards.
    m_queue.sync([] {});
}

void ActionItemExtractor::tickNow()
{
    // The usual conditions of tick still apply, and the extraction it starts goes on after this
    // returns.
    m_queue.sync([this] { tick(); });
}

void ActionItemExtractor::applyForTesting(const std::vector<ParsedActionItem>& items, Engine engine,
                                          const std::optional<QString>& runtimeVersion)
{
    // Capturing by reference is sound because sync returns only after the task has run.
    m_queue.sync([&] { applyExtractedItems(items, engine, runtimeVersion); });
}
