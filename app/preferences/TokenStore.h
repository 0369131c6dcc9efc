#pragma once

#include <QString>
#include <optional>

// The agent token: one file "agent-token" in the application-group container holding the
// token and a line feed, mode 0600, replaced atomically.
class TokenStore
{
public:
    static std::optional<QString> tokenFileURL(); // none when the container is unavailable
    // False with the reason, in words for the user, when the token could not be stored.
    static bool write(const QString& token, QString* error = nullptr);
    // The stored bearer token; none when signed out or when the file holds no valid token.
    static std::optional<QString> read();

    // Tokens travel in an HTTP header: visible ASCII only, at most maxTokenLength characters.
    static bool isValidToken(const QString& token);
    static constexpr qsizetype maxTokenLength = 4096;
};
