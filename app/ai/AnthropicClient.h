/*
 * Declares the client that streams replies from the Anthropic Messages API; stream() sends what
 * body() builds, using settings fixed at construction.
 */
#pragma once

#include "AIClient.h"

// The Anthropic Messages API, streamed.
class AnthropicClient : public AIClient
{
public:
    AnthropicClient(QUrl endpoint, QString apiVersion, qint64 maxTokens, AIStreamLimits limits = {},
                    std::shared_ptr<AITransport> transport = AITransport::shared());

    AIStream stream(const std::vector<AIMessage>& messages, const QString& model,
                    const std::optional<QString>& systemPrompt) const override;

    // The request body, compact JSON.
    QByteArray body(const std::vector<AIMessage>& messages, const QString& model,
                    const std::optional<QString>& systemPrompt) const;

    // Public but const, so they can be read from outside while a client keeps one configuration
    // for life.
    const QUrl endpoint;
    const QString apiVersion;
    const qint64 maxTokens;

private:
    AIStreamLimits m_limits;
    std::shared_ptr<AITransport> m_transport;
};
