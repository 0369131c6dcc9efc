/*
 * Checks which engine answers AI requests and how a badge widget shows that choice. The resolver
 * takes the local AI switch, an optional provider hint and the stored keys, and gives back a kind
 * and a provider; the badge turns the same inputs into text, icon, colours and tooltip. These
 * inputs live in process-wide objects (user defaults, keychain, notification centre, local model
 * stops), so a test that leaves something behind can change the next one. Key changes are
 * announced by a notification that the tests post themselves, after the keychain already holds the
 * new state.
 */
#include "../../camera-control/ScreenshotSupport.h"
#include "../../shell/PrivateHome.h"
#include "AIEngineBadge.h"
#include "APIKeyStore.h"
#include "LocalAIModelPreference.h"
#include "LocalModelStops.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "keychain/InMemoryKeychainBackend.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>

class EngineBadgeTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // The test shares this backend with Keychain, so it can take a key out directly, without going
    // through APIKeyStore.
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;

private slots:
    // Runs before every test and every data row. A new backend each time means a key stored by one
    // resolver row cannot decide the result of the next.
    void init()
    {
        PrivateHome::clearDefaults();
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
    }
    void cleanupTestCase() { platform::Keychain::setBackendForTesting(nullptr); }

    // In the keys column a trailing colon marks a key whose text is empty: "anthropic:" stores an
    // empty text under "anthropic". An empty provider is expected whenever the kind is not cloud.
    void resolver_data()
    {
        QTest::addColumn<bool>("localAI");
        QTest::addColumn<QString>("hint"); // "-" for none
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("provider");
        using K = AIEngineKind::Kind;
        QTest::newRow("switch on, no key") << true << "-" << QStringList{} << int(K::local) << "";
        QTest::newRow("switch on wins over a key")
            << true << "openai" << QStringList{"openai"} << int(K::local) << "";
        QTest::newRow("no hint, anthropic key")
            << false << "-" << QStringList{"anthropic"} << int(K::cloud) << "anthropic";
        QTest::newRow("hint OpenAI, openai key")
            << false << "OpenAI" << QStringList{"openai"} << int(K::cloud) << "openai";
        // A hint is binding: when its own key is absent, the resolver answers none and does not
        // fall back to another provider's key.
        QTest::newRow("hint openai, only anthropic key")
            << false << "openai" << QStringList{"anthropic"} << int(K::none) << "";
        // Without a hint an openai key alone is not enough, although the same key works when the
        // hint names it.
        QTest::newRow("no hint, only openai key")
            << false << "-" << QStringList{"openai"} << int(K::none) << "";
        // The presence of the entry decides, not its text, so an empty key still selects the
        // cloud.
        QTest::newRow("empty key text counts as stored")
            << false << "-" << QStringList{"anthropic:"} << int(K::cloud) << "anthropic";
        QTest::newRow("nothing at all") << false << "-" << QStringList{} << int(K::none) << "";
    }
    void resolver()
    {
        QFETCH(bool, localAI);
        QFETCH(QString, hint);
        QFETCH(QStringList, keys);
        QFETCH(int, kind);
        QFETCH(QString, provider);
        // Written straight to the defaults key rather than through MeetingPreference, so this test
        // depends on the exact spelling of the stored name.
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelonLocalAIEnabled"), localAI);
        for (const QString& key : keys) {
            // For "anthropic:" this is true, so chopped(1) gives the account name "anthropic" and
            // the stored text is an empty string; "openai" is passed on unchanged with a
            // placeholder text.
            const bool empty = key.endsWith(u':');
            QVERIFY(
                APIKeyStore::set(empty ? QString() : QStringLiteral("sk-x"), empty ? key.chopped(1) : key));
        }
        // The "-" of the data table becomes an absent hint, which is a different input from an
        // empty string.
        const AIEngineKind engine =
            AIEngineResolver::current(hint == u"-" ? std::optional<QString>() : std::optional<QString>(hint));
        QCOMPARE(int(engine.kind), kind);
        QCOMPARE(engine.provider, provider);
    }

    // The badge follows the switch and the keys through their notifications, and a badge that
    // is gone leaves no observer behind.
    void badgeFollowsChanges()
    {
        // Created on the heap without a parent, because the test has to delete it before the last
        // notifications are posted.
        auto* badge = new AIEngineBadge();
        QCOMPARE(badge->label()->text(), QStringLiteral("No AI"));
        // The warning sign is a text glyph in the badge's text colour, from a font that has it.
        QCOMPARE(badge->icon()->text(), QStringLiteral("\u26A0"));
        QCOMPARE(badge->icon()->palette().color(QPalette::WindowText), AIEngineBadgeColors::noneText());
        // QFontInfo gives the family the system really resolved the font to. Checking that family,
        // and not the requested one, shows that the glyph does not depend on the requested name
        // being installed.
        QVERIFY(QFontMetrics(QFont(QFontInfo(badge->icon()->font()).family())).inFont(QChar(0x26A0)));
        QCOMPARE(badge->backgroundColor(), AIEngineBadgeColors::noneBg());
        QVERIFY(badge->toolTip().startsWith(QStringLiteral("No AI engine configured.")));

        // The key has to be stored before the notification is posted, since the badge looks the
        // state up again when it is told of a change.
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-x"), QStringLiteral("anthropic")));
        platform::NotificationCenter::defaultCenter().post(kestrelonAIKeySaved, {{"provider", "anthropic"}});
        QCOMPARE(badge->label()->text(), QStringLiteral("Anthropic"));
        QCOMPARE(badge->label()->palette().color(QPalette::WindowText), AIEngineBadgeColors::cloudText());
        QCOMPARE(badge->icon()->text(), QStringLiteral("\u2601"));
        QCOMPARE(badge->icon()->palette().color(QPalette::WindowText), AIEngineBadgeColors::cloudText());
        QCOMPARE(badge->borderColor(), AIEngineBadgeColors::cloudBorder());
        QCOMPARE(badge->toolTip(),
                 QStringLiteral("Replies run via the Anthropic API using your BYOK key. Toggle "
                                "Settings → Privacy → Local AI to switch to on-device."));

        // The anthropic key is still stored here, so this also shows the switch winning over a
        // key. No notification is posted by the test: setting the preference is enough to update
        // the badge.
        MeetingPreference::setLocalAIEnabled(true);
        QCOMPARE(badge->label()->text(), QStringLiteral("Local AI"));
        QCOMPARE(badge->icon()->text(), QString::fromUtf8("\xF0\x9F\x94\x92"));
        QCOMPARE(badge->backgroundColor(), AIEngineBadgeColors::localBg());
        QCOMPARE(AIEngineBadgeColors::localBg(),
                 QColor::fromRgbF(79 / 255.f, 209 / 255.f, 197 / 255.f, 0.12f));

        // Both steps are needed to get back to No AI: with the switch off alone, the stored
        // anthropic key would make the badge read Anthropic again.
        MeetingPreference::setLocalAIEnabled(false);
        QVERIFY(m_keychain->remove(APIKeyStore::baseQuery(QStringLiteral("anthropic"))).ok());
        platform::NotificationCenter::defaultCenter().post(kestrelonAIKeyRemoved,
                                                           {{"provider", "anthropic"}});
        QCOMPARE(badge->label()->text(), QStringLiteral("No AI"));

        // Nothing is compared after the delete. An observer that outlived the badge would run on a
        // destroyed object during the next two calls, and the test would show that by crashing.
        delete badge;
        platform::NotificationCenter::defaultCenter().post(kestrelonAIKeySaved, {{"provider", "openai"}});
        MeetingPreference::setLocalAIEnabled(true);
    }

    // The maker's spelling, whatever the case of the stored or hinted name.
    void hintedBadgeReadsOpenAI_data()
    {
        QTest::addColumn<QString>("hint");
        QTest::newRow("as spelled") << "OpenAI";
        QTest::newRow("stored") << "openai";
    }
    void hintedBadgeReadsOpenAI()
    {
        QFETCH(QString, hint);
        // The key is stored under the lower-case name in both rows, so the row with the hint
        // "OpenAI" also proves that the lookup ignores case.
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-x"), QStringLiteral("openai")));
        AIEngineBadge badge(hint);
        QCOMPARE(badge.label()->text(), QStringLiteral("OpenAI"));
        QVERIFY(badge.toolTip().contains(QStringLiteral("via the OpenAI API")));
    }

    // With local AI on, a chosen model its process kept dying on shows as stopped, and why; another
    // model, or the stop lifted, shows Local AI again.
    void stoppedLocalModelShowsWhy()
    {
        MeetingPreference::setLocalAIEnabled(true);
        // The path is the link between the chosen model and a recorded stop. The test does not
        // choose a model first, so it relies on small3B being the current one once init has
        // cleared the defaults.
        const QString path = *LocalAIModelPreference::expectedPath(LocalAIModelPreference::small3B);
        LocalModelStops::Stop stop;
        stop.program = QStringLiteral("kestrelon-ml-llama");
        stop.modelPath = path;
        stop.crashes = 3;
        stop.signal = QStringLiteral("SIGILL");
        stop.executable = QStringLiteral("/nonexistent/kestrelon-ml-llama");
        QWidget panel;
        panel.setStyleSheet(QStringLiteral("background: #1b2130;"));
        // The panel owns the badge and deletes it when the function ends. The badge is built
        // before the stop is recorded, so the later text can only come from following the change.
        auto* badgePointer = new AIEngineBadge(std::nullopt, &panel);
        AIEngineBadge& badge = *badgePointer;
        QCOMPARE(badge.label()->text(), QStringLiteral("Local AI"));
        LocalModelStops::shared().stop(stop);
        // The stops are shared by the whole process, and a failing check returns early; the guard
        // lifts the stop on that path too, so later tests do not inherit it.
        const auto lift = qScopeGuard([&] { LocalModelStops::shared().lift(path); });
        // QTRY_COMPARE keeps the event loop running until the text matches or time runs out, so
        // the badge may learn of the stop a little later than the call.
        QTRY_COMPARE(badge.label()->text(), QStringLiteral("Local AI stopped"));
        QCOMPARE(badge.icon()->text(), QStringLiteral("\u26A0"));
        QCOMPARE(badge.backgroundColor(), AIEngineBadgeColors::noneBg());
        QCOMPARE(badge.toolTip(),
                 QStringLiteral(
                     "Local AI is stopped for Small (Qwen 2.5 3B): kestrelon-ml-llama was killed by SIGILL 3 "
                     "times in a row on this model; it is not given this model again until the model "
                     "file or the program changes, or kestrelon restarts. Choose another model in Settings → "
                     "Privacy → Local "
                     "AI, or replace the model file."));
        (new QHBoxLayout(&panel))->addWidget(badgePointer);
        panel.show();
        panel.adjustSize();
        QVERIFY(!saveScreenshot(&panel, QStringLiteral("engine-badge-stopped")).isEmpty());
        // The stop stays recorded for the small model's path; choosing a model with another path
        // is enough to clear the warning, and choosing the small one again brings it back.
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::medium7B);
        QCOMPARE(badge.label()->text(), QStringLiteral("Local AI"));
        LocalAIModelPreference::setCurrent(LocalAIModelPreference::small3B);
        QCOMPARE(badge.label()->text(), QStringLiteral("Local AI stopped"));
        LocalModelStops::shared().lift(path);
        QTRY_COMPARE(badge.label()->text(), QStringLiteral("Local AI"));
    }

    void screenshot()
    {
        QWidget panel;
        panel.setStyleSheet(QStringLiteral("background: #1b2130;"));
        auto* row = new QHBoxLayout(&panel);
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-x"), QStringLiteral("openai")));
        row->addWidget(new AIEngineBadge()); // no anthropic key: No AI
        row->addWidget(new AIEngineBadge(QStringLiteral("openai")));
        auto* local = new AIEngineBadge();
        row->addWidget(local);
        panel.show();
        MeetingPreference::setLocalAIEnabled(true); // every badge follows: all read Local AI
        // Switching off again sends every badge back to its own engine, so the picture can show
        // three different states side by side.
        MeetingPreference::setLocalAIEnabled(false);
        // Writing the default directly skips the announcement that MeetingPreference makes, so the
        // first two badges keep their old look until something refreshes them.
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelonLocalAIEnabled"), true);
        local->refresh(); // only this one shows Local AI
        panel.adjustSize();
        QVERIFY(!saveScreenshot(&panel, QStringLiteral("engine-badges")).isEmpty());
    }
};

QTEST_MAIN(EngineBadgeTest)
#include "tst_engine_badge.moc"
