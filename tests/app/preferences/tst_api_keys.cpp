/*
 * Runs the API key store against an in-memory keychain and checks both what it returns and what it
 * logs. Before each test a new backend is installed and the captured log is emptied, so no stored
 * key or message carries over. The tests reach the same backend through a shared pointer to count
 * items, plant raw bytes or make storage unavailable behind the store's back.
 */
#include "../shell/PrivateHome.h"
#include "APIKeyStore.h"
#include "core/Logger.h"
#include "keychain/InMemoryKeychainBackend.h"

#include <QTest>

using namespace platform;

class APIKeysTest : public QObject
{
    Q_OBJECT
private:
    PrivateHome m_home;
    std::shared_ptr<InMemoryKeychainBackend> m_keychain;
    QStringList m_log;

private slots:
    void initTestCase()
    {
        Logger::setTestSink([this](const LogEntry& e) { m_log << e.message; });
    }

    void init()
    {
        m_keychain = std::make_shared<InMemoryKeychainBackend>();
        Keychain::setBackendForTesting(m_keychain);
        m_log.clear();
    }

    void cleanupTestCase() { Keychain::setBackendForTesting(nullptr); }

    void baseQueryNamesTheItem()
    {
        // The mixed-case provider name must give the account "anthropic", so spelling with
        // different case addresses the same item.
        const KeychainQuery query = APIKeyStore::baseQuery(QStringLiteral("Anthropic"));
        QCOMPARE(query.service, QStringLiteral("com.kestrelon.app.api-keys"));
        QCOMPARE(query.account, QStringLiteral("anthropic"));
        QCOMPARE(query.accessGroup, QStringLiteral("QX4TMW7RZ2.com.kestrelon.app"));
    }

    void setGetExistsAndUpdateInPlace()
    {
        QVERIFY(!APIKeyStore::exists(QStringLiteral("openai")));
        QVERIFY(!APIKeyStore::get(QStringLiteral("openai")));

        QVERIFY(APIKeyStore::set(QStringLiteral("sk-first"), QStringLiteral("openai")));
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-second"), QStringLiteral("openai")));
        QVERIFY(APIKeyStore::exists(QStringLiteral("openai")));
        QCOMPARE(APIKeyStore::get(QStringLiteral("openai")),
                 std::optional<QString>(QStringLiteral("sk-second")));
        // Two sets for one provider leave one item, so the second overwrote the first.
        QCOMPARE(m_keychain->itemCount(), 1);
        QVERIFY(!APIKeyStore::exists(QStringLiteral("anthropic")));

        // An empty key is stored like any other.
        QVERIFY(APIKeyStore::set(QString(), QStringLiteral("anthropic")));
        QCOMPARE(APIKeyStore::get(QStringLiteral("anthropic")), std::optional<QString>(QString()));

        // Removal as the settings window does it.
        QVERIFY(Keychain::shared().remove(APIKeyStore::baseQuery(QStringLiteral("openai"))).ok());
        QVERIFY(!APIKeyStore::exists(QStringLiteral("openai")));
        // Covers the whole sequence: lookups of absent keys, writes and the removal must all log
        // nothing.
        QVERIFY(m_log.isEmpty());
    }

    void bytesThatAreNotUTF8ReadAsNone()
    {
        // Written straight to the backend because set() takes text. The bytes 0xff and 0xfe never
        // occur in UTF-8; the length 5 counts "sk-" plus these two.
        QVERIFY(
            m_keychain->write(APIKeyStore::baseQuery(QStringLiteral("openai")), QByteArray("sk-\xff\xfe", 5))
                .ok());
        QVERIFY(APIKeyStore::exists(QStringLiteral("openai")));
        QVERIFY(!APIKeyStore::get(QStringLiteral("openai")));
    }

    void withoutASecretServiceTheErrorIsClearAndTheKeyIsNotLogged()
    {
        m_keychain->setAvailable(false);
        QString error;
        QVERIFY(!APIKeyStore::set(QStringLiteral("sk-never-logged"), QStringLiteral("openai"), &error));
        QVERIFY2(error.contains(QLatin1String("Secret Service")), qPrintable(error));
        QVERIFY(!APIKeyStore::exists(QStringLiteral("openai")));
        QVERIFY(!APIKeyStore::get(QStringLiteral("openai")));
        // Checked after exists() and get(), so the failed set() accounts for the single entry and
        // failed reads add none. It also guards the first() calls below against an empty list.
        QCOMPARE(m_log.size(), 1);
        QVERIFY(m_log.first().startsWith(QStringLiteral("API key for openai not stored: ")));
        QVERIFY(!m_log.first().contains(QLatin1String("sk-never-logged")));
    }
};

QTEST_GUILESS_MAIN(APIKeysTest)
#include "tst_api_keys.moc"
