/*
 * Sends GET requests to Graph with the user's access token and renews that token when Graph
 * rejects it. getRaw() builds an address and hands it to getURL(), which copies the token, sends
 * through issue() and, on a 401, gets a new token from tokenAfterRejection() for one more try. The
 * mutex guards the bundle and the refreshing flag; it is released before network calls and before
 * the keychain is cleared, so isConnected() needn't wait for a slow reply. Code that changes the
 * bundle must hold it.
 */
#include "MSGraphClient.h"

#include "MSGraphAuth.h"
#include "core/Logger.h"
#include "net/HTTPClient.h"

#include <QUrlQuery>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("MSGraphClient"));
    return logger;
}

} // namespace

// The stored sign-in is read once, here. A sign-in completed later reaches this object through
// setBundle().
MSGraphClient::MSGraphClient(MSGraphConfiguration configuration)
    : m_configuration(std::move(configuration)), m_bundle(MSGraphTokenStore::load())
{
}

bool MSGraphClient::isConnected() const
{
    std::lock_guard lock(m_mutex);
    return m_bundle.has_value();
}

std::optional<MSGraphAccount> MSGraphClient::connectedAccount() const
{
    std::lock_guard lock(m_mutex);
    return m_bundle ? std::optional<MSGraphAccount>(m_bundle->account) : std::nullopt;
}

void MSGraphClient::setBundle(const std::optional<MSGraphTokenBundle>& bundle)
{
    std::lock_guard lock(m_mutex);
    m_bundle = bundle;
}

void MSGraphClient::disconnect()
{
    {
        std::lock_guard lock(m_mutex);
        m_bundle.reset();
    }
    // Runs after the lock's scope has ended, so other threads don't wait for the keychain.
    MSGraphTokenStore::clear();
}

MSGraphResult<MSGraphClient::Response> MSGraphClient::issue(const QUrl& url, const QString& accessToken)
{
    platform::net::HTTPRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + accessToken.toUtf8()}, {"Prefer", preferHeader}};
    // Only a failure to get a reply becomes an error here. A 401 or a 500 is returned as a success
    // with its status, for getURL() to judge.
    const platform::net::HTTPResponse response = MSGraphAuth::send(request);
    if (response.error != platform::net::HTTPError::None)
        return MSGraphResult<Response>::failure(
            {MSGraphError::Kind::transport, response.errorString.isEmpty()
                                                ? platform::net::errorName(response.error)
                                                : response.errorString});
    return MSGraphResult<Response>::success({response.status, response.body});
}

MSGraphResult<QString> MSGraphClient::tokenAfterRejection(const QString& rejected)
{
    std::unique_lock lock(m_mutex);
    // If requests A and B were both rejected with token T1, A refreshes while B waits here; B then
    // finds T2 in the bundle and uses it without a second refresh. The bundle may also be gone
    // after the wait, hence the check that follows.
    m_refreshDone.wait(lock, [this] { return !m_refreshing; });
    if (!m_bundle)
        return MSGraphResult<QString>::failure({MSGraphError::Kind::notConnected, {}});
    // Another request refreshed while this one waited for its answer: use that token.
    if (m_bundle->accessToken != rejected)
        return MSGraphResult<QString>::success(m_bundle->accessToken);
    // A copy, because the lock is released during the refresh and another thread may replace or
    // reset m_bundle meanwhile.
    const MSGraphTokenBundle current = *m_bundle;
    m_refreshing = true;
    lock.unlock();

    log().notice(QStringLiteral("Graph returned 401; refreshing access token"));
    const MSGraphResult<MSGraphTokenBundle> refreshed =
        MSGraphAuth::refresh(current.refreshToken, current.account, m_configuration);

    lock.lock();
    // Woken threads can't go on until this one releases the lock, so they see the new bundle or
    // its removal. After a failure that keeps the sign-in they find the old token and refresh in
    // turn.
    m_refreshing = false;
    m_refreshDone.notify_all();
    if (refreshed.ok()) {
        m_bundle = *refreshed.value;
        return MSGraphResult<QString>::success(refreshed.value->accessToken);
    }
    const MSGraphError& error = *refreshed.error;
    // Only a refused grant ends the sign-in. The error becomes refreshFailed, which the calendar
    // provider reports as missing permission.
    if (error.kind == MSGraphError::Kind::tokenExchangeFailed && error.grantRejected) {
        m_bundle.reset();
        lock.unlock();
        MSGraphTokenStore::clear();
        log().notice(QStringLiteral("refresh refused by the identity platform; the sign-in was removed"));
        return MSGraphResult<QString>::failure({MSGraphError::Kind::refreshFailed, error.description()});
    }
    // A network failure or a server fault says nothing about the sign-in: keep it for the next try.
    log().notice(QStringLiteral("refresh failed, keeping the sign-in: %1").arg(error.description()));
    return MSGraphResult<QString>::failure(error);
}

MSGraphResult<QByteArray> MSGraphClient::getRaw(const QString& path, const QueryItems& queryItems)
{
    QUrl url(m_configuration.graphBase() + path);
    if (!queryItems.isEmpty()) {
        QUrlQuery query;
        // Names and values are encoded before they enter QUrlQuery, which would leave a "+" as it
        // is: "a+b" must travel as "a%2Bb". "$" is exempt in names so that "$top" stays readable.
        for (const auto& [name, value] : queryItems)
            query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name, "$")),
                               QString::fromLatin1(QUrl::toPercentEncoding(value, ":/")));
        url.setQuery(query.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return getURL(url);
}

MSGraphResult<QByteArray> MSGraphClient::getURL(const QUrl& url)
{
    // The bearer token goes nowhere but the Graph base address.
    const QString base = m_configuration.graphBase() + QLatin1Char('/');
    // The base ends in a slash so that only paths below it match; without it "/v1.0x/me" on the
    // same host would pass as well.
    if (!url.toString(QUrl::FullyEncoded).startsWith(base))
        return MSGraphResult<QByteArray>::failure(
            {MSGraphError::Kind::http, QStringLiteral("refused an address outside Microsoft Graph")});
    QString token;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bundle)
            return MSGraphResult<QByteArray>::failure({MSGraphError::Kind::notConnected, {}});
        token = m_bundle->accessToken;
    }
    MSGraphResult<Response> first = issue(url, token);
    if (!first.ok())
        return MSGraphResult<QByteArray>::failure(*first.error);
    Response answer = *first.value;
    if (answer.status == 401) {
        const MSGraphResult<QString> renewed = tokenAfterRejection(token);
        if (!renewed.ok())
            return MSGraphResult<QByteArray>::failure(*renewed.error);
        // This is the last try: a second 401 falls through to the status check and is returned as
        // an http error.
        MSGraphResult<Response> second = issue(url, *renewed.value);
        if (!second.ok())
            return MSGraphResult<QByteArray>::failure(*second.error);
        answer = *second.value;
    }
    // The status and Graph's error code only: the body may echo the request, token included.
    if (answer.status >= 400)
        return MSGraphResult<QByteArray>::failure(
            {MSGraphError::Kind::http,
             answer.body.isEmpty() ? QString() : MSGraphError::replyCode(answer.body), answer.status});
    return MSGraphResult<QByteArray>::success(answer.body);
}
