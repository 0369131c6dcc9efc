#include "TokenStore.h"

#include "SharedProtocol.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("TokenStore"));
const QString kFileName = QStringLiteral("agent-token");
} // namespace

bool TokenStore::isValidToken(const QString& token)
{
    if (token.isEmpty() || token.size() > maxTokenLength)
        return false;
    for (const QChar c : token)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return false;
    return true;
}

std::optional<QString> TokenStore::tokenFileURL()
{
    const std::optional<QString> container = kestrelonAppGroupContainerURL();
    if (!container) {
        logger.error(QStringLiteral("App group container not available — check entitlements"));
        return std::nullopt;
    }
    platform::paths::ensurePrivateDirectory(*container);
    return *container + u'/' + kFileName;
}

bool TokenStore::write(const QString& token, QString* error)
{
    const std::optional<QString> url = tokenFileURL();
    if (!url) {
        if (error)
            *error = QStringLiteral("the application's private folder is not available");
        return false;
    }
    if (!isValidToken(token)) {
        logger.error(
            QStringLiteral("Failed to write token: the token holds characters a bearer token cannot carry"));
        if (error)
            *error = QStringLiteral("the sign-in link does not carry a valid token");
        return false;
    }
    const QByteArray content = token.toUtf8() + '\n';
    QString problem;
    // Created 0600 under a temporary name, then renamed: never readable by others, never partial.
    // A folder or other non-file at the token's name is kept aside rather than failing every sign-in.
    if (!platform::writeStoreFile(*url, content, kFileName + QStringLiteral(".unusable"), logger, &problem)) {
        logger.error(QStringLiteral("Failed to write token: %1").arg(problem));
        if (error)
            *error = problem;
        return false;
    }
    logger.notice(QStringLiteral("Token written (%1 bytes)").arg(content.size()));
    return true;
}

std::optional<QString> TokenStore::read()
{
    const std::optional<QString> container = kestrelonAppGroupContainerURL();
    if (!container)
        return std::nullopt;
    const auto data = platform::readFileLimited(*container + u'/' + kFileName, maxTokenLength + 64);
    if (!data)
        return std::nullopt;
    const QString token = QString::fromUtf8(*data).trimmed();
    if (!isValidToken(token))
        return std::nullopt;
    return token;
}
