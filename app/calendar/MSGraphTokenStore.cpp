/*
 * Keeps the Outlook sign-in as one JSON item in the keychain. save() writes what toJSON()
 * produces, and load() accepts only what fromJSON() can read in full, so the two must change
 * together: a newly required field makes sign-ins stored earlier unreadable, and the user then
 * counts as not connected.
 */
#include "MSGraphTokenStore.h"

#include "core/Logger.h"
#include "keychain/Keychain.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Loading, saving and clearing share this one key, so there is room for a single sign-in.
const platform::KeychainQuery kItem{
    QStringLiteral("com.kestrelon.app.outlook"), QStringLiteral("default"), {}};
// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr double kReferenceDate = 978307200.0;

// Keychain statuses as numbers the description can show.
int statusNumber(platform::KeychainStatus status)
{
    // Failed leaves the switch and shares the last number with any value outside the enum.
    switch (status) {
    case platform::KeychainStatus::Success:
        return 0;
    case platform::KeychainStatus::ItemNotFound:
        return -25300;
    case platform::KeychainStatus::NoSecretService:
        return -25291;
    case platform::KeychainStatus::AccessDenied:
        return -25293;
    case platform::KeychainStatus::Failed:
        break;
    }
    return -26276;
}

} // namespace

QByteArray MSGraphTokenBundle::toJSON() const
{
    const QJsonObject account{{QStringLiteral("id"), this->account.id},
                              {QStringLiteral("email"), this->account.email},
                              {QStringLiteral("displayName"), this->account.displayName}};
    // The expiry is stored as seconds since the reference date, with milliseconds as the fraction:
    // Unix time 978307260.5 is written as 60.5. fromJSON() adds the same offset back.
    const QJsonObject object{{QStringLiteral("accessToken"), accessToken},
                             {QStringLiteral("refreshToken"), refreshToken},
                             {QStringLiteral("accessTokenExpiresAt"),
                              double(accessTokenExpiresAt.toMSecsSinceEpoch()) / 1000.0 - kReferenceDate},
                             {QStringLiteral("account"), account}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<MSGraphTokenBundle> MSGraphTokenBundle::fromJSON(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    const QJsonObject a = o.value(QStringLiteral("account")).toObject();
    // Types are checked first because toString() turns a missing value into an empty string, which
    // would pass for a sign-in with a blank token. Empty strings themselves are accepted.
    for (const char* key : {"accessToken", "refreshToken"})
        if (!o.value(QLatin1String(key)).isString())
            return std::nullopt;
    for (const char* key : {"id", "email", "displayName"})
        if (!a.value(QLatin1String(key)).isString())
            return std::nullopt;
    if (!o.value(QStringLiteral("accessTokenExpiresAt")).isDouble())
        return std::nullopt;
    MSGraphTokenBundle bundle;
    bundle.accessToken = o.value(QStringLiteral("accessToken")).toString();
    bundle.refreshToken = o.value(QStringLiteral("refreshToken")).toString();
    // Adding the offset can leave the double a hair below the intended millisecond; llround()
    // restores it, where plain truncation could lose one.
    const double seconds = o.value(QStringLiteral("accessTokenExpiresAt")).toDouble() + kReferenceDate;
    bundle.accessTokenExpiresAt =
        QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
    bundle.account = {a.value(QStringLiteral("id")).toString(), a.value(QStringLiteral("email")).toString(),
                      a.value(QStringLiteral("displayName")).toString()};
    return bundle;
}

std::optional<MSGraphTokenBundle> MSGraphTokenStore::load()
{
    // No item, a keychain failure, empty data and unreadable JSON look the same to the caller: no
    // sign-in.
    const platform::KeychainResult result = platform::Keychain::shared().read(kItem);
    if (!result.ok() || result.data.isEmpty())
        return std::nullopt;
    return MSGraphTokenBundle::fromJSON(result.data);
}

// The result is the error, so nullopt means the bundle was saved.
std::optional<MSGraphError> MSGraphTokenStore::save(const MSGraphTokenBundle& bundle)
{
    const platform::KeychainResult result = platform::Keychain::shared().write(kItem, bundle.toJSON());
    if (result.ok())
        return std::nullopt;
    MSGraphError error{MSGraphError::Kind::keychainSave, result.errorString, statusNumber(result.status)};
    return error;
}

void MSGraphTokenStore::clear()
{
    platform::Keychain::shared().remove(kItem);
}
