/*
 * Turns provider and network failures into short sentences for users, and carries streamed replies
 * from the producing side to one reader. The producer calls yield() and then finish() on the
 * shared AIStreamState; the reader either blocks in next() or gets callbacks that deliver() runs
 * on its context's thread. One mutex in that state guards the buffer, flags and callbacks, while
 * the callbacks and the request's cancel run after it is released. Termination is final and
 * discards unread deltas. The factory functions choose client and endpoint from a provider name,
 * ignoring case.
 */
#include "AIClient.h"

#include "AnthropicClient.h"
#include "OpenAIClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

// An identifier such as "rate_limit_error"; anything else a server sends is dropped.
QString plainCode(QString code)
{
    // 64 characters still pass, 65 give an empty result. An empty code also passes and comes back
    // empty, which callers treat as "no code".
    if (code.size() > 64)
        return {};
    for (const QChar c : code) {
        // ASCII only, and one bad character drops the whole code: "rate limit" becomes empty, not
        // "ratelimit".
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
              c == u'-' || c == u'.'))
            return {};
    }
    return code;
}

QString reasonForStatus(qint64 status)
{
    switch (status) {
    case 400:
        return QStringLiteral("The AI provider refused the request.");
    case 401:
        return QStringLiteral("The API key was not accepted.");
    case 403:
        return QStringLiteral("The API key is not allowed to make this request.");
    case 404:
        return QStringLiteral("The AI provider does not know this model or address.");
    case 408:
        return QStringLiteral("The AI provider timed out.");
    case 413:
        return QStringLiteral("The request was too large for the AI provider.");
    case 429:
        return QStringLiteral("Too many requests, or the account's usage limit is reached.");
    default:
        break;
    }
    // Reached by statuses without a case of their own: 503 gets this text, 418 the general one
    // below.
    if (status >= 500)
        return QStringLiteral("The AI provider has a problem on its side; try again later.");
    return QStringLiteral("The AI provider did not accept the request.");
}

// Guards both overrides, which are read and replaced as whole QUrl values, so a reader gets its
// copy under the lock.
std::mutex g_endpointMutex;
QUrl g_anthropicOverride;
QUrl g_openAIOverride;

} // namespace

AIClientError AIClientError::missingAPIKey(const QString& provider)
{
    return {Kind::missingAPIKey, 0, provider};
}

AIClientError AIClientError::httpError(qint64 status, const QByteArray& body)
{
    return {Kind::httpError, status, errorCodeOf(body)};
}

// {"error":{"type":"overloaded_error"}} gives "overloaded_error" and {"error":"bad_key"} gives
// "bad_key". A body that is not a JSON object parses to an empty one, so the result is empty
// rather than a failure.
QString AIClientError::errorCodeOf(const QByteArray& body)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    const QJsonValue error = object.value(QStringLiteral("error"));
    if (error.isObject()) {
        const QJsonObject e = error.toObject();
        // "code" wins over "type". A code that is missing, null, a number or not plain becomes
        // empty here, and the type is used instead.
        const QString code = plainCode(e.value(QStringLiteral("code")).toString());
        return code.isEmpty() ? plainCode(e.value(QStringLiteral("type")).toString()) : code;
    }
    return plainCode(error.toString());
}

AIClientError AIClientError::decodingFailed(const QString& reason)
{
    return {Kind::decodingFailed, 0, reason};
}

AIClientError AIClientError::providerError(const QString& code)
{
    return {Kind::providerError, 0, plainCode(code)};
}

// m_text holds something different for each kind: a provider name, an error code or a reason.
QString AIClientError::description() const
{
    switch (m_kind) {
    case Kind::missingAPIKey:
        return QStringLiteral("No %1 API key. Open Settings (Ctrl+,) to add one.")
            .arg(AIClientFactory::displayName(m_text));
    case Kind::httpError:
        // 429 with the code "rate_limit_error" ends in "(HTTP 429, rate_limit_error)", without a
        // code in "(HTTP 429)". Chained arg() calls fill the lowest marker left, so the reason
        // texts must not contain markers such as %1.
        return QStringLiteral("%1 (HTTP %2%3)")
            .arg(reasonForStatus(m_status))
            .arg(m_status)
            .arg(m_text.isEmpty() ? QString() : QStringLiteral(", ") + m_text);
    case Kind::decodingFailed:
        return QStringLiteral("Could not parse response: ") + m_text;
    case Kind::providerError:
        return m_text.isEmpty() ? QStringLiteral("The AI provider stopped with an error.")
                                : QStringLiteral("The AI provider stopped with an error (%1).").arg(m_text);
    }
    return {};
}

QString AIStreamError::description() const
{
    // A client error takes precedence; the transport fields matter only without one.
    if (clientError)
        return clientError->description();
    using platform::net::HTTPError;
    // Needs a known cause. A transport failure without one falls through the switch to the general
    // sentence at the end.
    if (transportError == HTTPError::Transport && unreachable != platform::net::HTTPUnreachable::None)
        return QStringLiteral("Could not reach %1: %2.")
            .arg(providerName.isEmpty() ? QStringLiteral("the AI provider") : providerName,
                 platform::net::unreachableReason(unreachable));
    switch (transportError) {
    case HTTPError::Timeout:
        return QStringLiteral("The request timed out.");
    case HTTPError::TooLarge:
        return QStringLiteral("The reply was too long and was stopped.");
    case HTTPError::InsecureURL:
        return QStringLiteral("The request was not sent: only secure (https) connections are allowed.");
    case HTTPError::Redirect:
        return QStringLiteral("The server redirected the request elsewhere; it was not followed.");
    case HTTPError::Transport:
    case HTTPError::None:
        break;
    }
    return QStringLiteral("The network connection failed.");
}

// --- AIStream -------------------------------------------------------------------------------

AIStream& AIStream::operator=(AIStream&& other) noexcept
{
    // Moving a stream onto itself must not cancel it. Otherwise the old request is cancelled
    // before its state is let go, or it would go on producing with no reader. The source is left
    // without a state, so its destructor cancels nothing.
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

AIStream::~AIStream()
{
    cancel();
}

std::optional<QString> AIStream::next()
{
    if (!m_state)
        return std::nullopt;
    std::unique_lock lock(m_state->m_mutex);
    // Waiting releases the mutex, so the producer can add deltas meanwhile. The condition is
    // checked again after each wake-up, which covers spurious ones.
    m_state->m_changed.wait(
        lock, [&] { return !m_state->m_buffer.empty() || m_state->m_finished || m_state->m_terminated; });
    // Empty now means finished or cancelled. Deltas buffered before a normal finish are handed out
    // first.
    if (m_state->m_buffer.empty())
        return std::nullopt;
    QString delta = std::move(m_state->m_buffer.front());
    m_state->m_buffer.pop_front();
    return delta;
}

void AIStream::subscribe(QObject* context, std::function<void(const QString&)> onDelta,
                         std::function<void(const std::optional<AIStreamError>&)> onEnd)
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->m_mutex);
    m_state->m_context = context;
    m_state->m_onDelta = std::move(onDelta);
    m_state->m_onEnd = std::move(onEnd);
    m_state->m_subscribed = true;
    // Catches up on what came before the subscription, when scheduleDelivery() did nothing.
    // Without this, a reply that had already finished would never be reported.
    if (!m_state->m_buffer.empty() || m_state->m_finished)
        m_state->scheduleDelivery();
}

void AIStream::cancel()
{
    if (m_state)
        m_state->terminate();
}

bool AIStream::isFinished() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->m_mutex);
    // Stays false while deltas wait to be read, even after the producer has finished.
    return m_state->m_finished && m_state->m_buffer.empty();
}

std::optional<AIStreamError> AIStream::error() const
{
    if (!m_state)
        return std::nullopt;
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_error;
}

void AIStreamState::yield(const QString& delta)
{
    if (delta.isEmpty())
        return;
    std::lock_guard lock(m_mutex);
    if (m_terminated || m_finished)
        return;
    m_buffer.push_back(delta);
    m_changed.notify_all();
    scheduleDelivery();
}

void AIStreamState::finish(std::optional<AIStreamError> error)
{
    std::lock_guard lock(m_mutex);
    // The first finish() decides the result; a later one cannot replace its error, and after a
    // cancel nothing is recorded.
    if (m_terminated || m_finished)
        return;
    m_finished = true;
    m_error = std::move(error);
    m_changed.notify_all();
    scheduleDelivery();
}

bool AIStreamState::isTerminated() const
{
    std::lock_guard lock(m_mutex);
    return m_terminated;
}

void AIStreamState::setRequest(platform::net::HTTPRequestHandle handle)
{
    // The stream can be cancelled before its request has a handle. terminate() then had no
    // connection to close, so it is done here, after the lock is released: the mutex is not
    // recursive, and a cancel leading back into this state would deadlock.
    bool cancelNow = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_terminated)
            cancelNow = true;
        else
            m_request = handle;
    }
    if (cancelNow)
        handle.cancel();
}

void AIStreamState::terminate()
{
    platform::net::HTTPRequestHandle request;
    {
        std::lock_guard lock(m_mutex);
        // A second call does nothing, as when the destructor follows an explicit cancel().
        if (m_terminated)
            return;
        m_terminated = true;
        m_buffer.clear();
        request = m_request;
        // Dropping the callbacks also releases whatever they captured.
        m_onDelta = nullptr;
        m_onEnd = nullptr;
        // Wakes a reader blocked in next(), which then returns none.
        m_changed.notify_all();
    }
    // Closes the connection: the provider stops generating.
    request.cancel();
}

// The caller must hold m_mutex. One pending delivery is enough: three deltas that arrive before
// the event loop runs are handed over by a single deliver().
void AIStreamState::scheduleDelivery()
{
    if (!m_subscribed || m_deliveryPending || !m_context)
        return;
    m_deliveryPending = true;
    // Queued even when the caller is already on the context's thread, so deliver() never runs
    // under the caller's lock. The captured pointer keeps the state alive if the AIStream goes
    // first.
    QMetaObject::invokeMethod(
        m_context.data(), [self = shared_from_this()] { self->deliver(); }, Qt::QueuedConnection);
}

void AIStreamState::deliver()
{
    std::deque<QString> deltas;
    bool end = false;
    std::optional<AIStreamError> error;
    std::function<void(const QString&)> onDelta;
    std::function<void(const std::optional<AIStreamError>&)> onEnd;
    {
        std::lock_guard lock(m_mutex);
        // Cleared under the same lock that empties the buffer, so a delta arriving later schedules
        // a new delivery instead of being stranded.
        m_deliveryPending = false;
        if (m_terminated)
            return;
        deltas.swap(m_buffer);
        if (m_finished && !m_endDelivered) {
            m_endDelivered = true;
            end = true;
            error = m_error;
        }
        // Copies, because a callback may cancel the stream, which clears the members while the
        // call is still running.
        onDelta = m_onDelta;
        onEnd = m_onEnd;
    }
    for (const QString& delta : deltas) {
        // Asked again before each delta, so a cancel from inside onDelta stops the rest of the
        // batch and the end.
        if (isTerminated())
            return;
        if (onDelta)
            onDelta(delta);
    }
    if (end && !isTerminated() && onEnd)
        onEnd(error);
}

// --- transport and factory -------------------------------------------------------------------

AITransport::AITransport(platform::Clock& clock)
    : m_queue(QStringLiteral("com.kestrelon.app.AIClient"), clock), m_http(m_queue)
{
}

std::shared_ptr<AITransport> AITransport::shared()
{
    // Lives for the process: streams may still be running while statics are torn down.
    static auto* transport = new std::shared_ptr<AITransport>(std::make_shared<AITransport>());
    return *transport;
}

QUrl AIClientFactory::anthropicEndpoint()
{
    std::lock_guard lock(g_endpointMutex);
    return g_anthropicOverride.isEmpty() ? QUrl(QStringLiteral("https://api.anthropic.com/v1/messages"))
                                         : g_anthropicOverride;
}

QUrl AIClientFactory::openAIEndpoint()
{
    std::lock_guard lock(g_endpointMutex);
    return g_openAIOverride.isEmpty() ? QUrl(QStringLiteral("https://api.openai.com/v1/chat/completions"))
                                      : g_openAIOverride;
}

void AIClientFactory::setEndpointForTesting(const QString& provider, const QUrl& endpoint)
{
    std::lock_guard lock(g_endpointMutex);
    if (provider.toLower() == u"anthropic")
        g_anthropicOverride = endpoint;
    else if (provider.toLower() == u"openai")
        g_openAIOverride = endpoint;
}

QString AIClientFactory::displayName(const QString& provider)
{
    const QString name = provider.toLower();
    if (name == u"anthropic")
        return QStringLiteral("Anthropic");
    if (name == u"openai")
        return QStringLiteral("OpenAI");
    // An unknown name keeps the caller's spelling. The badge's capitalised() relies on this to
    // tell known names from others.
    return provider;
}

// The endpoint is read when the client is made, so a changed override applies to clients made
// afterwards.
std::shared_ptr<AIClient> AIClientFactory::client(const QString& provider)
{
    const QString name = provider.toLower();
    if (name == u"anthropic")
        return std::make_shared<AnthropicClient>(anthropicEndpoint(), QStringLiteral("2023-06-01"), 4096);
    if (name == u"openai")
        return std::make_shared<OpenAIClient>(openAIEndpoint(), 4096);
    return nullptr;
}
