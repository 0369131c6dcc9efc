#pragma once

#include "core/SerialQueue.h"
#include "net/HTTPClient.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One chat turn. Only role and text are sent; the other two stay with the assistant's history.
struct AIMessage
{
    QString role;
    QString text;
    std::optional<QString> displayHeader;
    std::optional<QString> engineSource;
};

class AIClientError
{
public:
    enum class Kind {
        missingAPIKey,
        httpError,
        decodingFailed,
        // The provider reported an error inside a successful stream.
        providerError,
    };

    static AIClientError missingAPIKey(const QString& provider);
    // Only the status and the provider's error code are kept: the body can quote the prompt
    // (transcript text) or the key, and the description goes to the screen and the log.
    static AIClientError httpError(qint64 status, const QByteArray& body);
    static AIClientError decodingFailed(const QString& reason);
    // code: the provider's error type or code (kept only when it is a plain identifier).
    static AIClientError providerError(const QString& code);

    // The provider's error code of a JSON error body ("error": {"code"|"type"}), or empty.
    static QString errorCodeOf(const QByteArray& body);

    Kind kind() const { return m_kind; }
    const QString& provider() const { return m_text; }  // missingAPIKey
    qint64 status() const { return m_status; }          // httpError
    const QString& errorCode() const { return m_text; } // httpError, providerError; may be empty
    const QString& detail() const { return m_text; }    // decodingFailed

    // The text users see.
    QString description() const;

private:
    AIClientError(Kind kind, qint64 status, QString text)
        : m_kind(kind), m_status(status), m_text(std::move(text))
    {
    }
    Kind m_kind;
    qint64 m_status = 0;
    QString m_text;
};

// How a stream ended badly: an error of the client, or the connection's own failure
// (time-out, network, too long a reply), which is passed on as the net layer reports it.
struct AIStreamError
{
    std::optional<AIClientError> clientError;
    platform::net::HTTPError transportError = platform::net::HTTPError::None;
    QString transportDetail; // for logs: the origin only, never a path or header
    platform::net::HTTPUnreachable unreachable = platform::net::HTTPUnreachable::None;
    QString providerName = {}; // "Anthropic": who could not be reached

    QString description() const;
};

class AIStreamState;

// The reply of one request, delta by delta. The request starts when the stream is made and is
// cancelled (its connection closed) when the stream is cancelled or destroyed. Deltas are
// buffered without limit until read. Read either with next() from a background thread, or
// through subscribe() on a thread with an event loop, never both.
class AIStream
{
public:
    AIStream() = default;
    explicit AIStream(std::shared_ptr<AIStreamState> state) : m_state(std::move(state)) {}
    AIStream(AIStream&&) noexcept = default;
    AIStream& operator=(AIStream&& other) noexcept;
    AIStream(const AIStream&) = delete;
    AIStream& operator=(const AIStream&) = delete;
    ~AIStream();

    // Waits for the next delta; none once the stream has ended (error() says how).
    std::optional<QString> next();
    // Each delta, then the end (no error for a normal end), on context's thread; nothing once
    // context is gone or the stream is cancelled.
    void subscribe(QObject* context, std::function<void(const QString& delta)> onDelta,
                   std::function<void(const std::optional<AIStreamError>& error)> onEnd);
    void cancel();

    bool isFinished() const;
    std::optional<AIStreamError> error() const;

private:
    std::shared_ptr<AIStreamState> m_state;
};

// The producing side of a stream, used by the clients on the network queue.
class AIStreamState : public std::enable_shared_from_this<AIStreamState>
{
public:
    void yield(const QString& delta);
    void finish(std::optional<AIStreamError> error = std::nullopt);
    bool isTerminated() const;
    void setRequest(platform::net::HTTPRequestHandle handle);

private:
    friend class AIStream;
    void terminate();
    void scheduleDelivery();
    void deliver();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QString> m_buffer;
    bool m_finished = false;
    bool m_terminated = false;
    std::optional<AIStreamError> m_error;
    platform::net::HTTPRequestHandle m_request;
    QPointer<QObject> m_context;
    bool m_subscribed = false;
    bool m_deliveryPending = false;
    bool m_endDelivered = false;
    std::function<void(const QString&)> m_onDelta;
    std::function<void(const std::optional<AIStreamError>&)> m_onEnd;
};

// Where the clients' requests run: one serial queue with its HTTP client.
class AITransport
{
public:
    explicit AITransport(platform::Clock& clock = platform::Clock::system());
    static std::shared_ptr<AITransport> shared();

    platform::SerialQueue& queue() { return m_queue; }
    platform::net::HTTPClient& http() { return m_http; }

private:
    platform::SerialQueue m_queue;
    platform::net::HTTPClient m_http;
};

// Bounds of one streamed reply. A stalled, endless or oversized reply ends with an error.
struct AIStreamLimits
{
    std::chrono::milliseconds idle{60000};   // longest wait for the next bytes
    std::chrono::milliseconds total{600000}; // longest whole reply
    qint64 maxResponseBytes = 16 * 1024 * 1024;
    qsizetype maxLineBytes = 1024 * 1024;
    qsizetype maxErrorBodyBytes = 64 * 1024;
};

class AIClient
{
public:
    virtual ~AIClient() = default;
    // Returns at once; everything that can fail is reported through the stream.
    virtual AIStream stream(const std::vector<AIMessage>& messages, const QString& model,
                            const std::optional<QString>& systemPrompt) const = 0;
};

class AIClientFactory
{
public:
    // "anthropic" or "openai", in any case; none for anything else.
    static std::shared_ptr<AIClient> client(const QString& provider);
    // The provider's name as its maker spells it ("Anthropic", "OpenAI"); others unchanged.
    static QString displayName(const QString& provider);

    static QUrl anthropicEndpoint();
    static QUrl openAIEndpoint();
    // Tests point the clients at a loopback peer; an empty URL restores the provider's own.
    static void setEndpointForTesting(const QString& provider, const QUrl& endpoint);
};
