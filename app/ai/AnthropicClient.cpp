/*
 * Turns a list of messages into one streaming request and the event payloads of the reply into
 * text deltas. stream() creates the shared state, fills a dialect with headers, body and event
 * handler, and hands both to startAIStreamRequest, which returns at once. From then on data flows
 * through handleEvent, which is called for one payload at a time, yields text into the state and
 * tells the shared procedure whether to go on, stop or fail. Token usage seen on the way goes to
 * the log and the feature counters, not to the caller.
 */
#include "AnthropicClient.h"

#include "AIStreamRequest.h"
#include "FeatureCounterStore.h"
#include "core/Logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AIClient"));
    return logger;
}

QJsonObject ephemeral()
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("ephemeral")}};
}

// Keeps nothing between calls, so each payload is judged alone. A payload that is not a JSON
// object, has no string type or is of an unlisted kind gives the default Outcome, goOn without an
// error, so new event kinds do not break a running reply.
AIProviderDialect::Outcome handleEvent(const QByteArray& payload, AIStreamState& stream)
{
    using Action = AIProviderDialect::Action;
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return {};
    const QJsonObject event = document.object();
    const QJsonValue type = event.value(QStringLiteral("type"));
    if (!type.isString())
        return {};
    const QString kind = type.toString();
    if (kind == u"content_block_delta") {
        const QJsonValue delta = event.value(QStringLiteral("delta"));
        // Deltas of other types also arrive under content_block_delta and are dropped here, so
        // only reply text reaches the stream.
        if (delta.isObject() && delta[QStringLiteral("type")] == QStringLiteral("text_delta")) {
            const QJsonValue text = delta[QStringLiteral("text")];
            if (text.isString() && !text.toString().isEmpty())
                stream.yield(text.toString());
        }
    } else if (kind == u"message_start") {
        const QJsonValue message = event.value(QStringLiteral("message"));
        // In message_start the usage object sits inside the message, while message_delta carries
        // it at the top level. An undefined value stands in when there is no message, and the
        // isObject test below then skips the counting.
        const QJsonValue usage = message.isObject() ? message[QStringLiteral("usage")] : QJsonValue();
        if (usage.isObject()) {
            const QJsonObject u = usage.toObject();
            const qint64 read = integerMember(u, QStringLiteral("cache_read_input_tokens"));
            const qint64 write = integerMember(u, QStringLiteral("cache_creation_input_tokens"));
            const qint64 input = integerMember(u, QStringLiteral("input_tokens"));
            log().notice(QStringLiteral("Anthropic stream usage: input=%1 cache_read=%2 cache_write=%3")
                             .arg(input)
                             .arg(read)
                             .arg(write));
            FeatureCounterStore& counters = FeatureCounterStore::shared();
            // The counters go up by one per reply, not per token, and a hit and a write can both
            // count. With read=1800, write=120 and input=9 both are raised and no miss is; with 0,
            // 0 and 40 only the miss is. All zeros, which is also what absent members give, raise
            // nothing.
            if (read >= 1)
                counters.incrementRaw(QStringLiteral("ai_cache_hit"));
            if (write >= 1)
                counters.incrementRaw(QStringLiteral("ai_cache_write"));
            if (read == 0 && write == 0 && input >= 1)
                counters.incrementRaw(QStringLiteral("ai_cache_miss"));
        }
    } else if (kind == u"message_delta") {
        const QJsonValue usage = event.value(QStringLiteral("usage"));
        if (usage.isObject())
            log().notice(QStringLiteral("Anthropic stream usage: output=%1")
                             .arg(integerMember(usage.toObject(), QStringLiteral("output_tokens"))));
    } else if (kind == u"message_stop") {
        return {Action::stop, std::nullopt};
    } else if (kind == u"error") {
        // Inside a successful response: the reply is incomplete, so it must not end as a success.
        const QJsonObject error = event.value(QStringLiteral("error")).toObject();
        // A missing or malformed error object ends up as an empty type here, and the stream still
        // fails.
        const QString errorType = error.value(QStringLiteral("type")).toString();
        const AIClientError failure = AIClientError::providerError(errorType);
        log().error(QStringLiteral("Anthropic stream error event: %1").arg(failure.errorCode()));
        return {Action::fail, failure};
    }
    return {};
}

} // namespace

AnthropicClient::AnthropicClient(QUrl endpoint_, QString apiVersion_, qint64 maxTokens_,
                                 AIStreamLimits limits, std::shared_ptr<AITransport> transport)
    : endpoint(std::move(endpoint_)), apiVersion(std::move(apiVersion_)), maxTokens(maxTokens_),
      m_limits(limits), m_transport(std::move(transport))
{
}

QByteArray AnthropicClient::body(const std::vector<AIMessage>& messages, const QString& model,
                                 const std::optional<QString>& systemPrompt) const
{
    QJsonArray turns;
    for (size_t i = 0; i < messages.size(); ++i) {
        QJsonObject block{{QStringLiteral("type"), QStringLiteral("text")},
                          {QStringLiteral("text"), messages[i].text}};
        // Only the last message carries the marker, for three messages the one at i == 2. The
        // provider caches the prompt up to and including a marked block, so a later request that
        // repeats these turns and adds to them can read that prefix from the cache.
        if (i + 1 == messages.size())
            block.insert(QStringLiteral("cache_control"), ephemeral());
        turns.append(QJsonObject{{QStringLiteral("role"), messages[i].role},
                                 {QStringLiteral("content"), QJsonArray{block}}});
    }
    QJsonObject body{{QStringLiteral("model"), model},
                     {QStringLiteral("max_tokens"), maxTokens},
                     {QStringLiteral("messages"), turns},
                     {QStringLiteral("stream"), true}};
    // A missing and an empty prompt are treated alike: the system member is left out. Otherwise it
    // is sent as an array of blocks instead of a plain string, because cache_control has to be
    // attached to a block.
    if (systemPrompt && !systemPrompt->isEmpty()) {
        body.insert(QStringLiteral("system"),
                    QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                           {QStringLiteral("text"), *systemPrompt},
                                           {QStringLiteral("cache_control"), ephemeral()}}});
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

AIStream AnthropicClient::stream(const std::vector<AIMessage>& messages, const QString& model,
                                 const std::optional<QString>& systemPrompt) const
{
    // Owned jointly by the request and the returned AIStream, so neither depends on how long the
    // other lives.
    auto state = std::make_shared<AIStreamState>();
    AIProviderDialect dialect;
    dialect.provider = QStringLiteral("anthropic");
    dialect.logName = QStringLiteral("Anthropic");
    // Captured by value below, so the header function holds no reference to this client and stays
    // valid if the client is gone when it is called.
    const QByteArray version = apiVersion.toUtf8();
    // The key is a parameter because it is looked up only after startAIStreamRequest has been
    // called; this method never sees it.
    dialect.headers = [version](const QString& key) {
        return platform::net::HTTPHeaders{{"x-api-key", key.toUtf8()},
                                          {"anthropic-version", version},
                                          {"content-type", "application/json"},
                                          {"accept", "text/event-stream"}};
    };
    dialect.body = body(messages, model, systemPrompt);
    dialect.onPayload = handleEvent;
    startAIStreamRequest(m_transport, endpoint, m_limits, std::move(dialect), state);
    return AIStream(state);
}
