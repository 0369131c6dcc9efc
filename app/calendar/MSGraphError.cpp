/*
 * Turns failures into text for the user and the log, and picks the error code out of a server's
 * reply. Callers put the result of replyCode() into text, and description() then wraps it in a
 * sentence chosen by kind.
 */
#include "MSGraphError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

QString MSGraphError::description() const
{
    // There is no default case, so a compiler can warn when a new Kind lacks its sentence. The
    // return after the switch covers a value outside the enum.
    switch (kind) {
    case Kind::tokenExchangeFailed:
        return QStringLiteral("Token exchange failed: ") + text;
    case Kind::meEndpointFailed:
        return QStringLiteral("Couldn't read Outlook profile: ") + text;
    case Kind::userCancelled:
        return QStringLiteral("Outlook sign-in was cancelled.");
    case Kind::missingCode:
        return QStringLiteral("Microsoft didn't return an authorization code.");
    case Kind::signInTimedOut:
        return QStringLiteral("Outlook sign-in timed out. Try connecting again.");
    case Kind::browserUnavailable:
        return QStringLiteral("Couldn't open the web browser for the Outlook sign-in.");
    case Kind::transport:
        return text;
    case Kind::decoding:
        return QStringLiteral("The reply couldn't be read: ") + text;
    // Only the number is shown; the keyring's own message stays in text.
    case Kind::keychainSave:
        return QStringLiteral("Keyring save failed (error %1)").arg(status);
    case Kind::refreshFailed:
        return QStringLiteral("Outlook session expired and couldn't be refreshed: ") + text +
               QStringLiteral(". Reconnect from Settings.");
    case Kind::http:
        return QStringLiteral("Graph HTTP %1: ").arg(status) + text;
    case Kind::decode:
        return QStringLiteral("Couldn't decode Graph response: ") + text;
    case Kind::notConnected:
        return QStringLiteral("Outlook isn't connected. Open Settings to connect.");
    }
    return text;
}

QString MSGraphError::replyCode(const QByteArray& body)
{
    // A body that isn't a JSON object gives an empty object here and ends as "no error code in the
    // reply". {"error":"invalid_grant"} and {"error":{"code":"ErrorAccessDenied"}} both yield
    // their code.
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    const QJsonValue error = o.value(QStringLiteral("error"));
    QString code;
    if (error.isString()) // the identity platform's OAuth errors
        code = error.toString();
    else if (error.isObject()) // Graph's errors
        code = error.toObject().value(QStringLiteral("code")).toString();
    if (code.isEmpty())
        return QStringLiteral("no error code in the reply");
    // Codes are words ("invalid_grant", "InvalidAuthenticationToken"); anything else, a token or
    // an address echoed in their place included, is not repeated.
    static const QRegularExpression word(QStringLiteral("^[A-Za-z]+(_[A-Za-z]+)*$"));
    // The length limit is needed besides the pattern, since a long run of letters alone would
    // match it. A digit, dot or blank fails the pattern.
    if (code.size() > 64 || !word.match(code).hasMatch())
        return QStringLiteral("unrecognised error code");
    return code;
}
