/*
 * Routes each read, write and remove to whichever backend is current: the one a test has
 * installed, otherwise a single Secret Service backend made on first use. The choice is made
 * afresh for each call under one lock, and the backend then works with that lock already released.
 */
#include "Keychain.h"

#include "SecretServiceKeychainBackend.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<KeychainBackend> g_testBackend;
} // namespace

Keychain& Keychain::shared()
{
    static Keychain keychain;
    return keychain;
}

void Keychain::setBackendForTesting(std::shared_ptr<KeychainBackend> backend)
{
    std::lock_guard lock(g_mutex);
    g_testBackend = std::move(backend);
}

std::shared_ptr<KeychainBackend> Keychain::backend() const
{
    static const auto secretService = std::make_shared<SecretServiceKeychainBackend>();
    std::lock_guard lock(g_mutex);
    // Returned by value, so a backend replaced during a call stays alive until that call ends.
    return g_testBackend ? g_testBackend : secretService;
}

KeychainResult Keychain::read(const KeychainQuery& query)
{
    return backend()->read(query);
}

KeychainResult Keychain::write(const KeychainQuery& query, const QByteArray& data)
{
    return backend()->write(query, data);
}

KeychainResult Keychain::remove(const KeychainQuery& query)
{
    return backend()->remove(query);
}

QString keychainStatusName(KeychainStatus status)
{
    switch (status) {
    case KeychainStatus::Success:
        return QStringLiteral("success");
    case KeychainStatus::ItemNotFound:
        return QStringLiteral("item not found");
    case KeychainStatus::NoSecretService:
        return QStringLiteral("no Secret Service");
    case KeychainStatus::AccessDenied:
        return QStringLiteral("access denied");
    case KeychainStatus::Failed:
        // Leaves the switch so that a value outside the enumerators also ends up as "failed".
        break;
    }
    return QStringLiteral("failed");
}

} // namespace platform
