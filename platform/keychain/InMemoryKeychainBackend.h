#pragma once

#include "Keychain.h"

#include <QHash>
#include <mutex>

namespace platform {

// Items kept in memory for tests. setAvailable(false) behaves like a session without a
// Secret Service.
class InMemoryKeychainBackend : public KeychainBackend
{
public:
    KeychainResult read(const KeychainQuery& query) override;
    KeychainResult write(const KeychainQuery& query, const QByteArray& data) override;
    KeychainResult remove(const KeychainQuery& query) override;

    void setAvailable(bool available);
    int itemCount() const;

private:
    static QString keyOf(const KeychainQuery& query);
    KeychainResult unavailable() const;
    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_items;
    bool m_available = true;
};

} // namespace platform
