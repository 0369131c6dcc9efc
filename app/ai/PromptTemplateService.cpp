/*
 * Gives callers a system prompt at once, from the cache or built in, and renews the cache behind
 * them. templateFor() reads the cache and asks for a refresh when an entry is absent or old.
 * refreshInBackground() then runs fetch(), whose result goes back through the queue to merge(),
 * which updates the cache and stores it. After construction, m_cache and m_refreshInFlight are
 * touched on m_queue alone, which takes the place of a lock. merge() also clears the flag that
 * keeps a second refresh out, so fetch() must report on every path.
 */
#include "PromptTemplateService.h"

#include "AppEnvironment.h"
#include "TokenStore.h"
#include "core/Logger.h"
#include "net/URLPolicy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <condition_variable>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("PromptTemplateService"));
    return logger;
}

// Stored dates count seconds from 1 January 2001 UTC.
const QDateTime kReferenceDate(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

// Dividing by 1000.0 keeps the milliseconds: 1500 ms becomes 1.5.
double toReferenceSeconds(const QDateTime& time)
{
    return kReferenceDate.msecsTo(time) / 1000.0;
}

// The inverse of toReferenceSeconds(): 1.5 becomes 1500 ms. Anything finer than a millisecond is
// cut off.
QDateTime fromReferenceSeconds(double seconds)
{
    return kReferenceDate.addMSecs(qint64(seconds * 1000.0));
}

// Reads the backend's reply as a whole or not at all: one bad element gives none, with the reason
// in error, which must not be null. The fetch time is left unset here for fetch() to fill in.
std::optional<std::vector<PromptTemplateService::CachedTemplate>> decodeReply(const QByteArray& body,
                                                                              QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Valid JSON can still be an array, which leaves no parser message, so that case brings its
    // own text.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                              : QStringLiteral("the reply is not an object");
        return std::nullopt;
    }
    const QJsonValue templates = document.object().value(QStringLiteral("templates"));
    if (!templates.isArray()) {
        *error = QStringLiteral("\"templates\" is missing or not an array");
        return std::nullopt;
    }
    std::vector<PromptTemplateService::CachedTemplate> list;
    int index = 0;
    for (const QJsonValue& element : templates.toArray()) {
        const QJsonObject object = element.toObject();
        // The object check sits inside the loop so that an element of the wrong kind is reported
        // like a missing key. A number in second place gives "templates[1].feature_key is missing
        // or not a string".
        for (const char* key : {"feature_key", "variant_key", "version", "system_prompt"}) {
            if (!element.isObject() || !object.value(QLatin1String(key)).isString()) {
                *error = QStringLiteral("templates[%1].%2 is missing or not a string").arg(index).arg(key);
                return std::nullopt;
            }
        }
        // The values follow the order of the fields in CachedTemplate. All are strings, so a swap
        // would compile unnoticed.
        list.push_back({object.value(QStringLiteral("feature_key")).toString(),
                        object.value(QStringLiteral("variant_key")).toString(),
                        object.value(QStringLiteral("version")).toString(),
                        object.value(QStringLiteral("system_prompt")).toString(),
                        {}});
        ++index;
    }
    return list;
}

} // namespace

PromptTemplateService& PromptTemplateService::shared()
{
    // Not deleted, so it stays usable while other static objects are torn down at exit.
    static auto* service = new PromptTemplateService();
    return *service;
}

PromptTemplateService::PromptTemplateService() : PromptTemplateService(Options{}) {}

// The clock and the defaults are references taken from m_options, which is declared before them
// and so is ready first. Objects passed in must outlive the service.
PromptTemplateService::PromptTemplateService(Options options)
    : m_options(std::move(options)), m_clock(m_options.clock ? *m_options.clock : platform::Clock::system()),
      m_defaults(m_options.defaults ? *m_options.defaults : platform::UserDefaults::standard()),
      m_queue(QStringLiteral("com.kestrelon.app.PromptTemplateService"), m_clock)
{
    // Both functions are filled in here so that fetch() can call them without checking.
    if (!m_options.backendURL)
        m_options.backendURL = [] { return AppEnvironment::backendURL(); };
    if (!m_options.token)
        m_options.token = [] { return TokenStore::read(); };
    m_http = std::make_unique<platform::net::HTTPClient>(m_queue);
    // Runs without the queue, which is sound because no refresh can have started yet.
    loadCacheFromUserDefaults();
}

PromptTemplateService::~PromptTemplateService()
{
    // Set on the queue, so it cannot change in the middle of a task that has already checked it.
    // Tasks that run later find false and leave.
    m_queue.sync([this] { *m_alive = false; });
    // The client goes while the members its callbacks use still exist.
    m_http.reset();
}

// These names have to equal the feature_key values the backend sends, because merge() files each
// entry under the key it came with. An entry with another key is kept but not found by
// templateFor().
QString PromptTemplateService::cacheKey(CloudFeature feature)
{
    return feature == CloudFeature::questionL2 ? QStringLiteral("questionL2")
                                               : QStringLiteral("actionItemsCloud");
}

PromptTemplateService::Template PromptTemplateService::builtIn(CloudFeature feature)
{
    if (feature == CloudFeature::questionL2)
        return {builtInQuestionPrompt, QStringLiteral("question_l2_v4_sonnet_personalized")};
    return {builtInActionItemsPrompt, QStringLiteral("action_items_cloud_v5_less_strict_filter")};
}

// Returns the text together with its version, so a caller can tell which prompt it used. A stale
// entry is still returned; its replacement serves a later call.
PromptTemplateService::Template PromptTemplateService::templateFor(CloudFeature feature)
{
    const QString key = cacheKey(feature);
    // The entry is copied out on the queue, so merge() cannot change it while it is being read
    // here.
    const std::optional<CachedTemplate> entry = m_queue.syncResult([&]() -> std::optional<CachedTemplate> {
        auto it = m_cache.constFind(key);
        return it == m_cache.constEnd() ? std::nullopt : std::optional<CachedTemplate>(*it);
    });
    if (!entry) {
        refreshInBackground();
        return builtIn(feature);
    }
    // Age in seconds: at 3599.9 the entry is fresh, at 3600 a refresh starts.
    const double age = entry->fetchedAt.msecsTo(m_clock.now()) / 1000.0;
    if (age >= cacheTTL)
        refreshInBackground();
    return {entry->systemPrompt, entry->version};
}

// May be called as often as callers like. The flag is tested and set within one queue task, so two
// calls cannot both start a fetch.
void PromptTemplateService::refreshInBackground()
{
    std::weak_ptr<bool> alive = m_alive;
    m_queue.async([this, alive] {
        auto guard = alive.lock();
        // Leaves when the service is gone, is being destroyed, or already has a refresh under way.
        if (!guard || !*guard || m_refreshInFlight)
            return;
        m_refreshInFlight = true;
        fetch([this, alive](std::optional<std::vector<CachedTemplate>> result) {
            // fetch() may report at once or much later. Going through the queue again makes
            // merge() a task of its own in both cases.
            m_queue.async([this, alive, result] {
                auto guard = alive.lock();
                if (guard && *guard)
                    merge(result);
            });
        });
    });
}

// Gets the templates from the backend and reports them, or none on failure. Each early return
// calls completion first; a path that forgot to would leave m_refreshInFlight set and block later
// refreshes.
void PromptTemplateService::fetch(std::function<void(std::optional<std::vector<CachedTemplate>>)> completion)
{
    const std::optional<QString> token = m_options.token();
    // A token of blanks counts as none. Trimming also keeps a stray line break out of the header.
    if (!token || token->trimmed().isEmpty()) {
        log().debug(QStringLiteral("PromptTemplateService fetch skip — no agent token"));
        completion(std::nullopt);
        return;
    }
    const QUrl url(m_options.backendURL() + QStringLiteral("/api/v1/agent/prompts"));
    // A relative URL passes isValid(), so the host is checked too.
    if (!url.isValid() || url.host().isEmpty()) {
        completion(std::nullopt);
        return;
    }
    // The bearer token goes only over https (the net layer refuses anything else).
    if (!platform::net::isAllowedURL(url)) {
        log().error(QStringLiteral("PromptTemplateService fetch skip — %1 is not https")
                        .arg(platform::net::redactedURL(url)));
        completion(std::nullopt);
        return;
    }
    platform::net::HTTPRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token->trimmed().toUtf8()},
                       {"Accept", "application/json"}};
    request.timeout = m_options.timeout;
    request.maxResponseBytes = 2 * 1024 * 1024;
    // A completed transfer can still carry an error status, so the transport, the status and the
    // body are checked in turn.
    m_http->send(std::move(request), [this, completion](const platform::net::HTTPResponse& response) {
        if (response.error != platform::net::HTTPError::None) {
            log().debug(QStringLiteral("PromptTemplateService fetch error: %1").arg(response.errorString));
            completion(std::nullopt);
            return;
        }
        if (response.status < 200 || response.status > 299) {
            log().debug(QStringLiteral("PromptTemplateService HTTP %1").arg(response.status));
            completion(std::nullopt);
            return;
        }
        if (response.body.isEmpty()) {
            completion(std::nullopt);
            return;
        }
        QString error;
        auto list = decodeReply(response.body, &error);
        if (!list) {
            log().debug(QStringLiteral("PromptTemplateService decode failed: %1").arg(error));
            completion(std::nullopt);
            return;
        }
        const QDateTime now = m_clock.now();
        for (CachedTemplate& entry : *list)
            entry.fetchedAt = now;
        completion(std::move(list));
    });
}

// Must run on the queue. Entries replace those with the same key, the last one winning if the
// reply repeats a key, and templates the reply leaves out stay cached.
void PromptTemplateService::merge(const std::optional<std::vector<CachedTemplate>>& result)
{
    // Old entries keep their fetch time on failure, so a stale one prompts another try at the next
    // templateFor().
    if (!result) {
        log().debug(QStringLiteral("PromptTemplateService refresh failed; keeping existing cache"));
    } else {
        const QDateTime now = m_clock.now();
        for (CachedTemplate entry : *result) {
            entry.fetchedAt = now;
            m_cache.insert(entry.featureKey, entry);
        }
        persistCacheToUserDefaults();
        log().notice(QStringLiteral("PromptTemplateService refreshed %1 templates").arg(result->size()));
    }
    // Cleared after success and failure alike, or no further refresh would start.
    m_refreshInFlight = false;
}

// Writes the whole cache as one array. The key names differ from the backend's, so decodeReply()
// cannot read this form.
void PromptTemplateService::persistCacheToUserDefaults()
{
    QJsonArray array;
    for (const CachedTemplate& entry : std::as_const(m_cache)) {
        array.append(QJsonObject{{QStringLiteral("featureKey"), entry.featureKey},
                                 {QStringLiteral("variantKey"), entry.variantKey},
                                 {QStringLiteral("version"), entry.version},
                                 {QStringLiteral("systemPrompt"), entry.systemPrompt},
                                 {QStringLiteral("fetchedAt"), toReferenceSeconds(entry.fetchedAt)}});
    }
    m_defaults.setValue(userDefaultsKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
    m_defaults.sync();
}

// Restores the entries with their original fetch times, so a restart does not make an old template
// look fresh.
void PromptTemplateService::loadCacheFromUserDefaults()
{
    const std::optional<QByteArray> data = m_defaults.dataForKey(userDefaultsKey);
    if (!data)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(*data);
    if (!document.isArray())
        return;
    // Collected apart from m_cache, which stays untouched if a later element turns out bad.
    std::vector<CachedTemplate> entries;
    for (const QJsonValue& element : document.array()) {
        const QJsonObject o = element.toObject();
        if (!o.value(QStringLiteral("featureKey")).isString() ||
            !o.value(QStringLiteral("variantKey")).isString() ||
            !o.value(QStringLiteral("version")).isString() ||
            !o.value(QStringLiteral("systemPrompt")).isString() ||
            !o.value(QStringLiteral("fetchedAt")).isDouble())
            return; // one bad element spoils the stored value
        entries.push_back({o.value(QStringLiteral("featureKey")).toString(),
                           o.value(QStringLiteral("variantKey")).toString(),
                           o.value(QStringLiteral("version")).toString(),
                           o.value(QStringLiteral("systemPrompt")).toString(),
                           fromReferenceSeconds(o.value(QStringLiteral("fetchedAt")).toDouble())});
    }
    for (const CachedTemplate& entry : entries)
        m_cache.insert(entry.featureKey, entry);
    log().notice(QStringLiteral("PromptTemplateService loaded %1 cached templates from UserDefaults")
                     .arg(entries.size()));
}

// Polls at 5 ms steps up to 2000 times, so it gives up after about ten seconds even if a refresh
// still runs. Each look goes through the queue, behind a refresh asked for just before.
void PromptTemplateService::waitUntilIdle()
{
    for (int i = 0; i < 2000; ++i) {
        if (!m_queue.syncResult([this] { return m_refreshInFlight; }))
            return;
        QThread::msleep(5);
    }
}
