/*
 * Turns each keychain call into one QtKeychain job, which runs to its end on a serial queue while
 * the caller waits for the result. The job's error is then mapped to a KeychainStatus. Errors with
 * no status of their own lead to a look at the session bus, which tells a missing keyring from any
 * other failure.
 */
#include "SecretServiceKeychainBackend.h"

#include "core/SerialQueue.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QEventLoop>
#include <qt6keychain/keychain.h>

namespace platform {

namespace {

SerialQueue& keychainQueue()
{
    static SerialQueue queue(QStringLiteral("com.kestrelon.app.Keychain"));
    return queue;
}

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");

bool secretServiceReachable()
{
    // A connection under its own name, so closing it below leaves the shared session bus
    // connection of the process alone.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                        QStringLiteral("kestrelon-keychain-probe"));
    bool reachable = false;
    if (bus.isConnected() && bus.interface()) {
        reachable = bus.interface()->isServiceRegistered(kSecretsName).value();
        // A service that is installed but idle is not registered yet. The bus can start it on
        // demand, so an activatable name counts as reachable too.
        if (!reachable) {
            const QDBusReply<QStringList> activatable =
                bus.interface()->call(QStringLiteral("ListActivatableNames"));
            reachable = activatable.isValid() && activatable.value().contains(kSecretsName);
        }
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("kestrelon-keychain-probe"));
    return reachable;
}

KeychainResult noSecretService(const QString& detail)
{
    return {KeychainStatus::NoSecretService,
            QStringLiteral("No Secret Service is running (start gnome-keyring or another Secret Service "
                           "provider); nothing was stored in plain text instead (%1)")
                .arg(detail),
            {}};
}

KeychainResult resultOf(const QKeychain::Job& job)
{
    switch (job.error()) {
    case QKeychain::NoError:
        return {KeychainStatus::Success, {}, {}};
    case QKeychain::EntryNotFound:
        return {KeychainStatus::ItemNotFound, QStringLiteral("The item was not found in the keyring"), {}};
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return {KeychainStatus::AccessDenied,
                QStringLiteral("The keyring refused access: %1").arg(job.errorString()),
                {}};
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return noSecretService(job.errorString());
    default:
        break;
    }
    // libsecret reports a missing keyring as a plain D-Bus failure; ask the bus what is there.
    if (!secretServiceReachable())
        return noSecretService(job.errorString());
    return {KeychainStatus::Failed, QStringLiteral("Keyring error: %1").arg(job.errorString()), {}};
}

void run(QKeychain::Job& job)
{
    // The jobs live on the caller's stack, so QtKeychain must not delete them when they finish.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    // start() only begins the work. The local loop delivers the job's events on this thread and
    // returns once the job has finished, after which its error and data can be read.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

} // namespace

KeychainResult SecretServiceKeychainBackend::read(const KeychainQuery& query)
{
    return keychainQueue().syncResult([&] {
        QKeychain::ReadPasswordJob job(query.service);
        job.setKey(query.account);
        run(job);
        KeychainResult result = resultOf(job);
        // A failed read returns with empty data, so callers must check the status to tell it from
        // an empty secret.
        if (result.ok())
            result.data = job.binaryData();
        return result;
    });
}

KeychainResult SecretServiceKeychainBackend::write(const KeychainQuery& query, const QByteArray& data)
{
    return keychainQueue().syncResult([&] {
        QKeychain::WritePasswordJob job(query.service);
        job.setKey(query.account);
        // Text stays readable in the desktop's keyring manager; other bytes go as binary.
        const QString text = QString::fromUtf8(data);
        // Only bytes that survive the round trip are text. A lone 0xFF decodes to U+FFFD, which
        // encodes back as EF BF BD, so it differs and is stored as binary.
        if (text.toUtf8() == data)
            job.setTextData(text);
        else
            job.setBinaryData(data);
        run(job);
        return resultOf(job);
    });
}

KeychainResult SecretServiceKeychainBackend::remove(const KeychainQuery& query)
{
    return keychainQueue().syncResult([&] {
        QKeychain::DeletePasswordJob job(query.service);
        job.setKey(query.account);
        run(job);
        return resultOf(job);
    });
}

} // namespace platform
