#pragma once

#include "keychain/Keychain.h"

#include <QString>
#include <optional>

// The AI providers' API keys, one keychain item per provider ("anthropic", "openai").
class APIKeyStore
{
public:
    static platform::KeychainQuery baseQuery(const QString& provider);
    static bool exists(const QString& provider);
    // error, when given, receives the keychain's reason on failure (never the key).
    static bool set(const QString& key, const QString& provider, QString* error = nullptr);
    static std::optional<QString> get(const QString& provider); // none when missing or not UTF-8

    static const QString service;
    static const QString accessGroup;
};
