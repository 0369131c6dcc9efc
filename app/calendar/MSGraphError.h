#pragma once

#include <QString>
#include <optional>
#include <utility>

// Every failure of the Microsoft sign-in, token store and Graph client; shown and logged only
// through description().
struct MSGraphError
{
    enum class Kind {
        tokenExchangeFailed, // text: "HTTP <status>: <body>", "encoding failed", ...
        meEndpointFailed,
        userCancelled,
        missingCode,
        signInTimedOut,
        browserUnavailable,
        transport, // text: the net layer's description
        decoding,  // a reply that is not the expected JSON
        keychainSave,
        refreshFailed,
        http,
        decode,
        notConnected,
    };

    Kind kind = Kind::transport;
    QString text;
    int status = 0;             // http: the status; keychainSave: the keychain status
    bool grantRejected = false; // tokenExchangeFailed: the identity platform refused the grant itself

    QString description() const;

    // The error code of an identity-platform or Graph error reply ("invalid_grant",
    // "ErrorAccessDenied"), or a fixed text when it has none. Only such a code may reach an error
    // text: the rest of a reply can echo what was sent (tokens, the user's address).
    static QString replyCode(const QByteArray& body);
};

template <typename T> struct MSGraphResult
{
    std::optional<T> value;
    std::optional<MSGraphError> error;

    bool ok() const { return value.has_value(); }
    static MSGraphResult success(T v) { return {std::move(v), std::nullopt}; }
    static MSGraphResult failure(MSGraphError e) { return {std::nullopt, std::move(e)}; }
};
