/*
 * Sends one streaming request to an AI provider and feeds the reply into an AIStreamState.
 * startAIStreamRequest() only queues the work; on the transport's queue the key is read, the
 * request sent and one RequestState shared by its handlers. A 2xx body passes through the event
 * parser to the dialect's onPayload, while other bodies are collected for their error code. Once
 * the request runs, its result is reported through RequestState::end(), which acts once; a
 * cancelled stream is dropped without a report.
 */
#include "AIStreamRequest.h"

#include "APIKeyStore.h"
#include "core/Logger.h"
#include "net/ServerSentEvents.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AIClient"));
    return logger;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Returns a view into the same bytes, valid only as long as they are. Text made up of blanks alone
// comes back empty.
QByteArrayView trimmedBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// Kept alive by the transport handlers that capture it.
struct RequestState
{
    std::shared_ptr<AIStreamState> stream;
    AIProviderDialect dialect;
    AIStreamLimits limits;
    platform::net::ServerSentEventParser parser;
    // 0 until the response head arrives, which does not count as success.
    int status = 0;
    bool headSeen = false;
    QByteArray errorBody;
    bool done = false;
    bool endSeen = false;
    // Left by the line handler, which can only return true or false, for handleParserStatus() to
    // report.
    std::optional<AIClientError> failure;
    platform::net::HTTPRequestHandle handle;

    void end(std::optional<AIStreamError> error = std::nullopt)
    {
        if (done)
            return;
        // Set before the calls below, so a handler that runs because of the cancel finds the
        // request already ended. The result is recorded before the connection is closed.
        done = true;
        stream->finish(std::move(error));
        handle.cancel();
    }
    void endWith(const AIClientError& error)
    {
        end(AIStreamError{error, platform::net::HTTPError::None, {}});
    }

    bool isSuccess() const { return status >= 200 && status <= 299; }

    void finishErrorBody()
    {
        // The body itself never leaves here: it can quote the prompt or the key.
        const AIClientError error = AIClientError::httpError(status, errorBody);
        // Logs the filtered code and the size of the part that was kept, at most
        // maxErrorBodyBytes.
        log().error(QStringLiteral("%1 %2: %3 error, %4 bytes")
                        .arg(dialect.logName)
                        .arg(status)
                        .arg(error.errorCode().isEmpty() ? QStringLiteral("unknown") : error.errorCode())
                        .arg(errorBody.size()));
        endWith(error);
    }

    void handleParserStatus(platform::net::ServerSentEventParser::Status parsed)
    {
        using Status = platform::net::ServerSentEventParser::Status;
        // A stop with a failure left behind ends in that error, one without is the normal end. A
        // status not named here means more data may follow.
        if (parsed == Status::Stopped) {
            if (failure)
                endWith(*failure);
            else
                end();
        } else if (parsed == Status::LineTooLong || parsed == Status::EventTooLarge) {
            endWith(AIClientError::decodingFailed(QStringLiteral("an event line was too long")));
        }
    }
};

} // namespace

qint64 integerMember(const QJsonObject& object, const QString& name)
{
    const QJsonValue value = object.value(name);
    // A missing member or a number sent as text, such as "12", counts as 0.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // 12.5 gives 0. The bound lies just below 2 to the power of 53 (about 9.007e15), up to which a
    // double holds whole numbers exactly, so the conversion neither rounds nor overflows.
    if (number != std::floor(number) || std::fabs(number) > 9.0e15)
        return 0;
    return qint64(number);
}

void startAIStreamRequest(const std::shared_ptr<AITransport>& transport, const QUrl& endpoint,
                          const AIStreamLimits& limits, AIProviderDialect dialect,
                          const std::shared_ptr<AIStreamState>& stream)
{
    // Even the key is read on the queue, so the caller does not wait for it. The lambda is mutable
    // so that it can move its dialect on into the state.
    transport->queue().async([transport, endpoint, limits, dialect = std::move(dialect), stream]() mutable {
        // The stream may have been cancelled while this waited its turn; then no key is read and
        // no connection opened.
        if (stream->isTerminated())
            return;
        const std::optional<QString> key = APIKeyStore::get(dialect.provider);
        if (!key || key->isEmpty()) {
            stream->finish(AIStreamError{AIClientError::missingAPIKey(dialect.provider), {}, {}});
            return;
        }
        auto state = std::make_shared<RequestState>();
        state->stream = stream;
        state->limits = limits;
        state->parser = platform::net::ServerSentEventParser({limits.maxLineBytes, limits.maxLineBytes});
        // The local dialect is moved from here on; later code must use state->dialect.
        state->dialect = std::move(dialect);

        platform::net::HTTPRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.headers = state->dialect.headers(*key);
        request.body = state->dialect.body;
        request.timeout = limits.total;
        request.idleTimeout = limits.idle;
        request.maxResponseBytes = limits.maxResponseBytes;

        // Each line by itself: only "data:" lines count, trimmed of blanks and tabs.
        std::weak_ptr<RequestState> weak = state;
        // The parser is a member of the state, so a strong pointer in its handler would make a
        // cycle and the state would never be freed.
        state->parser.setLineHandler([weak](QByteArrayView line) {
            auto s = weak.lock();
            if (!s || !line.startsWith("data:"))
                return true;
            // 5 is the length of "data:", so "data: {}" gives "{}". The bytes are copied because
            // the dialect takes a QByteArray.
            const QByteArray payload = trimmedBlanks(line.sliced(5)).toByteArray();
            const AIProviderDialect::Outcome outcome = s->dialect.onPayload(payload, *s->stream);
            if (outcome.action == AIProviderDialect::Action::goOn)
                return true;
            s->endSeen = outcome.action == AIProviderDialect::Action::stop;
            s->failure = outcome.error;
            return false;
        });

        platform::net::StreamHandlers handlers;
        handlers.onResponse = [state](const platform::net::HTTPResponse& head) {
            // No status: whatever went wrong, the transport's own error follows with the end.
            if (head.status <= 0)
                return;
            state->headSeen = true;
            state->status = head.status;
        };
        handlers.onData = [state](const QByteArray& chunk) {
            // Chunks already under way can arrive after the end.
            if (state->done)
                return;
            if (state->stream->isTerminated()) {
                // The reader has gone. Marking the request done also keeps onComplete from logging
                // or reporting the cancel as a failure.
                state->done = true;
                state->handle.cancel();
                return;
            }
            if (state->isSuccess()) {
                state->handleParserStatus(state->parser.feed(chunk));
                return;
            }
            state->errorBody += chunk;
            // An error page has no business being long: keep the start and stop reading.
            if (state->errorBody.size() >= state->limits.maxErrorBodyBytes) {
                // With a limit of 64 KiB, 60 KiB held plus a chunk of 10 KiB is cut back to 64.
                // JSON cut in the middle no longer parses, so the code is then logged as
                // "unknown".
                state->errorBody.truncate(state->limits.maxErrorBodyBytes);
                state->finishErrorBody();
            }
        };
        handlers.onComplete = [state](const platform::net::HTTPResponse& result) {
            if (state->done)
                return;
            // Checked before the status, since a connection can break after a 200 head has
            // arrived.
            if (result.error != platform::net::HTTPError::None) {
                log().error(
                    QStringLiteral("%1 request failed: %2").arg(state->dialect.logName, result.errorString));
                // Without a client error, AIStreamError::description() uses the transport fields
                // and this name.
                state->end(AIStreamError{std::nullopt, result.error, result.errorString, result.unreachable,
                                         state->dialect.logName});
                return;
            }
            if (!state->headSeen || result.status <= 0) {
                state->endWith(AIClientError::decodingFailed(QStringLiteral("response not HTTP")));
                return;
            }
            state->status = result.status;
            if (!state->isSuccess()) {
                // Error bodies that stayed below the limit are reported here.
                state->finishErrorBody();
                return;
            }
            // If this last step still brings the end marker or an error, done is set and the
            // message for a cut-off reply is skipped.
            state->handleParserStatus(state->parser.finish());
            if (state->done)
                return;
            // The body ended without the provider's end marker: the reply was cut short.
            log().error(QStringLiteral("%1 stream ended without its end marker").arg(state->dialect.logName));
            state->endWith(
                AIClientError::decodingFailed(QStringLiteral("the reply ended before it was complete")));
        };

        state->handle = transport->http().stream(std::move(request), std::move(handlers));
        // Lets AIStream::cancel() close the connection. If the stream was cancelled in the
        // meantime, setRequest() cancels the handle at once.
        stream->setRequest(state->handle);
    });
}
