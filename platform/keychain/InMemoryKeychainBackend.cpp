/*
 * Keeps keychain items in a map in memory, where each operation takes the mutex, checks the
 * availability flag and then works on one item by its combined key.
 */
#include "InMemoryKeychainBackend.h"

namespace platform {

QString InMemoryKeychainBackend::keyOf(const KeychainQuery& query)
{
    // The zero character keeps pairs apart that would otherwise join alike: "ab" with "c" and "a"
    // with "bc".
    return query.service + QChar(0) + query.account;
}

// Takes no lock itself, as its callers already hold m_mutex.
KeychainResult InMemoryKeychainBackend::unavailable() const
{
    return {KeychainStatus::NoSecretService, QStringLiteral("No Secret Service is available"), {}};
}

KeychainResult InMemoryKeychainBackend::read(const KeychainQuery& query)
{
    std::lock_guard lock(m_mutex);
    if (!m_available)
        return unavailable();
    const auto it = m_items.constFind(keyOf(query));
    if (it == m_items.constEnd())
        return {KeychainStatus::ItemNotFound, QStringLiteral("The item was not found"), {}};
    return {KeychainStatus::Success, {}, it.value()};
}

KeychainResult InMemoryKeychainBackend::write(const KeychainQuery& query, const QByteArray& data)
{
    std::lock_guard lock(m_mutex);
    if (!m_available)
        return unavailable();
    // An item already stored under the key is replaced.
    m_items.insert(keyOf(query), data);
    return {KeychainStatus::Success, {}, {}};
}

KeychainResult InMemoryKeychainBackend::remove(const KeychainQuery& query)
{
    std::lock_guard lock(m_mutex);
    if (!m_available)
        return unavailable();
    if (m_items.remove(keyOf(query)) == 0)
        return {KeychainStatus::ItemNotFound, QStringLiteral("The item was not found"), {}};
    return {KeychainStatus::Success, {}, {}};
}

void InMemoryKeychainBackend::setAvailable(bool available)
{
    std::lock_guard lock(m_mutex);
    // Only the flag changes: stored items stay and can be read again once it is true.
    m_available = available;
}

int InMemoryKeychainBackend::itemCount() const
{
    std::lock_guard lock(m_mutex);
    // Counts the items even while the backend is set unavailable.
    return int(m_items.size());
}

} // namespace platform
