/*
 * Stores, finds and reads API keys through the platform keychain. Every operation builds its item
 * attributes with baseQuery, so a read looks for exactly what an earlier write stored. Nothing is
 * cached here, so each call goes to the keychain.
 */
#include "APIKeyStore.h"

#include "core/Logger.h"

#include <QStringDecoder>

const QString APIKeyStore::service = QStringLiteral("com.kestrelon.app.api-keys");
const QString APIKeyStore::accessGroup = QStringLiteral("QX4TMW7RZ2.com.kestrelon.app");

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("Settings"));
} // namespace

platform::KeychainQuery APIKeyStore::baseQuery(const QString& provider)
{
    // Lowercasing makes "OpenAI" and "openai" address the same item.
    return {service, provider.toLower(), accessGroup};
}

bool APIKeyStore::exists(const QString& provider)
{
    return platform::Keychain::shared().read(baseQuery(provider)).ok();
}

bool APIKeyStore::set(const QString& key, const QString& provider, QString* error)
{
    // One item per provider: the Secret Service replaces an item with the same attributes.
    const platform::KeychainResult result =
        platform::Keychain::shared().write(baseQuery(provider), key.toUtf8());
    if (!result.ok()) {
        logger.error(
            QStringLiteral("API key for %1 not stored: %2").arg(provider.toLower(), result.errorString));
        if (error)
            *error = result.errorString;
        return false;
    }
    return true;
}

std::optional<QString> APIKeyStore::get(const QString& provider)
{
    const platform::KeychainResult result = platform::Keychain::shared().read(baseQuery(provider));
    if (!result.ok())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion runs while it is assigned to the QString, so hasError()
    // means something only after this line. Being stateless, the decoder also reports a character
    // cut off at the end.
    const QString key = decoder.decode(result.data);
    if (decoder.hasError())
        return std::nullopt;
    return key;
}
