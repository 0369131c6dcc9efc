/*
 * Runs HTTP requests through QNetworkAccessManager on one serial queue. send() and stream() fill a
 * state object and post start() to the queue; start() checks the URL, sends the request and ties
 * the reply's signals and two timers to that state. These handlers collect the body or pass it on
 * until one of them calls finish(), which ends the request and reports its result. cancel() and
 * the client's teardown end a request without a report. The set of active requests in Shared owns
 * the running states, while handlers and timers hold weak pointers to them.
 */
#include "HTTPClient.h"

#include "URLPolicy.h"
#include "core/Logger.h"

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <atomic>
#include <future>
#include <set>

namespace platform::net {

namespace {
const Logger& log()
{
    static const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("HTTPClient"));
    return logger;
}

// Decides whether a redirect has to stay within one origin. A header counts as a credential only
// when its lower-cased name is in this list, so a new kind of secret header has to be added here.
bool carriesCredentials(const HTTPHeaders& headers)
{
    for (const auto& [name, value] : headers) {
        const QByteArray lower = name.toLower();
        if (lower == "authorization" || lower == "cookie" || lower == "x-api-key" || lower == "api-key" ||
            lower == "proxy-authorization")
            return true;
    }
    return false;
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == u"https" ? 443 : 80) == b.port(b.scheme() == u"https" ? 443 : 80);
}

// valueToKey() returns null for a value without an enumerator; the number is reported then.
QString replyErrorName(QNetworkReply::NetworkError code)
{
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    return name ? QString::fromLatin1(name) : QString::number(int(code));
}
} // namespace

struct HTTPRequestHandle::State
{
    // Atomic because cancel() sets it from the caller's thread while the queue reads it before
    // starting callbacks.
    std::atomic<bool> cancelled{false};
    // Weak, so that a handle kept longer than the client does not keep the shared state alive;
    // cancel() then has nothing left to abort.
    std::weak_ptr<HTTPClient::Shared> client;

    // Touched only on the client's queue.
    HTTPRequest request;
    bool streaming = false;
    std::function<void(const HTTPResponse&)> completion;
    StreamHandlers handlers;
    // Becomes null by itself when the reply is deleted, which is why the handlers test it before
    // use.
    QPointer<QNetworkReply> reply;
    TimerHandle deadline;
    TimerHandle idle;
    qint64 received = 0;
    int redirects = 0;
    bool headDelivered = false;
    // Set once, by finish() or by cancel(); signals and timers that arrive later see it and do
    // nothing.
    bool done = false;
    HTTPError pendingError = HTTPError::None; // set when we abort the reply ourselves
    HTTPResponse response;
};

struct HTTPClient::Shared
{
    SerialQueue* queue = nullptr;
    QNetworkAccessManager* manager = nullptr;
    // Keeps a request alive after start() returns. The reply's handlers hold weak pointers, so a
    // request whose caller threw the handle away would otherwise disappear before its answer came.
    std::set<std::shared_ptr<HTTPRequestHandle::State>> active;
    bool closed = false;

    // The manager is made by the first request, on the queue, rather than in the client's
    // constructor, which may run on another thread.
    QNetworkAccessManager& network()
    {
        if (!manager) {
            manager = new QNetworkAccessManager();
            manager->moveToThread(queue->context()->thread());
        }
        return *manager;
    }

    // Runs on the queue. closed is set first, so a start() still waiting in the queue returns
    // without sending. The replies are deleted before the manager because they are its children.
    void teardown()
    {
        closed = true;
        for (const auto& state : active) {
            state->cancelled = true;
            state->deadline.cancel();
            state->idle.cancel();
            if (state->reply) {
                // Must come before abort(), which emits finished: our handler would call finish()
                // and erase the request from the set this loop is walking.
                QObject::disconnect(state->reply, nullptr, state->reply, nullptr);
                state->reply->abort();
                delete state->reply.data();
            }
        }
        active.clear();
        delete manager;
        manager = nullptr;
    }
};

QByteArray HTTPResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString errorName(HTTPError error)
{
    switch (error) {
    case HTTPError::None:
        return QStringLiteral("none");
    case HTTPError::InsecureURL:
        return QStringLiteral("insecure or invalid URL");
    case HTTPError::Transport:
        return QStringLiteral("transport error");
    case HTTPError::Timeout:
        return QStringLiteral("timed out");
    case HTTPError::TooLarge:
        return QStringLiteral("response too large");
    case HTTPError::Redirect:
        return QStringLiteral("redirect refused");
    }
    return {};
}

QString unreachableReason(HTTPUnreachable cause)
{
    switch (cause) {
    case HTTPUnreachable::None:
        return {};
    case HTTPUnreachable::Refused:
        return QStringLiteral("the connection was refused");
    case HTTPUnreachable::NoRoute:
        return QStringLiteral("there is no route to it (is the network down?)");
    case HTTPUnreachable::NameNotFound:
        return QStringLiteral("its name was not found");
    case HTTPUnreachable::TLS:
        return QStringLiteral("a secure connection could not be set up");
    case HTTPUnreachable::TimedOut:
        return QStringLiteral("it did not answer in time");
    case HTTPUnreachable::Other:
        return QStringLiteral("the connection failed");
    }
    return {};
}

namespace {

using StatePtr = std::shared_ptr<HTTPRequestHandle::State>;

// The socket's text is consulted only for codes the switch does not name, so a refused connection
// stays Refused whatever its text says.
HTTPUnreachable unreachableFrom(QNetworkReply::NetworkError code, const QString& socketError)
{
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
        return HTTPUnreachable::Refused;
    case QNetworkReply::HostNotFoundError:
        return HTTPUnreachable::NameNotFound;
    case QNetworkReply::SslHandshakeFailedError:
        return HTTPUnreachable::TLS;
    case QNetworkReply::TimeoutError:
        return HTTPUnreachable::TimedOut;
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return HTTPUnreachable::NoRoute;
    default:
        break;
    }
    // Qt reports an unreachable network or host as an unknown error with the socket's text.
    if (socketError.contains(QLatin1String("unreachable"), Qt::CaseInsensitive))
        return HTTPUnreachable::NoRoute;
    return HTTPUnreachable::Other;
}

// Replaces the headers instead of adding to them. Without an HTTP status the attribute is invalid
// and status becomes 0.
void fillHead(const StatePtr& state)
{
    QNetworkReply* reply = state->reply;
    if (!reply)
        return;
    state->response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    state->response.headers.clear();
    for (const auto& pair : reply->rawHeaderPairs())
        state->response.headers.append({pair.first, pair.second});
}

// Called for the first chunk and again when the reply finishes, so an answer without a body still
// gets its head. The flag is set before the callback runs. onResponse may cancel the request, so
// callers look at cancelled or done afterwards.
void deliverHead(const StatePtr& state)
{
    if (state->headDelivered)
        return;
    state->headDelivered = true;
    fillHead(state);
    if (state->streaming && state->handlers.onResponse && !state->cancelled)
        state->handlers.onResponse(state->response);
}

// Ends the reply; Qt closes its connection when it was still running.
void dropReply(const StatePtr& state)
{
    if (QNetworkReply* reply = state->reply) {
        // Only our own handlers (their context is the reply): Qt's internal connections carry
        // the abort to the network thread.
        QObject::disconnect(reply, nullptr, reply, nullptr);
        if (reply->isRunning())
            reply->abort();
        // Not a plain delete: this often runs inside a signal of the same reply, which must
        // outlive its own emission.
        reply->deleteLater();
    }
}

// A finished request lets go of its callbacks, and of whatever they hold (which may hold the
// request's handle in turn). Released later on the queue: one of them may be running now.
void releaseCallbacks(HTTPClient::Shared& shared, const StatePtr& state)
{
    shared.queue->async(
        [handlers = std::move(state->handlers), completion = std::move(state->completion)] {});
    // A moved-from std::function may still hold something, so both are emptied explicitly.
    state->handlers = {};
    state->completion = nullptr;
}

// The single place that reports a result. done is set first, so a second call returns at once.
// Timers, reply and the entry in the active set are gone before the callback runs, and the
// callbacks are released after it.
void finish(HTTPClient::Shared& shared, const StatePtr& state, HTTPError error, const QString& detail)
{
    if (state->done)
        return;
    state->done = true;
    state->deadline.cancel();
    state->idle.cancel();
    dropReply(state);
    StatePtr keep = state;
    shared.active.erase(state);

    HTTPResponse& response = keep->response;
    response.error = error;
    // A deadline or idle timer knows no network cause, so the reason shown to a user is filled in
    // here.
    if (error == HTTPError::Timeout && response.unreachable == HTTPUnreachable::None)
        response.unreachable = HTTPUnreachable::TimedOut;
    // Builds the text in steps. A Transport error with Refused and the detail
    // ConnectionRefusedError becomes "could not connect: the connection was refused
    // (ConnectionRefusedError) for " and the redacted URL. A timeout keeps "timed out", although
    // its unreachable field is set as well.
    if (error != HTTPError::None) {
        response.errorString = errorName(error);
        if (response.unreachable != HTTPUnreachable::None && error == HTTPError::Transport)
            response.errorString =
                QStringLiteral("could not connect: ") + unreachableReason(response.unreachable);
        if (!detail.isEmpty())
            response.errorString += QStringLiteral(" (") + detail + QLatin1Char(')');
        response.errorString += QStringLiteral(" for ") + redactedURL(keep->request.url);
    }
    if (!keep->cancelled) {
        if (keep->streaming) {
            if (keep->handlers.onComplete)
                keep->handlers.onComplete(response);
        } else if (keep->completion) {
            keep->completion(response);
        }
    }
    releaseCallbacks(shared, keep);
}

void abortWith(HTTPClient::Shared& shared, const StatePtr& state, HTTPError error, const QString& detail = {})
{
    finish(shared, state, error, detail);
}

// Starts the idle limit afresh: once when the request is sent, so waiting for the first byte
// counts too, and again for each chunk that is not empty. The old timer is cancelled first, or it
// would end a request that is still receiving.
void armIdle(HTTPClient::Shared& shared, const StatePtr& state)
{
    if (state->request.idleTimeout.count() <= 0)
        return;
    state->idle.cancel();
    std::weak_ptr<HTTPRequestHandle::State> weak = state;
    HTTPClient::Shared* sharedPtr = &shared;
    state->idle = shared.queue->clock().schedule(
        state->request.idleTimeout, shared.queue->context(), [weak, sharedPtr] {
            if (auto s = weak.lock())
                abortWith(*sharedPtr, s, HTTPError::Timeout, QStringLiteral("no data"));
        });
}

void start(HTTPClient::Shared& shared, const StatePtr& state)
{
    // No callback is called here. The state is dropped with its completion, which is how a thread
    // blocked in sendAndWait() learns that the client has closed.
    if (state->cancelled || shared.closed)
        return;
    shared.active.insert(state);
    const HTTPRequest& request = state->request;
    if (!isAllowedURL(request.url)) {
        log().error(QStringLiteral("refused request to %1: only https may leave this machine")
                        .arg(redactedURL(request.url)));
        finish(shared, state, HTTPError::InsecureURL, {});
        return;
    }

    QNetworkRequest qrequest(request.url);
    // Cookies go out only if the request's own headers hold them, and answers are neither taken
    // from a cache nor stored in one.
    qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Under the user-verified policy Qt waits at each hop for redirectAllowed(), which the handler
    // below emits or withholds. With maxRedirects at 0 a 3xx answer is handed to the caller like
    // any other status.
    if (request.maxRedirects > 0) {
        qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                              QNetworkRequest::UserVerifiedRedirectPolicy);
        qrequest.setMaximumRedirectsAllowed(request.maxRedirects);
    } else {
        qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                              QNetworkRequest::ManualRedirectPolicy);
    }
    // A compressing server holds small chunks back until its compressor flushes, and a stream
    // would then arrive in lumps.
    if (state->streaming)
        qrequest.setRawHeader("Accept-Encoding", "identity");
    // These come last, and setRawHeader() replaces a header of the same name: a caller's own
    // Accept-Encoding wins over the one above, and of two equal names in the list the later one is
    // sent.
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value);

    QNetworkReply* reply = shared.network().sendCustomRequest(qrequest, request.method, request.body);
    boundReadBuffer(reply);
    state->reply = reply;
    HTTPClient::Shared* sharedPtr = &shared;
    std::weak_ptr<HTTPRequestHandle::State> weak = state;

    // Unlike the idle timer this one is never restarted, so a stream that keeps sending still ends
    // here.
    state->deadline =
        shared.queue->clock().schedule(request.timeout, shared.queue->context(), [weak, sharedPtr] {
            if (auto s = weak.lock())
                abortWith(*sharedPtr, s, HTTPError::Timeout, {});
        });
    armIdle(shared, state);

    QObject::connect(reply, &QNetworkReply::redirected, reply, [weak, sharedPtr](const QUrl& target) {
        auto s = weak.lock();
        if (!s || s->done)
            return;
        const bool credentials = carriesCredentials(s->request.headers);
        // The count is raised before the comparison: with maxRedirects 2, hops 1 and 2 pass. A
        // request with credentials is compared with its original URL, not with the previous hop,
        // because its headers go along to the target.
        if (++s->redirects <= s->request.maxRedirects && isAllowedURL(target) &&
            (!credentials || sameOrigin(s->request.url, target))) {
            emit s->reply->redirectAllowed();
            boundReadBuffer(s->reply);
        } else {
            abortWith(*sharedPtr, s, HTTPError::Redirect, redactedURL(target));
        }
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak, sharedPtr] {
        auto s = weak.lock();
        if (!s || s->done || !s->reply)
            return;
        const QVariant length = s->reply->header(QNetworkRequest::ContentLengthHeader);
        const int status = s->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // When redirects are followed, the length of a 3xx answer's own body does not matter: it
        // is not the answer the caller waits for.
        const bool redirecting = status >= 300 && status < 400 && s->request.maxRedirects > 0;
        // Refuses an oversized answer before its body is read. A missing or too small
        // Content-Length passes here and is caught by the byte count in readyRead.
        if (!redirecting && length.isValid() && length.toLongLong() > s->request.maxResponseBytes)
            abortWith(*sharedPtr, s, HTTPError::TooLarge, {});
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, sharedPtr] {
        auto s = weak.lock();
        if (!s || s->done || !s->reply)
            return;
        const QByteArray chunk = s->reply->readAll();
        if (chunk.isEmpty())
            return;
        armIdle(*sharedPtr, s);
        // Counted before delivery, so the chunk that crosses the limit is not passed on, though a
        // stream has already seen the earlier ones. With the default limit 8388608 bytes pass and
        // one more ends the request.
        s->received += chunk.size();
        if (s->received > s->request.maxResponseBytes) {
            abortWith(*sharedPtr, s, HTTPError::TooLarge, {});
            return;
        }
        deliverHead(s);
        // onResponse may just have cancelled the request, and onData must not follow.
        if (s->cancelled || s->done)
            return;
        if (s->streaming) {
            if (s->handlers.onData)
                s->handlers.onData(chunk);
        } else {
            s->response.body += chunk;
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak, sharedPtr] {
        auto s = weak.lock();
        if (!s || s->done || !s->reply)
            return;
        // Takes the bytes that no readyRead has handed over yet; they go through the same limit
        // and delivery as a chunk.
        const QByteArray rest = s->reply->readAll();
        const QNetworkReply::NetworkError failure = s->reply->error();
        // A status or a body byte proves that a server was reached. If the connection breaks after
        // that, the request ends at the bottom of this handler as Transport with unreachable left
        // at None.
        const bool answered =
            s->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() || s->received > 0;
        if (failure != QNetworkReply::NoError && int(failure) < 200 && !answered && rest.isEmpty()) {
            // No server answered: there is no head to report, only why the server was not reached.
            s->response.unreachable = unreachableFrom(failure, s->reply->errorString());
            finish(*sharedPtr, s, HTTPError::Transport, replyErrorName(failure));
            return;
        }
        if (!rest.isEmpty()) {
            s->received += rest.size();
            if (s->received > s->request.maxResponseBytes) {
                abortWith(*sharedPtr, s, HTTPError::TooLarge, {});
                return;
            }
        }
        deliverHead(s);
        if (s->done)
            return;
        if (!rest.isEmpty() && !s->cancelled) {
            if (s->streaming) {
                if (s->handlers.onData)
                    s->handlers.onData(rest);
            } else {
                s->response.body += rest;
            }
        }
        // HTTP statuses (4xx, 5xx) are answers, not failures; codes below 200 are the
        // connection's own errors, also when a status had already arrived (a cut stream).
        const QNetworkReply::NetworkError code = s->reply->error();
        // A 404 arrives as ContentNotFoundError, which is 203, and finishes with None and status
        // 404. A connection closed early is RemoteHostClosedError, which is 2, and finishes as
        // Transport.
        if (code != QNetworkReply::NoError && int(code) < 200)
            finish(*sharedPtr, s, HTTPError::Transport, replyErrorName(code));
        else
            finish(*sharedPtr, s, HTTPError::None, {});
    });
}

} // namespace

// The bound is set at once and again from the event loop. The queued call has the reply as its
// context, so Qt discards it if the reply is deleted first.
void boundReadBuffer(QNetworkReply* reply)
{
    // Unbounded, Qt holds a fast reply back from readyRead and handles an abort only once the
    // server pauses; bounded, it stops reading the socket until we have taken what it holds.
    constexpr qint64 bytes = 256 * 1024;
    reply->setReadBufferSize(bytes);
    // Qt hands the bound to its network thread only while the request runs there, and a request
    // with a body (or one that follows a redirect) starts there later, from the event queue.
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(bytes); }, Qt::QueuedConnection);
}

void HTTPRequestHandle::cancel() const
{
    // exchange() lets just the first of several callers continue, whichever threads they are on.
    if (!m_state || m_state->cancelled.exchange(true))
        return;
    auto shared = m_state->client.lock();
    if (!shared)
        return;
    // The abort may run after this handle is gone, so it holds its own pointers to the state and
    // to Shared.
    auto state = m_state;
    auto abortNow = [shared, state] {
        state->deadline.cancel();
        state->idle.cancel();
        // Set directly instead of through finish(), so nothing is reported. If start() has not run
        // yet, there is no entry to erase and no reply to drop, and start() will return on seeing
        // cancelled.
        state->done = true;
        shared->active.erase(state);
        dropReply(state);
        releaseCallbacks(*shared, state);
    };
    if (shared->queue->isCurrent())
        abortNow();
    else
        shared->queue->async(abortNow);
}

HTTPClient::HTTPClient(SerialQueue& queue) : m_queue(queue), m_shared(std::make_shared<Shared>())
{
    m_shared->queue = &queue;
}

// Requests, timers and replies belong to the queue, so teardown() runs there, directly when the
// destructor is already on it. Posted start() calls hold Shared themselves and find it closed.
HTTPClient::~HTTPClient()
{
    auto shared = m_shared;
    if (m_queue.isCurrent())
        shared->teardown();
    else
        m_queue.sync([shared] { shared->teardown(); });
}

// The state is complete before it is posted, since from then on it belongs to the queue. The
// handle is valid even for a URL that start() refuses; that error arrives through completion.
HTTPRequestHandle HTTPClient::send(HTTPRequest request, std::function<void(const HTTPResponse&)> completion)
{
    auto state = std::make_shared<HTTPRequestHandle::State>();
    state->request = std::move(request);
    state->completion = std::move(completion);
    state->client = m_shared;
    HTTPRequestHandle handle;
    handle.m_state = state;
    auto shared = m_shared;
    m_queue.async([shared, state] { start(*shared, state); });
    return handle;
}

HTTPRequestHandle HTTPClient::stream(HTTPRequest request, StreamHandlers handlers)
{
    auto state = std::make_shared<HTTPRequestHandle::State>();
    state->request = std::move(request);
    // Read by start() to choose the encoding header and by finish() to choose onComplete over
    // completion.
    state->streaming = true;
    state->handlers = std::move(handlers);
    state->client = m_shared;
    HTTPRequestHandle handle;
    handle.m_state = state;
    auto shared = m_shared;
    m_queue.async([shared, state] { start(*shared, state); });
    return handle;
}

HTTPResponse HTTPClient::sendAndWait(HTTPRequest request)
{
    // The completion runs on the client's queue, so waiting there would block the very thread that
    // has to deliver the answer.
    Q_ASSERT(!m_queue.isCurrent());
    auto promise = std::make_shared<std::promise<HTTPResponse>>();
    std::future<HTTPResponse> future = promise->get_future();
    // Copied because the request is moved away in the next statement, while the error text below
    // still needs the URL.
    const QUrl url = request.url;
    send(std::move(request), [promise](const HTTPResponse& response) { promise->set_value(response); });
    // Only the request holds the promise now: dropped unanswered, it breaks instead of waiting.
    promise.reset();
    try {
        // Throws future_error when the completion is destroyed without being called, as that
        // destroys the last reference to the promise.
        return future.get();
    } catch (const std::future_error&) {
        // Dropped unanswered: the client or its queue stopped first (the process is ending).
        HTTPResponse response;
        response.error = HTTPError::Transport;
        response.errorString = QStringLiteral("the request was dropped unanswered: the application is closing, for ") + redactedURL(url);
        return response;
    }
}

} // namespace platform::net
