#include "keychain/Keychain.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace platform;

// Runs with a session bus address that leads nowhere.
class KeychainNoSecretServiceTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_home;

    // Every file under the private home and the working folder that holds needle.
    QStringList filesContaining(const QByteArray& needle) const
    {
        QStringList found;
        for (const QString& root : {m_home.path(), QDir::currentPath()}) {
            // Hidden is needed to enter folders such as .config and .local, where initTestCase
            // places the config and data homes.
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                // Files of 1 MiB (1048576 bytes) or more are skipped, as are files that cannot be
                // opened.
                if (file.size() < (1 << 20) && file.open(QIODevice::ReadOnly) &&
                    file.readAll().contains(needle))
                    found << file.fileName();
            }
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", QFile::encodeName(m_home.path()));
        // Set as well as HOME, because XDG variables inherited from the session would take
        // precedence over it and lead out of the private home.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
    }

    void writeFailsClearlyAndLeavesNoPlaintext()
    {
        // Made at run time: a literal would be found in this test's own binary in the working folder.
        const QByteArray secret = "sk-test-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + "-canary";
        const KeychainQuery query{QStringLiteral("com.kestrelon.app.api-keys"), QStringLiteral("openai"), {}};

        const KeychainResult written = Keychain::shared().write(query, secret);
        QVERIFY2(written.status == KeychainStatus::NoSecretService, qPrintable(written.errorString));
        QVERIFY2(written.errorString.contains(QLatin1String("No Secret Service")),
                 qPrintable(written.errorString));
        // The secret is plain ASCII, so the Latin-1 conversion loses nothing and the search is
        // exact.
        QVERIFY(!written.errorString.contains(QString::fromLatin1(secret)));

        const KeychainResult read = Keychain::shared().read(query);
        QCOMPARE(read.status, KeychainStatus::NoSecretService);
        QVERIFY(read.data.isEmpty());

        // Runs last so that files left by either call are found.
        QCOMPARE(filesContaining(secret), QStringList());
    }
};

QTEST_GUILESS_MAIN(KeychainNoSecretServiceTest)
#include "tst_keychain_no_secret_service.moc"
