#include "APIKeyStore.h"
#include "core/Logger.h"

#include <QDirIterator>
#include <QProcess>
#include <QTest>
#include <QUuid>

using namespace platform;

// The session's gnome-keyring holds the items; the provider names are unique per run.
class APIKeysSecretServiceTest : public QObject
{
    Q_OBJECT
private:
    const QString m_provider = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString m_key = QStringLiteral("sk-ant-") + QUuid::createUuid().toString(QUuid::Id128);
    QStringList m_log;

private slots:
    void initTestCase()
    {
        Logger::setTestSink([this](const LogEntry& e) { m_log << e.message; });
    }

    void cleanupTestCase() { Keychain::shared().remove(APIKeyStore::baseQuery(m_provider)); }

    void storedInTheSecretServiceAndReadBack()
    {
        QVERIFY(!APIKeyStore::exists(m_provider));
        QString error;
        QVERIFY2(APIKeyStore::set(QStringLiteral("sk-old"), m_provider, &error), qPrintable(error));
        QVERIFY2(APIKeyStore::set(m_key, m_provider, &error), qPrintable(error));
        QVERIFY(APIKeyStore::exists(m_provider));
        QCOMPARE(APIKeyStore::get(m_provider), std::optional<QString>(m_key));

        // Another client of the Secret Service sees the item under our service and account.
        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"),
                     {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"), m_provider});
        QVERIFY(lookup.waitForFinished(10000));
        const QString found =
            QString::fromUtf8(lookup.readAllStandardOutput() + lookup.readAllStandardError());
        QVERIFY2(found.contains(QStringLiteral("com.kestrelon.app.api-keys")), qPrintable(found));
        QCOMPARE(found.count(QStringLiteral("[/")), 1); // one item, updated in place

        for (const QString& line : std::as_const(m_log))
            QVERIFY2(!line.contains(m_key) && !line.contains(QLatin1String("sk-old")), qPrintable(line));
    }

    void noPlaintextCopyOnDisk()
    {
        QVERIFY(APIKeyStore::set(m_key, m_provider));
        const QString home = qEnvironmentVariable("HOME");
        QVERIFY(!home.isEmpty());
        QDirIterator it(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.size() < (1 << 22) && file.open(QIODevice::ReadOnly))
                QVERIFY2(!file.readAll().contains(m_key.toUtf8()), qPrintable(file.fileName()));
        }
    }

    void removedItemIsGone()
    {
        QVERIFY(APIKeyStore::set(m_key, m_provider));
        QVERIFY(Keychain::shared().remove(APIKeyStore::baseQuery(m_provider)).ok());
        QVERIFY(!APIKeyStore::exists(m_provider));
        QVERIFY(!APIKeyStore::get(m_provider));
    }
};

QTEST_GUILESS_MAIN(APIKeysSecretServiceTest)
#include "tst_api_keys_secret_service.moc"
