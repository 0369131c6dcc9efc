/*
 * Declares a client whose endpoint and token limit are fixed at construction.
 */
#pragma once

#include "AIClient.h"

// The OpenAI Chat Completions API, streamed.
class OpenAIClient : public AIClient
{
public:
    OpenAIClient(QUrl endpoint, qint64 maxTokens, AIStreamLimits limits = {},
                 std::shared_ptr<AITransport> transport = AITransport::shared());

    AIStream stream(const std::vector<AIMessage>& messages, const QString& model,
                    const std::optional<QString>& systemPrompt) const override;

    // Builds the JSON that stream() sends, without sending anything. It depends on the arguments
    // and maxTokens alone, so the same input gives the same request.
    QByteArray body(const std::vector<AIMessage>& messages, const QString& model,
                    const std::optional<QString>& systemPrompt) const;

    const QUrl endpoint;
    const qint64 maxTokens;

private:
    AIStreamLimits m_limits;
    std::shared_ptr<AITransport> m_transport;
};
