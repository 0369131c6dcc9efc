#pragma once

#include "MSGraphConfiguration.h"
#include "MSGraphError.h"
#include "MSGraphTokenStore.h"

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

// Authenticated GET requests to Microsoft Graph for the signed-in user. Holds a copy of the
// stored sign-in; on a 401 it refreshes once and repeats the request. Refreshes are merged: one
// runs at a time, and requests that were rejected meanwhile use its result. Only a refresh the
// identity platform refuses ends the sign-in; a network failure keeps it. Blocking calls, safe
// from several threads, never on the main thread.
class MSGraphClient
{
public:
    explicit MSGraphClient(MSGraphConfiguration configuration = MSGraphConfiguration::current());

    bool isConnected() const;
    std::optional<MSGraphAccount> connectedAccount() const;
    void setBundle(const std::optional<MSGraphTokenBundle>& bundle); // the keychain is not touched
    void disconnect();

    using QueryItems = QList<std::pair<QString, QString>>;
    MSGraphResult<QByteArray> getRaw(const QString& path, const QueryItems& queryItems);
    // A follow-up address the service gave (a next page): only within the Graph base address.
    MSGraphResult<QByteArray> getURL(const QUrl& url);

    const MSGraphConfiguration& configuration() const { return m_configuration; }
    static inline const QByteArray preferHeader = "outlook.timezone=\"UTC\"";

private:
    struct Response
    {
        int status = 0;
        QByteArray body;
    };
    MSGraphResult<Response> issue(const QUrl& url, const QString& accessToken);
    // The access token to retry with after `rejected` got a 401, or the error that ends the call.
    MSGraphResult<QString> tokenAfterRejection(const QString& rejected);

    MSGraphConfiguration m_configuration;
    mutable std::mutex m_mutex;
    std::condition_variable m_refreshDone;
    std::optional<MSGraphTokenBundle> m_bundle;
    bool m_refreshing = false;
};
