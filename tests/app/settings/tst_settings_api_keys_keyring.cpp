// The API-key rows against the session's real keyring (gnome-keyring through the Secret Service).
#include "APIKeyStore.h"
#include "PreferenceNotifications.h"
#include "SettingsTestSupport.h"
#include "keychain/Keychain.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUuid>

// Drives the OpenAI key row of the settings window against the keyring of the running session, so
// a save, a replacement and a removal are real operations. Each result is checked through
// APIKeyStore and mostly also through a separate secret-tool process, which shows that the item is
// visible outside this program. The keyring outlives the test, so initTestCase() sets the existing
// item aside and removes it, and cleanupTestCase() clears the test's item and writes the old data
// back.
class SettingsAPIKeysKeyringTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    HeldWork m_work;
    // New for each run, so a matching read cannot come from an item left by an earlier run.
    const QString m_key = QStringLiteral("sk-") + QUuid::createUuid().toString(QUuid::Id128);
    std::optional<platform::KeychainResult> m_saved; // the item this session held before the test

    // What another client of the Secret Service finds for the OpenAI item.
    static QString lookup()
    {
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"), {QStringLiteral("search"), QStringLiteral("--all"),
                                                   QStringLiteral("user"), QStringLiteral("openai")});
        // False when the tool cannot be started as well as after ten seconds; the text then shows
        // up in the caller's failure message.
        if (!tool.waitForFinished(10000))
            return QStringLiteral("secret-tool did not finish");
        return QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
    }

private slots:
    void initTestCase()
    {
        // Keep whatever the session's keyring held for the provider, and put it back after.
        const auto existing =
            platform::Keychain::shared().read(APIKeyStore::baseQuery(QStringLiteral("openai")));
        // A failed read leaves m_saved empty, and cleanupTestCase() then restores nothing.
        if (existing.ok())
            m_saved = existing;
        // The row must start without a key, or the first "Not set" check fails.
        platform::Keychain::shared().remove(APIKeyStore::baseQuery(QStringLiteral("openai")));
    }

    void cleanupTestCase()
    {
        // Removed even when nothing was saved, so a run that stops halfway does not leave its key
        // behind.
        platform::Keychain::shared().remove(APIKeyStore::baseQuery(QStringLiteral("openai")));
        if (m_saved)
            platform::Keychain::shared().write(APIKeyStore::baseQuery(QStringLiteral("openai")),
                                               m_saved->data);
    }

    void savedToAndRemovedFromTheKeyring()
    {
        SettingsWindowController::Services services;
        services.runInBackground = m_work.runner();
        services.audioInputs = [] { return std::vector<std::pair<QString, QString>>{}; };
        services.presentAlert = [](const SettingsAlert& alert) {
            qWarning() << "unexpected alert:" << alert.message << alert.informativeText;
            return 0;
        };
        services.systemCalendarProblem = [] { return QString(); };
        services.cameraDeviceDirectory = m_home.path() + QStringLiteral("/no-cameras");
        SettingsWindowController settings(services);
        QCOMPARE(settings.openaiStatus->text(), QStringLiteral("Not set"));

        NotificationRecorder recorder({kestrelonAIKeySaved, kestrelonAIKeyRemoved});
        settings.openaiField->setText(m_key);
        settings.saveOpenAIBtn->click();
        QCOMPARE(settings.openaiStatus->text(), QStringLiteral("Configured ✓"));
        QCOMPARE(APIKeyStore::get(QStringLiteral("openai")), std::optional<QString>(m_key));
        QString found = lookup();
        QVERIFY2(found.contains(APIKeyStore::service), qPrintable(found));
        // Each item in the tool's listing opens with its object path in brackets, so counting "[/"
        // counts items.
        QCOMPARE(found.count(QStringLiteral("[/")), 1);

        // Saving again replaces the item rather than adding one.
        settings.openaiField->setText(m_key + QStringLiteral("-2"));
        settings.saveOpenAIBtn->click();
        QCOMPARE(lookup().count(QStringLiteral("[/")), 1);
        QCOMPARE(APIKeyStore::get(QStringLiteral("openai")),
                 std::optional<QString>(m_key + QStringLiteral("-2")));

        settings.openaiRemoveBtn->click();
        QCOMPARE(settings.openaiStatus->text(), QStringLiteral("Not set"));
        QVERIFY(!APIKeyStore::exists(QStringLiteral("openai")));
        found = lookup();
        QVERIFY2(!found.contains(APIKeyStore::service), qPrintable(found));
        // The replacing save posts the same notification as the first one, hence two saved before
        // one removed.
        QCOMPARE(recorder.names(),
                 (QStringList{kestrelonAIKeySaved, kestrelonAIKeySaved, kestrelonAIKeyRemoved}));
    }
};

QTEST_MAIN(SettingsAPIKeysKeyringTest)
#include "tst_settings_api_keys_keyring.moc"
