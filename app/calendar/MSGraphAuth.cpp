/*
 * Signs a user in to Microsoft Graph with the OAuth authorization code flow and PKCE, and renews
 * the tokens later. connect() opens the authorize page through a WebAuthSession; its callback
 * moves to a detached thread, where finishSignIn() takes the code, exchanges it for tokens,
 * fetches the profile and stores the bundle. The result then returns on the main queue. refresh()
 * skips the browser and the profile and posts to the same token endpoint. Requests from both paths
 * go through send() and share one client, and failures travel as MSGraphError values in the
 * results.
 */
#include "MSGraphAuth.h"

#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "net/HTTPClient.h"
#include "webauth/WebAuthSession.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>

namespace MSGraphAuth {

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("MSGraphAuth"));
    return logger;
}

// The URL-safe alphabet without padding is the form PKCE requires for the code challenge.
QString base64URL(const QByteArray& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString randomBase64URL(int bytes)
{
    // The buffer is left uninitialized because the generator overwrites it in whole 32-bit words,
    // so the byte count must be a multiple of 4. The 32 bytes used here are 8 words and become 43
    // characters, the shortest verifier PKCE allows.
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(data.data()),
                                         reinterpret_cast<quint32*>(data.data() + data.size()));
    return base64URL(data);
}

// Microsoft's access tokens live about an hour; a longer or absurd lifetime only means an earlier
// refresh, and a negative one an immediate refresh.
constexpr double kMaxTokenLifetimeSeconds = 24 * 3600;

// Prefers the client's own message and falls back to the name of the error code, so the text is
// not left blank when the client gave none.
MSGraphError transportError(const platform::net::HTTPResponse& response)
{
    return {MSGraphError::Kind::transport,
            response.errorString.isEmpty() ? platform::net::errorName(response.error) : response.errorString};
}

// Shared by the code exchange and the refresh, so both get the same error mapping and the same
// checks on the reply. Blocks until send() returns.
MSGraphResult<TokenResponse> postForm(const MSGraphConfiguration& configuration, const QByteArray& body)
{
    platform::net::HTTPRequest request;
    request.method = "POST";
    request.url = configuration.tokenURL();
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = body;
    const platform::net::HTTPResponse response = send(request);
    // Checked before the status, since a request that failed in transport has no server answer to
    // judge.
    if (response.error != platform::net::HTTPError::None)
        return MSGraphResult<TokenResponse>::failure(transportError(response));
    if (response.status >= 400) {
        MSGraphError error{MSGraphError::Kind::tokenExchangeFailed,
                           QStringLiteral("HTTP %1: ").arg(response.status) + MSGraphError::replyCode(response.body),
                           response.status};
        // The grant itself refused (revoked, expired, consent withdrawn): the sign-in is over.
        const QString code =
            QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error")).toString();
        // A body that is not JSON yields an empty code, so a 400 with an HTML page leaves this
        // false. A 503 does too, whatever code it carries, and the stored sign-in need not be
        // given up for it.
        error.grantRejected =
            (response.status == 400 || response.status == 401) &&
            (code == QLatin1String("invalid_grant") || code == QLatin1String("interaction_required"));
        return MSGraphResult<TokenResponse>::failure(error);
    }
    // Malformed JSON becomes an empty object here, so it ends in the decoding error below and
    // needs no check of its own.
    const QJsonObject o = QJsonDocument::fromJson(response.body).object();
    const QJsonValue expires = o.value(QStringLiteral("expires_in"));
    // The lifetime must be a whole JSON number: 3600 passes, while the string "3600" and the
    // number 3599.5 are refused.
    if (!o.value(QStringLiteral("access_token")).isString() ||
        !o.value(QStringLiteral("refresh_token")).isString() || !expires.isDouble() ||
        expires.toDouble() != std::floor(expires.toDouble()))
        return MSGraphResult<TokenResponse>::failure(
            {MSGraphError::Kind::decoding,
             QStringLiteral("the token reply lacks access_token, refresh_token or expires_in")});
    // 3600 stays 3600, 200000 becomes 86400 and -5 becomes 0. Clamping before the cast also keeps
    // a huge double within the range of qint64.
    const double lifetime = std::clamp(expires.toDouble(), 0.0, kMaxTokenLifetimeSeconds);
    return MSGraphResult<TokenResponse>::success({o.value(QStringLiteral("access_token")).toString(),
                                                  o.value(QStringLiteral("refresh_token")).toString(),
                                                  qint64(lifetime)});
}

// Runs the blocking part of a sign-in and stops at the first step that fails. Saving comes last,
// so a failed exchange or profile request leaves the token store untouched.
MSGraphResult<MSGraphTokenBundle> finishSignIn(const MSGraphConfiguration& configuration,
                                               const QUrl& callback, const QString& verifier)
{
    const MSGraphResult<QString> code = extractCode(callback);
    if (!code.ok())
        return MSGraphResult<MSGraphTokenBundle>::failure(*code.error);
    const MSGraphResult<TokenResponse> token = exchangeCode(configuration, *code.value, verifier);
    if (!token.ok())
        return MSGraphResult<MSGraphTokenBundle>::failure(*token.error);
    const MSGraphResult<MSGraphAccount> account = fetchAccount(configuration, token.value->accessToken);
    if (!account.ok())
        return MSGraphResult<MSGraphTokenBundle>::failure(*account.error);
    MSGraphTokenBundle bundle{token.value->accessToken, token.value->refreshToken,
                              QDateTime::currentDateTimeUtc().addSecs(token.value->expiresIn),
                              *account.value};
    // A bundle that cannot be stored fails the whole sign-in here, unlike in refresh(), which
    // carries on with the bundle in memory.
    if (auto error = MSGraphTokenStore::save(bundle))
        return MSGraphResult<MSGraphTokenBundle>::failure(*error);
    // The address is personal: the account is named by the length of its id only.
    log().notice(
        QStringLiteral("Connected Outlook (account id of %1 characters)").arg(bundle.account.id.size()));
    return MSGraphResult<MSGraphTokenBundle>::success(bundle);
}

} // namespace

// Blocks the calling thread until the reply or the timeout, so callers stay off the main thread.
platform::net::HTTPResponse send(platform::net::HTTPRequest request)
{
    // Lives until the process ends: sign-in and refresh requests may still be running on
    // detached threads while statics are destroyed.
    static auto* queue = new platform::SerialQueue(QStringLiteral("com.kestrelon.app.MSGraphHTTP"));
    static auto* client = new platform::net::HTTPClient(*queue);
    // Replaces whatever timeout the caller had set in the request.
    request.timeout = std::chrono::seconds(60);
    return client->sendAndWait(std::move(request));
}

QString randomCodeVerifier()
{
    return randomBase64URL(32);
}

QString randomState()
{
    return randomBase64URL(32);
}

QString sha256CodeChallenge(const QString& verifier)
{
    // toLatin1() would alter characters beyond Latin-1 and the hash would then belong to another
    // verifier, so non-ASCII input gives a null string. Verifiers from randomCodeVerifier() are
    // plain ASCII and pass.
    for (const QChar c : verifier)
        if (c.unicode() > 0x7f)
            return QString();
    return base64URL(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

QUrl buildAuthorizeURL(const MSGraphConfiguration& configuration, const QString& codeChallenge,
                       const QString& state)
{
    QUrl url = configuration.authorizeURL();
    QUrlQuery query;
    // response_mode has to stay "query" because extractCode() reads the code from the callback's
    // query. select_account makes Microsoft show the account picker even when the browser is
    // already signed in.
    query.setQueryItems({{QStringLiteral("client_id"), configuration.clientID},
                         {QStringLiteral("response_type"), QStringLiteral("code")},
                         {QStringLiteral("redirect_uri"), MSGraphConfiguration::redirectURI},
                         {QStringLiteral("response_mode"), QStringLiteral("query")},
                         {QStringLiteral("scope"), MSGraphConfiguration::scope},
                         {QStringLiteral("code_challenge"), codeChallenge},
                         {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                         {QStringLiteral("prompt"), QStringLiteral("select_account")},
                         {QStringLiteral("state"), state}});
    // Replaces any query the configured authorize URL already had.
    url.setQuery(query);
    return url;
}

// The first item named "code" decides, even if it is empty and another follows. A callback that
// carries only an error, as when the user declines consent, has no such item and ends as
// missingCode.
MSGraphResult<QString> extractCode(const QUrl& callback)
{
    const MSGraphError missing{MSGraphError::Kind::missingCode, {}};
    if (!callback.isValid() || !callback.hasQuery())
        return MSGraphResult<QString>::failure(missing);
    for (const auto& [name, value] : QUrlQuery(callback).queryItems(QUrl::FullyDecoded)) {
        if (name == QLatin1String("code"))
            return value.isEmpty() ? MSGraphResult<QString>::failure(missing)
                                   : MSGraphResult<QString>::success(value);
    }
    return MSGraphResult<QString>::failure(missing);
}

// Names and values are encoded separately before being joined, so a & or = inside a value cannot
// split a field. The fields a = "x y" and b = "1&2" become a=x%20y&b=1%262.
QByteArray formBody(const QList<std::pair<QString, QString>>& fields)
{
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

MSGraphResult<TokenResponse> exchangeCode(const MSGraphConfiguration& configuration, const QString& code,
                                          const QString& codeVerifier)
{
    // The server compares this request with the authorize request: redirect_uri must be the same,
    // and the verifier must hash to the challenge sent there. Change either in both places.
    return postForm(configuration,
                    formBody({{QStringLiteral("client_id"), configuration.clientID},
                              {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                              {QStringLiteral("code"), code},
                              {QStringLiteral("redirect_uri"), MSGraphConfiguration::redirectURI},
                              {QStringLiteral("code_verifier"), codeVerifier},
                              {QStringLiteral("scope"), MSGraphConfiguration::scope}}));
}

MSGraphResult<MSGraphAccount> fetchAccount(const MSGraphConfiguration& configuration,
                                           const QString& accessToken)
{
    platform::net::HTTPRequest request;
    request.url = configuration.profileURL();
    request.headers = {{"Authorization", "Bearer " + accessToken.toUtf8()}};
    const platform::net::HTTPResponse response = send(request);
    if (response.error != platform::net::HTTPError::None)
        return MSGraphResult<MSGraphAccount>::failure(transportError(response));
    if (response.status >= 400)
        return MSGraphResult<MSGraphAccount>::failure(
            {MSGraphError::Kind::meEndpointFailed,
             QStringLiteral("HTTP %1: ").arg(response.status) + MSGraphError::replyCode(response.body),
             response.status});
    const QJsonObject o = QJsonDocument::fromJson(response.body).object();
    // The id is the one field without a fallback; a profile lacking it, or a body that is not
    // JSON, fails as a decoding error.
    if (!o.value(QStringLiteral("id")).isString())
        return MSGraphResult<MSGraphAccount>::failure(
            {MSGraphError::Kind::decoding, QStringLiteral("the profile has no id")});
    // Treats a missing key and a JSON null alike as absent, so the fallbacks below apply to both.
    // An empty string counts as present and stops the fallback.
    const auto present = [&](const char* key) -> std::optional<QString> {
        const QJsonValue v = o.value(QLatin1String(key));
        return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    MSGraphAccount account;
    account.id = o.value(QStringLiteral("id")).toString();
    // Falls back from mail to userPrincipalName and then to an empty string, so an account without
    // either still signs in.
    account.email = present("mail").value_or(present("userPrincipalName").value_or(QString()));
    account.displayName = present("displayName")
                              .value_or(present("mail").value_or(
                                  present("userPrincipalName").value_or(QStringLiteral("Outlook user"))));
    return MSGraphResult<MSGraphAccount>::success(account);
}

// Held weakly so that this reference does not prolong the session; once it is gone, lock() gives
// null and cancelConnect() does nothing. There is no lock around it, so connect() and
// cancelConnect() belong on the same thread.
static std::weak_ptr<platform::WebAuthSession>& waitingSignIn()
{
    static std::weak_ptr<platform::WebAuthSession> session;
    return session;
}

// Returns while the user is still in the browser. Without a client id the completion runs before
// connect() returns, so callers must be ready for a synchronous answer.
void connect(ConnectCompletion completion, const MSGraphConfiguration& configuration)
{
    if (configuration.clientID.isEmpty()) {
        completion(MSGraphResult<MSGraphTokenBundle>::failure(
            {MSGraphError::Kind::tokenExchangeFailed,
             QStringLiteral("no Microsoft client id is configured")}));
        return;
    }
    // The verifier stays in this process until exchangeCode() sends it; the browser's URL shows
    // only its hash. The state does appear in that URL, which is why it is a random value of its
    // own.
    const QString verifier = randomCodeVerifier();
    const QString state = randomState();
    const QUrl authorize = buildAuthorizeURL(configuration, sha256CodeChallenge(verifier), state);
    // The callback captures copies, since the arguments of connect() may be gone when it runs. A
    // second connect() overwrites the reference, and cancelConnect() then reaches only the newer
    // session.
    waitingSignIn() = platform::WebAuthSession::start(
        authorize, QUrl(MSGraphConfiguration::redirectURI), state, signInTimeout,
        [completion, configuration, verifier](platform::WebAuthSession::Outcome outcome,
                                              const QUrl& callback) {
            using Outcome = platform::WebAuthSession::Outcome;
            if (outcome != Outcome::callback) {
                // Anything but a timeout or a missing browser is reported as cancelled by the
                // user, so a new Outcome value would land there too.
                const MSGraphError::Kind kind =
                    outcome == Outcome::timedOut             ? MSGraphError::Kind::signInTimedOut
                    : outcome == Outcome::browserUnavailable ? MSGraphError::Kind::browserUnavailable
                                                             : MSGraphError::Kind::userCancelled;
                completion(MSGraphResult<MSGraphTokenBundle>::failure({kind, {}}));
                return;
            }
            // The token and profile requests block: off the main thread, back with the answer.
            platform::runDetached([completion, configuration, verifier, callback] {
                const MSGraphResult<MSGraphTokenBundle> result =
                    finishSignIn(configuration, callback, verifier);
                if (!result.ok())
                    log().error(QStringLiteral("Outlook sign-in failed: %1")
                                    .arg(result.error->description().left(200)));
                platform::MainQueue::async([completion, result] { completion(result); });
            });
        });
}

bool handleRedirect(const QUrl& url)
{
    return platform::WebAuthSession::handleCallback(url);
}

void cancelConnect()
{
    if (const std::shared_ptr<platform::WebAuthSession> session = waitingSignIn().lock())
        session->cancel();
}

// Blocks for the token request and carries the given account over unchanged, since no profile is
// fetched.
MSGraphResult<MSGraphTokenBundle> refresh(const QString& currentRefreshToken, const MSGraphAccount& account,
                                          const MSGraphConfiguration& configuration)
{
    const MSGraphResult<TokenResponse> token =
        postForm(configuration, formBody({{QStringLiteral("client_id"), configuration.clientID},
                                          {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                          {QStringLiteral("refresh_token"), currentRefreshToken},
                                          {QStringLiteral("scope"), MSGraphConfiguration::scope}}));
    // Nothing has been saved at this point, so the stored bundle stays as it was. The error's
    // grantRejected tells the caller whether a new sign-in is needed.
    if (!token.ok())
        return MSGraphResult<MSGraphTokenBundle>::failure(*token.error);
    MSGraphTokenBundle bundle{token.value->accessToken, token.value->refreshToken,
                              QDateTime::currentDateTimeUtc().addSecs(token.value->expiresIn), account};
    if (auto error = MSGraphTokenStore::save(bundle)) {
        // The old refresh token is spent: keep using the new one in memory rather than losing it.
        log().error(QStringLiteral("refreshed sign-in could not be stored: %1").arg(error->description()));
    }
    // Succeeds even when saving failed, so the caller must go on with this returned bundle and not
    // reread the store.
    return MSGraphResult<MSGraphTokenBundle>::success(bundle);
}

} // namespace MSGraphAuth
