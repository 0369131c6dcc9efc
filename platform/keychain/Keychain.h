#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace platform {

// One generic-password item: found by service and account.
struct KeychainQuery
{
    QString service;
    QString account;
    QString accessGroup; // kept for the callers' shape; the Secret Service has no counterpart
};

enum class KeychainStatus {
    Success,
    ItemNotFound,
    NoSecretService, // no keyring is running: nothing can be stored
    AccessDenied,    // the user refused, or the collection stayed locked
    Failed,
};

struct KeychainResult
{
    KeychainStatus status = KeychainStatus::Failed;
    QString errorString; // empty on success; never holds the secret
    QByteArray data;     // read results only

    bool ok() const { return status == KeychainStatus::Success; }
};

class KeychainBackend
{
public:
    virtual ~KeychainBackend() = default;
    virtual KeychainResult read(const KeychainQuery& query) = 0;
    virtual KeychainResult write(const KeychainQuery& query, const QByteArray& data) = 0; // add or replace
    virtual KeychainResult remove(const KeychainQuery& query) = 0;
};

// Blocking calls, safe from any thread. Secrets never reach the log.
class Keychain
{
public:
    static Keychain& shared();
    // Tests install an in-memory backend; nullptr restores the Secret Service.
    static void setBackendForTesting(std::shared_ptr<KeychainBackend> backend);

    KeychainResult read(const KeychainQuery& query);
    KeychainResult write(const KeychainQuery& query, const QByteArray& data);
    KeychainResult remove(const KeychainQuery& query);

private:
    std::shared_ptr<KeychainBackend> backend() const;
};

QString keychainStatusName(KeychainStatus status);

} // namespace platform
