// Loopback stand-in for the Microsoft identity platform and Microsoft Graph. Prints "PORT <n>".
//   GET  /common/oauth2/v2.0/authorize  checks the sign-in request, answers 302 to
//        kestrelon://oauth/microsoft?code=...&state=... (the state sent back unchanged)
//   POST /common/oauth2/v2.0/token      authorization_code (checks S256 of code_verifier) and
//        refresh_token grants; every refresh rotates the refresh token, so a spent one is refused
//        with invalid_grant, as the real service does
//   GET  /v1.0/me, /v1.0/me/calendarView (needs a current access token and the UTC Prefer header;
//        pages of `pageSize` events linked by @odata.nextLink)
//   POST /control  {"events": [...], "pageSize": n, "expireTokens": true,
//                   "refresh": "ok" | "invalid_grant" | "unavailable" | "verbose", "refreshDelayMs": n,
//                   "expiresIn": the token reply's expires_in, any JSON value,
//                   "calendarViewError": a status (0: none) for /me/calendarView}
//        ("verbose": a refusal whose long body echoes the refresh token it was sent; the
//        calendarView error's body echoes the access token and the user's address, as
//        diagnostic replies do)
//   GET  /stats    {"refreshGrants": n, "codeGrants": n, "lastQuery": "...", "badPrefer": n}
#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace {

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The form the S256 challenge takes: the URL alphabet and no trailing '='. A 32-byte digest
// becomes 43 characters here instead of 44, so the result can be compared with the client's
// challenge as plain text.
QString b64url(const QByteArray& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

int main()
{
    httplib::Server server;
    // The HTTP library runs handlers on its worker threads, so each handler takes this lock before
    // it touches the state below.
    std::mutex mutex;
    QJsonArray events;
    int pageSize = 1000;
    QString refreshMode = QStringLiteral("ok");
    int refreshDelayMs = 0;
    int calendarViewError = 0;
    // Kept as a JSON value, not an int, so a string, null or fraction set through /control reaches
    // the token reply with its type unchanged.
    QJsonValue expiresIn = 3599;
    // Grows with each grant: an older access token stays accepted after a refresh, until
    // expireTokens empties the set.
    QSet<QString> accessTokens;
    // Only the newest refresh token is kept, and overwriting it is what spends the one before.
    QString refreshToken;
    int tokenSerial = 0;
    int refreshGrants = 0;
    int codeGrants = 0;
    int badPrefer = 0;
    std::string lastQuery;
    QHash<QString, QString> challenges; // code -> challenge
    int port = 0;

    // Call with the mutex held. The first call gives "at-1+/x" and "rt-1+/=y". The characters '+',
    // '/' and '=' are there on purpose: a '+' left unescaped in a form body decodes as a space, so
    // a client that skips the encoding sends a token that no longer matches.
    const auto issueTokens = [&](QJsonObject& reply) {
        ++tokenSerial;
        const QString access = QStringLiteral("at-%1+/x").arg(tokenSerial);
        refreshToken = QStringLiteral("rt-%1+/=y").arg(tokenSerial);
        accessTokens.insert(access);
        reply.insert(QStringLiteral("access_token"), access);
        reply.insert(QStringLiteral("refresh_token"), refreshToken);
        reply.insert(QStringLiteral("expires_in"), expiresIn);
        reply.insert(QStringLiteral("token_type"), QStringLiteral("Bearer"));
    };
    // Call with the mutex held. The scheme must be spelled exactly "Bearer " at position 0, and
    // the 7 characters it takes are cut off before the lookup.
    const auto authorized = [&](const httplib::Request& req) {
        const std::string auth = req.get_header_value("Authorization");
        return auth.rfind("Bearer ", 0) == 0 && accessTokens.contains(QString::fromStdString(auth.substr(7)));
    };

    server.Get("/common/oauth2/v2.0/authorize", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        for (const char* key :
             {"client_id", "response_type", "redirect_uri", "scope", "code_challenge", "state"})
            if (!req.has_param(key)) {
                res.status = 400;
                res.set_content(std::string("missing ") + key, "text/plain");
                return;
            }
        // code_challenge_method is not in the list above because an absent one reads as empty and
        // fails here. The scope is compared as one string, so the same scopes in another order are
        // refused too.
        if (req.get_param_value("code_challenge_method") != "S256" ||
            req.get_param_value("scope") != "Calendars.Read User.Read offline_access") {
            res.status = 400;
            return;
        }
        const QString code = QStringLiteral("code-%1").arg(challenges.size() + 1);
        // Remembered under the code so that the token request, which carries only the verifier,
        // can be checked against it.
        challenges.insert(code, QString::fromStdString(req.get_param_value("code_challenge")));
        // The parameter arrives decoded, so it is encoded again: "a+b&c" goes out as "a%2Bb%26c".
        // Without this the '&' would end the value early in the redirect's query.
        const QByteArray state =
            QUrl::toPercentEncoding(QString::fromStdString(req.get_param_value("state")));
        res.status = 302;
        res.set_header("Location", ("kestrelon://oauth/microsoft?code=" + code.toStdString() +
                                    "&state=" + state.toStdString()));
    });

    server.Post("/common/oauth2/v2.0/token", [&](const httplib::Request& req, httplib::Response& res) {
        // A unique_lock because the refresh branch lets go of the mutex while it sleeps.
        std::unique_lock lock(mutex);
        const std::string grant = req.get_param_value("grant_type");
        QJsonObject reply;
        if (grant == "authorization_code") {
            ++codeGrants;
            const QString code = QString::fromStdString(req.get_param_value("code"));
            const QByteArray verifier = QByteArray::fromStdString(req.get_param_value("code_verifier"));
            // take removes the code as it reads the challenge, so a code works once: a second
            // exchange, or a retry after a wrong verifier, gets invalid_grant.
            if (!challenges.contains(code) ||
                challenges.take(code) !=
                    b64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256))) {
                res.status = 400;
                res.set_content(json({{"error", "invalid_grant"}}), "application/json");
                return;
            }
            issueTokens(reply);
            res.set_content(json(reply), "application/json");
            return;
        }
        if (grant == "refresh_token") {
            // Counted before the delay and before any refusal, so /stats shows attempts, including
            // one that is still waiting.
            ++refreshGrants;
            const int delay = refreshDelayMs;
            if (delay > 0) {
                // Sleeping without the lock lets /stats, /control and other refreshes run
                // meanwhile. The mode and the token are read only after relocking, so of two
                // overlapping refreshes with the same token the first to relock rotates it and the
                // second is refused.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                lock.lock();
            }
            // Answered before the token is looked at, so nothing is rotated and the client can
            // retry later with the same refresh token.
            if (refreshMode == QLatin1String("unavailable")) {
                res.status = 503;
                res.set_content("busy", "text/plain");
                return;
            }
            // The token appears both inside the description and as a field of its own, and it
            // comes before the 400 filler characters, so cutting the text short does not by itself
            // remove it.
            if (refreshMode == QLatin1String("verbose")) {
                res.status = 400;
                res.set_content(
                    json({{"error", "invalid_request"},
                          {"error_description",
                           "AADSTS900144: the grant " +
                               QString::fromStdString(req.get_param_value("refresh_token")) +
                               " is malformed " + QString(400, u'x')},
                          {"refresh_token", QString::fromStdString(req.get_param_value("refresh_token"))}}),
                    "application/json");
                return;
            }
            // The scripted refusal and a spent token get the same answer. Once "rt-2+/=y" is
            // issued, "rt-1+/=y" ends up here, while the current token stays valid.
            if (refreshMode == QLatin1String("invalid_grant") ||
                QString::fromStdString(req.get_param_value("refresh_token")) != refreshToken) {
                res.status = 400;
                res.set_content(json({{"error", "invalid_grant"}, {"error_description", "AADSTS70000"}}),
                                "application/json");
                return;
            }
            issueTokens(reply);
            res.set_content(json(reply), "application/json");
            return;
        }
        res.status = 400;
        res.set_content(json({{"error", "unsupported_grant_type"}}), "application/json");
    });

    server.Get("/v1.0/me", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        if (!authorized(req)) {
            res.status = 401;
            return;
        }
        // mail is null, so a client can find the address only in userPrincipalName.
        res.set_content(json({{"id", "user-1"},
                              {"mail", QJsonValue::Null},
                              {"userPrincipalName", "ada@example.com"},
                              {"displayName", "Ada"}}),
                        "application/json");
    });

    server.Get("/v1.0/me/calendarView", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // Recorded before the token check, so /stats also shows the query of a request that is
        // then refused.
        lastQuery = req.target;
        // A wrong header is only counted. The request still gets its normal answer, and a test
        // reads the count from /stats.
        if (req.get_header_value("Prefer") != "outlook.timezone=\"UTC\"")
            ++badPrefer;
        if (!authorized(req)) {
            res.status = 401;
            res.set_content(json({{"error", QJsonObject{{"code", "InvalidAuthenticationToken"}}}}),
                            "application/json");
            return;
        }
        // Comes after the token check, so an expired token still gives 401 while an error is
        // scripted.
        if (calendarViewError) {
            res.status = calendarViewError;
            res.set_content(
                json({{"error", QJsonObject{{"code", "ErrorAccessDenied"},
                                            {"message", "Access denied for ada@example.com with " +
                                                            QString::fromStdString(
                                                                req.get_header_value("Authorization"))}}}}),
                "application/json");
            return;
        }
        // $skip is the index of the page's first event. With 5 events and pageSize 2 the pages
        // start at 0, 2 and 4; the last has no link because 4 + 2 is not below 5.
        const int skip = req.has_param("$skip") ? std::stoi(req.get_param_value("$skip")) : 0;
        QJsonObject reply;
        reply.insert(QStringLiteral("value"),
                     QJsonArray::fromVariantList(events.toVariantList().mid(skip, pageSize)));
        // The link carries only $skip, not the caller's other parameters, so a client has to
        // follow it as given.
        if (skip + pageSize < events.size())
            reply.insert(QStringLiteral("@odata.nextLink"),
                         QStringLiteral("http://127.0.0.1:%1/v1.0/me/calendarView?$skip=%2")
                             .arg(port)
                             .arg(skip + pageSize));
        res.set_content(json(reply), "application/json");
    });

    server.Post("/control", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // A body that is no JSON object parses to an empty one and changes nothing. Keys left out
        // keep their earlier setting, so tests can change one thing at a time.
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
        if (o.contains("events"))
            events = o.value("events").toArray();
        if (o.contains("pageSize"))
            pageSize = o.value("pageSize").toInt();
        // The refresh token survives, so the next call gets 401 and the client can still recover
        // by refreshing.
        if (o.value("expireTokens").toBool())
            accessTokens.clear();
        if (o.contains("refresh"))
            refreshMode = o.value("refresh").toString();
        // Tested with contains so that an explicit null is stored as well.
        if (o.contains("expiresIn"))
            expiresIn = o.value("expiresIn");
        if (o.contains("calendarViewError"))
            calendarViewError = o.value("calendarViewError").toInt();
        if (o.contains("refreshDelayMs"))
            refreshDelayMs = o.value("refreshDelayMs").toInt();
        // The key's presence is enough; its value is not read. It is handled last, so an expiresIn
        // in the same request already applies and the new access token outlives expireTokens.
        // Neither grant counter moves.
        if (o.contains("grantRefreshToken")) // a signed-in state without the browser round trip
        {
            QJsonObject reply;
            issueTokens(reply);
            res.set_content(json(reply), "application/json");
            return;
        }
        res.set_content("{}", "application/json");
    });

    server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.set_content(json({{"refreshGrants", refreshGrants},
                              {"codeGrants", codeGrants},
                              {"badPrefer", badPrefer},
                              {"lastQuery", QString::fromStdString(lastQuery)}}),
                        "application/json");
    });

    // The system picks a free port. It is stored before any request is served, since the calendar
    // handler builds its links from it.
    port = server.bind_to_any_port("127.0.0.1");
    std::printf("PORT %d\n", port);
    // Output to a pipe is buffered, so without the flush a parent waiting for the PORT line would
    // not see it.
    std::fflush(stdout);
    // Blocks while serving, which keeps the locals captured by the handlers alive.
    server.listen_after_bind();
    return 0;
}
