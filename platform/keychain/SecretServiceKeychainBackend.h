#pragma once

#include "Keychain.h"

namespace platform {

// The desktop's Secret Service through QtKeychain, with its plaintext fallback switched off.
// Jobs run on one queue of their own, so a caller on the main thread never spins a nested
// event loop.
class SecretServiceKeychainBackend : public KeychainBackend
{
public:
    KeychainResult read(const KeychainQuery& query) override;
    KeychainResult write(const KeychainQuery& query, const QByteArray& data) override;
    KeychainResult remove(const KeychainQuery& query) override;
};

} // namespace platform
