/*
 * Runs write, read, replace and remove against a live keyring, with both plain text and raw bytes.
 * The tests share one query whose account is random, and cleanup removes that item after each of
 * them, so no test sees what an earlier one stored under it.
 */
#include "keychain/Keychain.h"

#include <QTest>
#include <QUuid>

using namespace platform;

// Talks to the real Secret Service of the test session (gnome-keyring).
class KeychainSecretServiceTest : public QObject
{
    Q_OBJECT
private:
    // Made once per test object: the tests in a run share this account, while another run gets a
    // different one.
    KeychainQuery m_query{QStringLiteral("com.kestrelon.tests.keychain"),
                          QUuid::createUuid().toString(QUuid::WithoutBraces),
                          {}};

private slots:
    // Qt Test calls this after each test function, failed ones too. The result is ignored because
    // the item may already be gone, as after missingItemIsNotFound.
    void cleanup() { Keychain::shared().remove(m_query); }

    void missingItemIsNotFound()
    {
        const KeychainResult result = Keychain::shared().read(m_query);
        QCOMPARE(result.status, KeychainStatus::ItemNotFound);
        QVERIFY(result.data.isEmpty());
    }

    void writeReadReplaceRemove()
    {
        QVERIFY2(Keychain::shared().write(m_query, "first").ok(), "write");
        QCOMPARE(Keychain::shared().read(m_query).data, QByteArray("first"));

        QVERIFY(Keychain::shared().write(m_query, "second").ok());
        const KeychainResult replaced = Keychain::shared().read(m_query);
        QVERIFY(replaced.ok());
        QCOMPARE(replaced.data, QByteArray("second"));

        QVERIFY(Keychain::shared().remove(m_query).ok());
        QCOMPARE(Keychain::shared().read(m_query).status, KeychainStatus::ItemNotFound);
    }

    void bytesSurviveExactly()
    {
        static const char raw[] = "\xff\xfe\x00 not utf-8";
        // The explicit length keeps the zero byte and what follows it: 14 bytes less the
        // terminator gives 13. Built from the bare pointer, the array would end at the zero after
        // 2 bytes.
        const QByteArray bytes(raw, sizeof(raw) - 1);
        QVERIFY(Keychain::shared().write(m_query, bytes).ok());
        QCOMPARE(Keychain::shared().read(m_query).data, bytes);
    }

    void accountsAreSeparate()
    {
        // Differs from m_query in the account alone, so the service name cannot be what keeps the
        // two items apart.
        KeychainQuery other = m_query;
        other.account += QStringLiteral("-other");
        QVERIFY(Keychain::shared().write(m_query, "a").ok());
        QVERIFY(Keychain::shared().write(other, "b").ok());
        // Read after both writes, so a second write that replaced the first item would show here.
        QCOMPARE(Keychain::shared().read(m_query).data, QByteArray("a"));
        QCOMPARE(Keychain::shared().read(other).data, QByteArray("b"));
        // cleanup removes m_query but does not know this item.
        Keychain::shared().remove(other);
    }
};

QTEST_GUILESS_MAIN(KeychainSecretServiceTest)
#include "tst_keychain_secret_service.moc"
