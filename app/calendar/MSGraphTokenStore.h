#pragma once

#include "MSGraphError.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

struct MSGraphAccount
{
    QString id;
    QString email;
    QString displayName;

    friend bool operator==(const MSGraphAccount&, const MSGraphAccount&) = default;
};

struct MSGraphTokenBundle
{
    QString accessToken;
    QString refreshToken;
    QDateTime accessTokenExpiresAt;
    MSGraphAccount account;

    // The stored document: camel-case keys, the expiry in seconds since 2001-01-01 UTC.
    QByteArray toJSON() const;
    static std::optional<MSGraphTokenBundle> fromJSON(const QByteArray& json);
};

// The one Microsoft sign-in, kept in the Secret Service (service "com.kestrelon.app.outlook",
// account "default"); never on disk in the clear.
namespace MSGraphTokenStore {
std::optional<MSGraphTokenBundle> load();                           // every failure reads as none
std::optional<MSGraphError> save(const MSGraphTokenBundle& bundle); // none on success
void clear();
} // namespace MSGraphTokenStore
