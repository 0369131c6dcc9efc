/*
 * Turns a conversation into a streamed chat request and feeds the answer back piece by piece.
 * stream() fills a dialect with the headers, the body and the payload handler, and hands it to
 * startAIStreamRequest together with a state object. The AIStream it returns reads from that same
 * state, into which handleChunk yields text. The outcome handleChunk returns is how the end marker
 * and a provider error are reported.
 */
#include "OpenAIClient.h"

#include "AIStreamRequest.h"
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

// Handles one payload of the stream. A payload that is not a JSON object is passed over with the
// default outcome, so one odd line does not end the reply.
AIProviderDialect::Outcome handleChunk(const QByteArray& payload, AIStreamState& stream)
{
    using Action = AIProviderDialect::Action;
    // The end marker is not JSON, so it has to be compared before parsing, or it would be passed
    // over like any unreadable payload.
    if (payload == "[DONE]")
        return {Action::stop, std::nullopt};
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return {};
    const QJsonObject chunk = document.object();
    const QJsonValue choices = chunk.value(QStringLiteral("choices"));
    // The chunk that carries the usage has an empty choices array, so the array is checked before
    // first() is called.
    if (choices.isArray() && !choices.toArray().isEmpty() && choices.toArray().first().isObject()) {
        const QJsonValue delta = choices.toArray().first()[QStringLiteral("delta")];
        if (delta.isObject()) {
            const QJsonValue content = delta[QStringLiteral("content")];
            if (content.isString() && !content.toString().isEmpty())
                stream.yield(content.toString());
        }
    }
    const QJsonValue usage = chunk.value(QStringLiteral("usage"));
    if (usage.isObject()) {
        const QJsonObject u = usage.toObject();
        const QJsonValue details = u.value(QStringLiteral("prompt_tokens_details"));
        const qint64 cached =
            details.isObject() ? integerMember(details.toObject(), QStringLiteral("cached_tokens")) : 0;
        log().notice(QStringLiteral("OpenAI stream usage: prompt=%1 cached=%2")
                         .arg(integerMember(u, QStringLiteral("prompt_tokens")))
                         .arg(cached));
    }
    const QJsonValue error = chunk.value(QStringLiteral("error"));
    // An error counts when the chunk has no choices array.
    if (error.isObject() && !choices.isArray()) {
        // An error chunk inside a successful response: the reply is incomplete.
        const QString code = error[QStringLiteral("code")].toString();
        // The code may be null or absent, which reads as an empty string here. The type is then
        // used instead, so the failure still has a name.
        const AIClientError failure =
            AIClientError::providerError(code.isEmpty() ? error[QStringLiteral("type")].toString() : code);
        log().error(QStringLiteral("OpenAI stream error chunk: %1").arg(failure.errorCode()));
        return {Action::fail, failure};
    }
    return {};
}

} // namespace

OpenAIClient::OpenAIClient(QUrl endpoint_, qint64 maxTokens_, AIStreamLimits limits,
                           std::shared_ptr<AITransport> transport)
    : endpoint(std::move(endpoint_)), maxTokens(maxTokens_), m_limits(limits),
      m_transport(std::move(transport))
{
}

QByteArray OpenAIClient::body(const std::vector<AIMessage>& messages, const QString& model,
                              const std::optional<QString>& systemPrompt) const
{
    QJsonArray turns;
    // An empty system prompt is treated like none. A real one must come first, ahead of the
    // conversation.
    if (systemPrompt && !systemPrompt->isEmpty())
        turns.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                 {QStringLiteral("content"), *systemPrompt}});
    for (const AIMessage& message : messages)
        turns.append(
            QJsonObject{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.text}});
    // include_usage asks for the token counts that handleChunk logs; a stream does not carry them
    // otherwise.
    const QJsonObject body{
        {QStringLiteral("model"), model},
        {QStringLiteral("max_completion_tokens"), maxTokens},
        {QStringLiteral("messages"), turns},
        {QStringLiteral("stream"), true},
        {QStringLiteral("stream_options"), QJsonObject{{QStringLiteral("include_usage"), true}}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

AIStream OpenAIClient::stream(const std::vector<AIMessage>& messages, const QString& model,
                              const std::optional<QString>& systemPrompt) const
{
    // Shared between the request that fills it and the stream handed to the caller.
    auto state = std::make_shared<AIStreamState>();
    AIProviderDialect dialect;
    dialect.provider = QStringLiteral("openai");
    dialect.logName = QStringLiteral("OpenAI");
    // The key is passed in when the headers are built, so this client does not hold it.
    dialect.headers = [](const QString& key) {
        return platform::net::HTTPHeaders{{"Authorization", "Bearer " + key.toUtf8()},
                                          {"Content-Type", "application/json"},
                                          {"Accept", "text/event-stream"}};
    };
    dialect.body = body(messages, model, systemPrompt);
    dialect.onPayload = handleChunk;
    startAIStreamRequest(m_transport, endpoint, m_limits, std::move(dialect), state);
    return AIStream(state);
}
