#include "CloudPeer.h"
#include "PromptTemplateService.h"
#include "core/Logger.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using Feature = PromptTemplateService::CloudFeature;

class PromptTemplatesTest : public QObject
{
    Q_OBJECT
    CloudPeer m_peer;
    QTemporaryDir m_dir;
    QStringList m_log;
    std::mutex m_logMutex;
    int m_defaultsFile = 0;
    QString m_defaultsPath;
    std::optional<QString> m_token = QStringLiteral("tok-123");

    std::unique_ptr<platform::UserDefaults> m_defaults;
    platform::ManualClock m_clock;

    std::unique_ptr<PromptTemplateService> service(const QString& variant)
    {
        PromptTemplateService::Options options;
        options.defaults = m_defaults.get();
        options.clock = &m_clock;
        const QString base = m_peer.base() + u'/' + variant;
        options.backendURL = [base] { return base; };
        options.token = [this] { return m_token; };
        return std::make_unique<PromptTemplateService>(options);
    }
    int requestCount() { return m_peer.requests().size(); }
    bool logged(const QString& text)
    {
        std::lock_guard lock(m_logMutex);
        return m_log.contains(text);
    }

private slots:
    void initTestCase()
    {
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_logMutex);
            m_log << entry.message;
        });
        QVERIFY(m_peer.start());
    }
    void cleanupTestCase() { m_peer.stop(); }
    void init()
    {
        m_peer.reset();
        m_token = QStringLiteral("tok-123");
        m_defaultsPath = m_dir.filePath(QStringLiteral("defaults-%1.conf").arg(++m_defaultsFile));
        m_defaults = std::make_unique<platform::UserDefaults>(m_defaultsPath);
        std::lock_guard lock(m_logMutex);
        m_log.clear();
    }

    void builtInPrompts()
    {
        const auto question = PromptTemplateService::builtIn(Feature::questionL2);
        const auto actions = PromptTemplateService::builtIn(Feature::actionItemsCloud);
        QCOMPARE(question.version, QStringLiteral("question_l2_v4_sonnet_personalized"));
        QCOMPARE(actions.version, QStringLiteral("action_items_cloud_v5_less_strict_filter"));
        QCOMPARE(question.systemPrompt.count(u'\n') + 1, 37);
        QCOMPARE(actions.systemPrompt.count(u'\n') + 1, 51);
        QVERIFY(!question.systemPrompt.endsWith(u'\n') && !actions.systemPrompt.endsWith(u'\n'));
        // The texts as written down, byte for byte.
        QCOMPARE(QCryptographicHash::hash(question.systemPrompt.toUtf8(), QCryptographicHash::Sha256).toHex(),
                 QByteArray("178cf5059cc91b88946a28ac20b92efe74f25d9eef9eb8145c313d4195fe3ed6"));
        QCOMPARE(QCryptographicHash::hash(actions.systemPrompt.toUtf8(), QCryptographicHash::Sha256).toHex(),
                 QByteArray("0f2ee6c3824718e937ca61927ca98ddb1434cbcf9b4178f79ed5d52818b35385"));
    }

    void fetchedWithBearerAndKeptAcrossRestart()
    {
        {
            auto templates = service(QStringLiteral("ok"));
            // Nothing cached: the built-in prompt at once, and one refresh behind it.
            QCOMPARE(templates->templateFor(Feature::questionL2).version,
                     QStringLiteral("question_l2_v4_sonnet_personalized"));
            templates->waitUntilIdle();
            const QJsonArray requests = m_peer.requests();
            QCOMPARE(requests.size(), 1);
            const QJsonObject request = requests.first().toObject();
            QCOMPARE(request["method"].toString(), QStringLiteral("GET"));
            QCOMPARE(request["path"].toString(), QStringLiteral("/ok/api/v1/agent/prompts"));
            QCOMPARE(request["headers"]["authorization"].toString(), QStringLiteral("Bearer tok-123"));
            QCOMPARE(request["headers"]["accept"].toString(), QStringLiteral("application/json"));
            QCOMPARE(templates->templateFor(Feature::questionL2).systemPrompt,
                     QStringLiteral("Served question prompt"));
            QCOMPARE(templates->templateFor(Feature::actionItemsCloud).version, QStringLiteral("ai_v9"));
            QVERIFY(logged(QStringLiteral("PromptTemplateService refreshed 2 templates")));
        }
        const QByteArray stored = *m_defaults->dataForKey(PromptTemplateService::userDefaultsKey);
        QVERIFY(!stored.contains('\n') && !stored.contains(": "));
        const QJsonArray entries = QJsonDocument::fromJson(stored).array();
        QCOMPARE(entries.size(), 2);
        // 2026-01-05 09:00 UTC in seconds from 2001-01-01.
        QCOMPARE(entries.first()["fetchedAt"].toDouble(), 789296400.0);

        // A new launch: the stored templates serve at once, without asking the backend.
        m_defaults = std::make_unique<platform::UserDefaults>(m_defaultsPath);
        auto relaunched = service(QStringLiteral("status-500"));
        QCOMPARE(relaunched->templateFor(Feature::questionL2).version, QStringLiteral("q_v9"));
        relaunched->waitUntilIdle();
        QCOMPARE(requestCount(), 1);
        QVERIFY(logged(QStringLiteral("PromptTemplateService loaded 2 cached templates from UserDefaults")));
    }

    void failuresFallBack_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("304") << "status-304"
                             << "PromptTemplateService HTTP 304";
        QTest::newRow("401") << "status-401"
                             << "PromptTemplateService HTTP 401";
        QTest::newRow("500") << "status-500"
                             << "PromptTemplateService HTTP 500";
        QTest::newRow("missing field")
            << "missing-field"
            << "PromptTemplateService decode failed: templates[1].variant_key is missing or not a string";
        QTest::newRow("not json") << "not-json"
                                  << "";
    }
    void failuresFallBack()
    {
        QFETCH(QString, variant);
        QFETCH(QString, logLine);
        auto templates = service(variant);
        QCOMPARE(templates->templateFor(Feature::actionItemsCloud).version,
                 QStringLiteral("action_items_cloud_v5_less_strict_filter"));
        templates->waitUntilIdle();
        QCOMPARE(requestCount(), 1);
        if (!logLine.isEmpty())
            QVERIFY(logged(logLine));
        QVERIFY(logged(QStringLiteral("PromptTemplateService refresh failed; keeping existing cache")));
        // Still the built-in prompt, and the next lookup asks again.
        QCOMPARE(templates->templateFor(Feature::actionItemsCloud).systemPrompt,
                 PromptTemplateService::builtInActionItemsPrompt);
        templates->waitUntilIdle();
        QCOMPARE(requestCount(), 2);
        QVERIFY(!m_defaults->contains(PromptTemplateService::userDefaultsKey));
    }

    // A reply slower than 10 s is given up; lookups never wait for it, and only one request is
    // under way however many lookups come.
    void slowReplyGivesUp()
    {
        auto templates = service(QStringLiteral("slow"));
        QCOMPARE(templates->templateFor(Feature::questionL2).version,
                 QStringLiteral("question_l2_v4_sonnet_personalized"));
        QCOMPARE(templates->templateFor(Feature::actionItemsCloud).version,
                 QStringLiteral("action_items_cloud_v5_less_strict_filter"));
        QTRY_COMPARE_WITH_TIMEOUT(requestCount(), 1, 10000);
        m_clock.advance(9s);
        QTest::qWait(50);
        QVERIFY(!logged(QStringLiteral("PromptTemplateService refresh failed; keeping existing cache")));
        m_clock.advance(1s);
        templates->waitUntilIdle();
        QVERIFY(logged(QStringLiteral("PromptTemplateService refresh failed; keeping existing cache")));
        QTRY_VERIFY_WITH_TIMEOUT(m_peer.disconnects().contains(QJsonValue("/slow/api/v1/agent/prompts")),
                                 10000);
        QCOMPARE(requestCount(), 1);
    }

    void staleness()
    {
        auto templates = service(QStringLiteral("ok"));
        templates->refreshInBackground();
        templates->waitUntilIdle();
        QCOMPARE(requestCount(), 1);
        m_clock.advance(3599s);
        QCOMPARE(templates->templateFor(Feature::questionL2).version, QStringLiteral("q_v9"));
        templates->waitUntilIdle();
        QCOMPARE(requestCount(), 1);
        m_clock.advance(1s); // exactly an hour: stale, still used, refreshed behind
        QCOMPARE(templates->templateFor(Feature::questionL2).version, QStringLiteral("q_v9"));
        templates->waitUntilIdle();
        QCOMPARE(requestCount(), 2);
        // A clock set back makes the entry look fresh.
        m_clock.setNow(m_clock.now().addDays(-1));
        templates->templateFor(Feature::questionL2);
        templates->waitUntilIdle();
        QCOMPARE(requestCount(), 2);
    }

    void replyShapes_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("questionVersion");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("empty list") << "empty"
                                    << "question_l2_v4_sonnet_personalized"
                                    << "PromptTemplateService refreshed 0 templates";
        QTest::newRow("duplicates: the last wins") << "dupes"
                                                   << "q_second"
                                                   << "PromptTemplateService refreshed 2 templates";
        QTest::newRow("unknown feature") << "unknown-key"
                                         << "question_l2_v4_sonnet_personalized"
                                         << "PromptTemplateService refreshed 1 templates";
    }
    void replyShapes()
    {
        QFETCH(QString, variant);
        QFETCH(QString, questionVersion);
        QFETCH(QString, logLine);
        auto templates = service(variant);
        templates->refreshInBackground();
        templates->waitUntilIdle();
        QVERIFY(logged(logLine));
        QCOMPARE(templates->templateFor(Feature::questionL2).version, questionVersion);
        QVERIFY(m_defaults->contains(PromptTemplateService::userDefaultsKey));
        // A lookup the backend served nothing for asks it again: that request is this test's,
        // not the next one's.
        templates->waitUntilIdle();
    }

    void noTokenNoRequest()
    {
        m_token = std::nullopt;
        auto templates = service(QStringLiteral("ok"));
        QCOMPARE(templates->templateFor(Feature::questionL2).version,
                 QStringLiteral("question_l2_v4_sonnet_personalized"));
        templates->waitUntilIdle();
        QVERIFY(logged(QStringLiteral("PromptTemplateService fetch skip — no agent token")));
        QCOMPARE(requestCount(), 0);
    }

    // The bearer token never travels in the clear.
    void plainHTTPBackendIsNotAsked()
    {
        platform::net::setLoopbackHTTPAllowed(false);
        auto templates = service(QStringLiteral("ok"));
        templates->refreshInBackground();
        templates->waitUntilIdle();
        platform::net::setLoopbackHTTPAllowed(true);
        QCOMPARE(requestCount(), 0);
    }

    void badStoredCacheStartsEmpty()
    {
        m_defaults->setValue(PromptTemplateService::userDefaultsKey, QByteArray("[{\"featureKey\":1}]"));
        m_token = std::nullopt;
        auto templates = service(QStringLiteral("ok"));
        QCOMPARE(templates->templateFor(Feature::questionL2).version,
                 QStringLiteral("question_l2_v4_sonnet_personalized"));
    }
};

QTEST_MAIN(PromptTemplatesTest)
#include "tst_prompt_templates.moc"
