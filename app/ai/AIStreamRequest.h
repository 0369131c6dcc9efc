#pragma once

#include "AIClient.h"

#include <QByteArray>
#include <QJsonObject>

// What one provider adds to the shared streaming procedure of the cloud clients.
struct AIProviderDialect
{
    enum class Action { goOn, stop, fail };
    struct Outcome
    {
        Action action = Action::goOn;
        std::optional<AIClientError> error; // with fail
    };

    QString provider; // "anthropic", the keychain account and the missing-key text
    QString logName;  // "Anthropic", in log lines
    std::function<platform::net::HTTPHeaders(const QString& key)> headers;
    QByteArray body;
    // One "data:" payload, trimmed; may yield deltas into the stream.
    std::function<Outcome(const QByteArray& payload, AIStreamState& stream)> onPayload;
};

// Looks the key up, sends the POST and reads the reply as server-sent events, line by line, on
// the transport's queue. Returns at once.
void startAIStreamRequest(const std::shared_ptr<AITransport>& transport, const QUrl& endpoint,
                          const AIStreamLimits& limits, AIProviderDialect dialect,
                          const std::shared_ptr<AIStreamState>& stream);

// JSON helpers shared by the dialects.
qint64 integerMember(const QJsonObject& object, const QString& name); // 0 unless an integer
