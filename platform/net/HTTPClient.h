#pragma once

#include "core/SerialQueue.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

namespace platform::net {

enum class HTTPError {
    None,
    InsecureURL, // not https (or loopback http in tests): nothing was sent
    Transport,   // DNS, TLS, connection refused or reset, ...
    Timeout,
    TooLarge, // the answer passed maxResponseBytes
    Redirect, // a redirect we would not follow
};

// Why a server could not be reached (with Transport and Timeout errors): what a user is told.
enum class HTTPUnreachable {
    None,
    Refused,      // nothing listens there
    NoRoute,      // no network, or no way to the host
    NameNotFound, // the host name does not resolve
    TLS,          // the secure connection could not be set up
    TimedOut,
    Other,
};

// A short reason for a sentence such as "Could not reach X: <reason>."; empty for None.
QString unreachableReason(HTTPUnreachable cause);

using HTTPHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HTTPRequest
{
    QByteArray method = "GET";
    QUrl url;
    HTTPHeaders headers;
    QByteArray body;
    // From sending to the last byte.
    std::chrono::milliseconds timeout{60000};
    // For streams: this long without a byte ends the request. Zero: no idle limit.
    std::chrono::milliseconds idleTimeout{0};
    // Body bytes (streamed or not) beyond this end the request with TooLarge.
    qint64 maxResponseBytes = 8 * 1024 * 1024;
    // Followed only to allowed URLs; with credentials in the headers only within one origin.
    int maxRedirects = 0;
};

struct HTTPResponse
{
    int status = 0;
    HTTPHeaders headers;
    QByteArray body; // empty for streams: the bytes went to onData
    HTTPError error = HTTPError::None;
    // For logs and diagnostics: never holds the URL's path, query or any header value.
    QString errorString;
    HTTPUnreachable unreachable = HTTPUnreachable::None;

    QByteArray header(const QByteArray& name) const; // case-insensitive, first match
    bool succeeded() const { return error == HTTPError::None && status >= 200 && status < 300; }
};

struct StreamHandlers
{
    std::function<void(const HTTPResponse& head)> onResponse;   // once: status and headers
    std::function<void(const QByteArray& chunk)> onData;        // every chunk as it arrives
    std::function<void(const HTTPResponse& result)> onComplete; // once, last (status, error)
};

// Cancels one request from any thread. After cancel() returns no callback of the request
// starts; the connection is closed, so the server sees the request go away.
class HTTPRequestHandle
{
public:
    HTTPRequestHandle() = default;
    void cancel() const;
    bool isValid() const { return m_state != nullptr; }

    struct State;

private:
    friend class HTTPClient;
    std::shared_ptr<State> m_state;
};

// HTTPS requests run on the caller's serial queue; every callback runs there too. Nothing
// leaves the machine unless isAllowedURL() says so, and no URL path, query or header value
// reaches a log line.
class HTTPClient
{
public:
    explicit HTTPClient(SerialQueue& queue);
    // Aborts what is still running; no callback runs afterwards.
    ~HTTPClient();

    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    SerialQueue& queue() const { return m_queue; }

    HTTPRequestHandle send(HTTPRequest request, std::function<void(const HTTPResponse&)> completion);
    HTTPRequestHandle stream(HTTPRequest request, StreamHandlers handlers);

    // Waits for the answer; never call it from the client's queue.
    HTTPResponse sendAndWait(HTTPRequest request);

    struct Shared; // opaque: the requests' state on the queue

private:
    SerialQueue& m_queue;
    std::shared_ptr<Shared> m_shared;
};

QString errorName(HTTPError error);

// Bounds what Qt's network thread reads of a reply ahead of its reader: unbounded, a server
// that sends without pause is read whole before any limit of ours, or our abort, takes effect.
// Call it when the reply is created and each time a redirect is allowed.
void boundReadBuffer(QNetworkReply* reply);

} // namespace platform::net
