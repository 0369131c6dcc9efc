#pragma once

#include "MSGraphConfiguration.h"
#include "MSGraphError.h"
#include "MSGraphTokenStore.h"

#include <QUrl>
#include <chrono>
#include <functional>

namespace platform::net {
struct HTTPRequest;
struct HTTPResponse;
} // namespace platform::net

// The Microsoft sign-in: authorization code with PKCE (S256) and a random "state", through
// the user's browser; and the refresh-token grant for the Graph client.
namespace MSGraphAuth {

struct TokenResponse
{
    QString accessToken;
    QString refreshToken;
    qint64 expiresIn = 0;
};

using ConnectCompletion = std::function<void(const MSGraphResult<MSGraphTokenBundle>& result)>;

// Main thread: opens the browser and waits for the redirect; the completion runs on the main
// thread with the stored sign-in or the error.
void connect(ConnectCompletion completion,
             const MSGraphConfiguration& configuration = MSGraphConfiguration::current());
// Main thread: a kestrelon://oauth/... URL; true when it belonged to the waiting sign-in.
bool handleRedirect(const QUrl& url);
// Main thread: gives up the waiting sign-in (a browser tab closed without answering); its
// completion reports userCancelled. Nothing waits: nothing happens.
void cancelConnect();

// Blocking; never on the main thread. Stores the new sign-in before returning it.
MSGraphResult<MSGraphTokenBundle>
refresh(const QString& currentRefreshToken, const MSGraphAccount& account,
        const MSGraphConfiguration& configuration = MSGraphConfiguration::current());

QString randomCodeVerifier();
QString randomState();
QString sha256CodeChallenge(const QString& verifier);
QUrl buildAuthorizeURL(const MSGraphConfiguration& configuration, const QString& codeChallenge,
                       const QString& state);
MSGraphResult<QString> extractCode(const QUrl& callback);
MSGraphResult<TokenResponse> exchangeCode(const MSGraphConfiguration& configuration, const QString& code,
                                          const QString& codeVerifier);
MSGraphResult<MSGraphAccount> fetchAccount(const MSGraphConfiguration& configuration,
                                           const QString& accessToken);

// A form body: every byte outside the unreserved set percent-encoded (a "+" in a token must not
// turn into a blank).
QByteArray formBody(const QList<std::pair<QString, QString>>& fields);

// The sign-in waits this long for the browser to come back.
inline constexpr std::chrono::minutes signInTimeout{10};

// HTTP for the identity platform and Graph: one serial queue, https only.
platform::net::HTTPResponse send(platform::net::HTTPRequest request);

} // namespace MSGraphAuth
