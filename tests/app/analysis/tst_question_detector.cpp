// The question detector on a scripted meeting: transcript lines go into the transcript store on a
// manual clock, the word rules find the questions, and a loopback cloud provider or local model
// confirms, rewords or withdraws them while the 2.5 s deadline runs.
#include "AIClient.h"
#include "APIKeyStore.h"
#include "AnalysisPeers.h"
#include "FeatureCounterStore.h"
#include "MLSupervisor.h"
#include "PromptTemplateService.h"
#include "QuestionDetector.h"
#include "QuestionStore.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"
#include "net/URLPolicy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using analysispeers::FakeCloud;
using analysispeers::FakeLlama;

namespace {

QString confirm(const QString& text, double confidence = 0.9)
{
    return QStringLiteral("{\"has_question\": true, \"question_text\": \"%1\", \"confidence\": %2}")
        .arg(text)
        .arg(confidence);
}
const QString rejection =
    QStringLiteral("{\"has_question\": false, \"question_text\": null, \"confidence\": 0.8}");

} // namespace

class QuestionDetectorTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir{QStringLiteral("/tmp/kqd-XXXXXX")};
    int m_round = 0;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<TranscriptStore> m_transcript;
    std::unique_ptr<QuestionStore> m_questions;
    std::unique_ptr<FeatureCounterStore> m_counters;
    std::unique_ptr<MLSupervisor> m_llama;
    std::unique_ptr<FakeLlama> m_fakeLlama;
    std::unique_ptr<FakeCloud> m_cloud;
    std::unique_ptr<platform::UserDefaults> m_templateDefaults;
    std::unique_ptr<PromptTemplateService> m_templates;
    std::unique_ptr<QuestionDetector> m_detector;
    QString m_container;

    void setKey(const QString& provider) { QVERIFY(APIKeyStore::set(QStringLiteral("sk-test-1"), provider)); }

    void say(const QString& line)
    {
        m_transcript->appendFinal(line, m_clock->now());
        m_detector->waitForQueue();
    }
    void advance(std::chrono::milliseconds by)
    {
        m_detector->waitForQueue();
        m_clock->advance(by);
        m_detector->waitForQueue();
    }
    QString shown() const
    {
        const std::optional<QuestionSnapshot> q = m_questions->current();
        return q ? q->questionText + (q->source == QuestionSnapshot::Source::llm ? "  [llm]" : "")
                 : QString();
    }
    qint64 counted(FeatureCounter counter)
    {
        return m_counters->snapshotAndReset().value_or(QHash<QString, qint64>{}).value(rawValue(counter));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath("data")));
        platform::net::setLoopbackHTTPAllowed(true);
    }

    void init()
    {
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        auto& defaults = platform::UserDefaults::standard();
        defaults.remove("kestrelonBriefingLastProvider");
        defaults.remove("kestrelonLocalAIEnabled");
        m_container = m_dir.filePath(QString::number(++m_round));
        QDir().mkpath(m_container + "/bin");
        m_clock = std::make_unique<platform::ManualClock>();
        m_transcript = std::make_unique<TranscriptStore>(*m_clock);
        m_questions = std::make_unique<QuestionStore>();
        m_counters = std::make_unique<FeatureCounterStore>();
        MLSupervisor::Options llama;
        llama.executableDirectory = m_container + "/bin";
        const QString container = m_container;
        llama.container = [container] { return std::optional<QString>(container); };
        llama.adoptedListener = QCoreApplication::applicationPid(); // the fake listens in this process
        m_llama = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, llama);
        m_cloud = std::make_unique<FakeCloud>();
        AIClientFactory::setEndpointForTesting("anthropic", QUrl(m_cloud->base() + "/v1/messages"));
        AIClientFactory::setEndpointForTesting("openai", QUrl(m_cloud->base() + "/v1/chat/completions"));
        m_templateDefaults = std::make_unique<platform::UserDefaults>(m_container + "/templates.conf");
        PromptTemplateService::Options templates;
        templates.defaults = m_templateDefaults.get();
        templates.clock = m_clock.get();
        templates.backendURL = [] { return QString(); };
        templates.token = [] { return std::optional<QString>(); };
        m_templates = std::make_unique<PromptTemplateService>(templates);
        m_detector = std::make_unique<QuestionDetector>(
            QuestionDetector::Options{m_clock.get(), m_transcript.get(), m_questions.get(), m_llama.get(),
                                      m_counters.get(), m_templates.get()});
        m_detector->start();
        m_detector->waitForQueue();
    }

    void cleanup()
    {
        if (m_cloud)
            m_cloud->release();
        if (m_fakeLlama)
            m_fakeLlama->release();
        m_detector->waitUntilIdle();
        m_detector.reset();
        m_templates.reset();
        m_fakeLlama.reset();
        m_cloud.reset();
        m_llama.reset();
        AIClientFactory::setEndpointForTesting("anthropic", QUrl());
        AIClientFactory::setEndpointForTesting("openai", QUrl());
        platform::Keychain::setBackendForTesting(nullptr);
    }

    void wordRules_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("candidate"); // empty: none
        QTest::addColumn<int>("shortRejected");
        QTest::addColumn<int>("rhetoricalRejected");
        QTest::newRow("starter word, no question mark") << "can you send me the numbers by Friday"
                                                        << "can you send me the numbers by Friday" << 0 << 0;
        QTest::newRow("a request is no question") << "Please send me the numbers by Friday"
                                                  << "" << 0 << 0;
        QTest::newRow("what's is no starter") << "What's the timeline on that"
                                              << "" << 0 << 0;
        QTest::newRow("what's with a question mark") << "What's the timeline on that ?"
                                                     << "What's the timeline on that" << 0 << 0;
        QTest::newRow("two words are too short") << "Any blockers?"
                                                 << "" << 1 << 0;
        QTest::newRow("under six characters, not counted") << "Is it?"
                                                           << "" << 0 << 0;
        QTest::newRow("tag question") << "We ship on Friday, right?"
                                      << "" << 0 << 1;
        QTest::newRow("ends with you know") << "Who else do you know"
                                            << "" << 0 << 1;
        QTest::newRow("ends with no") << "Are we good on the budget or no"
                                      << "" << 0 << 1;
        QTest::newRow("self-talk") << "I wonder if we should ship"
                                   << "" << 0 << 0;
        QTest::newRow("phrase after but") << "Fine, but wonder how we test it"
                                          << "Fine, but wonder how we test it" << 0 << 0;
        QTest::newRow("phrase at the start") << "Curious what you all think"
                                             << "Curious what you all think" << 0 << 0;
        QTest::newRow("phrase after and") << "The plan looks good and what about the budget"
                                          << "The plan looks good and what about the budget" << 0 << 0;
        QTest::newRow("latest qualifying sentence wins")
            << "How do we price this? Let me share my screen and walk you through it."
            << "How do we price this" << 0 << 0;
        QTest::newRow("a decimal point splits") << "We grew 3.5 percent, can you explain why"
                                                << "" << 1 << 0;
        QTest::newRow("only the first occurrence is looked at")
            << "ship it on monday then. ship it on monday then?"
            << "" << 0 << 0;
        QTest::newRow("rhetorical walk goes on to the previous sentence")
            << "Should we roll back the release. That was fun, right?"
            << "Should we roll back the release" << 0 << 1;
    }
    void wordRules()
    {
        QFETCH(QString, window);
        QFETCH(QString, candidate);
        QFETCH(int, shortRejected);
        QFETCH(int, rhetoricalRejected);
        FeatureCounterStore counters;
        QCOMPARE(QuestionDetector::latestQuestionCandidate(window, &counters).value_or(QString()), candidate);
        const QHash<QString, qint64> counts = counters.snapshotAndReset().value_or(QHash<QString, qint64>{});
        QCOMPARE(counts.value("question_short_rejected"), shortRejected);
        QCOMPARE(counts.value("question_rhetorical_rejected"), rhetoricalRejected);
    }

    // Line by line through the transcript store, without any model: what the question pill shows.
    void scriptedMeetingWithoutModels_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("shownAfter");
        QTest::newRow("meeting") << QStringList{"Morning all, thanks for joining.",
                                                "Any blockers?",
                                                "We ship on Friday, right?",
                                                "can you send me the numbers by Friday.",
                                                "I wonder if we should ship.",
                                                "Curious what you all think about the launch.",
                                                "Can you send me the numbers by Friday?",
                                                "+91",
                                                "The plan looks good and what about the budget."}
                                 << QStringList{"",
                                                "",
                                                "",
                                                "can you send me the numbers by Friday",
                                                "can you send me the numbers by Friday",
                                                "Curious what you all think about the launch",
                                                "Curious what you all think about the launch",
                                                "Curious what you all think about the launch",
                                                "The plan looks good and what about the budget"};
    }
    void scriptedMeetingWithoutModels()
    {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, shownAfter);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith('+'))
                advance(std::chrono::seconds(lines[i].mid(1).toInt()));
            else
                say(lines[i]);
            QVERIFY2(shown() == shownAfter[i],
                     qPrintable(QStringLiteral("after line %1: %2").arg(i).arg(shown())));
        }
        QCOMPARE(counted(FeatureCounter::questionDetectorL2), 0);
    }

    void replies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<bool>("gradePasses");
        QTest::newRow("mean 0.667 passes")
            << "{\"has_question\":true,\"question_text\":\"q?\",\"confidence\":0.9,\"self_grade\":"
               "{\"is_directed\":0.9,\"is_unanswered\":0.9,\"needs_response\":0.2,\"passed\":true}}"
            << true << true;
        QTest::newRow("mean 0.633 fails")
            << "{\"has_question\":true,\"question_text\":\"q?\",\"confidence\":0.9,\"self_grade\":"
               "{\"is_directed\":0.9,\"is_unanswered\":0.5,\"needs_response\":0.5,\"passed\":true}}"
            << true << false;
        QTest::newRow("passed false fails")
            << "{\"has_question\":true,\"question_text\":\"q?\",\"confidence\":0.9,\"self_grade\":"
               "{\"is_directed\":1,\"is_unanswered\":1,\"needs_response\":1,\"passed\":false}}"
            << true << false;
        QTest::newRow("no self-grade")
            << "{\"has_question\":true,\"question_text\":\"q?\",\"confidence\":0.9}" << true << true;
        QTest::newRow("closing brace cut off")
            << "  {\"has_question\":false,\"question_text\":null,\"confidence\":0.4" << true << true;
        QTest::newRow("code fence") << "```json\n{\"has_question\":false,\"confidence\":0.4}\n```" << false
                                    << false;
        QTest::newRow("self-grade missing a key")
            << "{\"has_question\":true,\"question_text\":\"q?\",\"confidence\":0.9,\"self_grade\":"
               "{\"is_directed\":0.9,\"is_unanswered\":0.9,\"passed\":true}}"
            << false << false;
        QTest::newRow("no confidence")
            << "{\"has_question\":true,\"question_text\":\"q?\"}" << false << false;
    }
    void replies()
    {
        QFETCH(QString, reply);
        QFETCH(bool, parses);
        QFETCH(bool, gradePasses);
        const auto parsed = QuestionDetector::parseL2Response(reply);
        QCOMPARE(parsed.has_value(), parses);
        if (parsed)
            QCOMPARE(QuestionDetector::gradePasses(*parsed), gradePasses);
    }

    // Confirmed within the deadline: the model's wording is shown and the heuristic sentence never is.
    void confirmedEarlyShowsOnlyTheModelsQuestion()
    {
        setKey("anthropic");
        m_cloud->hold();
        say("Thanks everyone for joining today.");
        QCOMPARE(shown(), QString());
        say("can you send me the numbers by friday");
        QVERIFY(m_cloud->waitForHeld(1));
        advance(1000ms);
        QCOMPARE(shown(), QString()); // held back
        m_cloud->setReply(confirm("Can you send me the numbers by Friday?"));
        m_cloud->release();
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QStringLiteral("Can you send me the numbers by Friday?  [llm]"));
        QCOMPARE(m_questions->current()->confidence, 0.9);
        QCOMPARE(counted(FeatureCounter::questionDetectorL2Cloud), 1);

        const QJsonObject body = m_cloud->bodies().value(0);
        QCOMPARE(body.value("model").toString(), QStringLiteral("claude-sonnet-4-6"));
        QVERIFY(body.contains("system"));
        const QJsonValue content = body.value("messages").toArray().at(0).toObject().value("content");
        const QString sent = content.isArray() ? content.toArray().at(0).toObject().value("text").toString()
                                               : content.toString();
        QCOMPARE(sent, QStringLiteral(
                           "Recent transcript:\n\nThanks everyone for joining today. can you send me the "
                           "numbers by friday\n\nJSON:"));
        QCOMPARE(m_cloud->requests().size(), 1);
    }

    // Slower than 2.5 s: the heuristic sentence shows at the deadline, and the confirmation rewords it.
    void deadlineThenLateConfirmation()
    {
        setKey("anthropic");
        m_cloud->hold();
        say("should we roll back the release");
        QVERIFY(m_cloud->waitForHeld(1));
        advance(2400ms);
        QCOMPARE(shown(), QString());
        advance(100ms);
        QCOMPARE(shown(), QStringLiteral("should we roll back the release"));
        m_cloud->setReply(confirm("Should we roll back the release?", 1.3));
        m_cloud->release();
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QStringLiteral("Should we roll back the release?  [llm]"));
        QCOMPARE(m_questions->current()->confidence, 1.0);
    }

    // Rejected: never shown, and the next transcript changes do not bring the same sentence back.
    void rejectedEarlyIsNeverShown()
    {
        setKey("anthropic");
        m_cloud->hold();
        say("can you believe this weather we are having");
        QVERIFY(m_cloud->waitForHeld(1));
        say("So anyway.");
        QCOMPARE(shown(), QString()); // a scan during the check leaves the held question to the model
        m_cloud->setReply(rejection);
        m_cloud->release();
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QString());
        say("Moving on then.");
        advance(20s);
        say("Next topic.");
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QString());
        QCOMPARE(m_cloud->requests().size(), 1);
    }

    void rejectedAfterTheDeadlineIsWithdrawn()
    {
        setKey("anthropic");
        m_cloud->hold();
        say("do we all agree this was a good quarter");
        QVERIFY(m_cloud->waitForHeld(1));
        advance(2500ms);
        QCOMPARE(shown(), QStringLiteral("do we all agree this was a good quarter"));
        m_cloud->setReply(rejection);
        m_cloud->release();
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QString());
    }

    // A verdict that comes back after a newer question is shown leaves that question alone.
    void lateVerdictNeverTouchesANewerQuestion_data()
    {
        QTest::addColumn<QString>("verdict");
        QTest::newRow("confirmation") << confirm("Could you share the roadmap?");
        QTest::newRow("rejection") << rejection;
    }
    void lateVerdictNeverTouchesANewerQuestion()
    {
        QFETCH(QString, verdict);
        setKey("anthropic");
        m_cloud->hold();
        say("could you share the roadmap with us.");
        QVERIFY(m_cloud->waitForHeld(1));
        advance(2500ms);
        QCOMPARE(shown(), QStringLiteral("could you share the roadmap with us"));
        say("what is the budget for the new hires.");
        QCOMPARE(shown(), QStringLiteral("what is the budget for the new hires"));
        m_cloud->setReply(verdict);
        m_cloud->release();
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QStringLiteral("what is the budget for the new hires"));
        QCOMPARE(m_cloud->requests().size(), 1);
    }

    // The check fails: the held sentence is shown at once instead of waiting for the deadline.
    void failedCheckShowsTheHeuristicQuestion()
    {
        setKey("anthropic");
        m_cloud->setReply(QString(), 500);
        say("how long does the migration take");
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QStringLiteral("how long does the migration take"));
    }

    // Stopping (or a new meeting) drops the verdict of a check still under way.
    void verdictAfterStopOrNewMeetingIsDropped_data()
    {
        QTest::addColumn<bool>("newMeeting");
        QTest::newRow("stop") << false;
        QTest::newRow("new meeting") << true;
    }
    void verdictAfterStopOrNewMeetingIsDropped()
    {
        QFETCH(bool, newMeeting);
        setKey("anthropic");
        m_cloud->hold();
        say("can you send the contract to legal");
        QVERIFY(m_cloud->waitForHeld(1));
        if (newMeeting)
            m_detector->markMeetingStart();
        else
            m_detector->stop();
        advance(3s);
        m_cloud->setReply(confirm("Can you send the contract to legal?"));
        m_cloud->release();
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QString());
    }

    void cloudCooldown()
    {
        setKey("anthropic");
        m_cloud->setReply(confirm("Can you send the deck?"));
        say("can you send the deck.");
        m_detector->waitUntilIdle();
        QCOMPARE(m_cloud->requests().size(), 1);
        advance(14s);
        say("what is our hiring plan for the spring.");
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QStringLiteral("what is our hiring plan for the spring")); // published at once
        QCOMPARE(m_cloud->requests().size(), 1);
        advance(1s);
        m_cloud->setReply(confirm("Who owns the launch checklist?"));
        say("who owns the launch checklist");
        m_detector->waitUntilIdle();
        QCOMPARE(m_cloud->requests().size(), 2);
        QCOMPARE(shown(), QStringLiteral("Who owns the launch checklist?  [llm]"));
    }

    void providerChoice_data()
    {
        QTest::addColumn<QString>("lastProvider"); // empty: none stored
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("model");
        QTest::newRow("last openai, both keys")
            << "openai" << QStringList{"anthropic", "openai"} << "/v1/chat/completions"
            << "gpt-5-mini";
        QTest::newRow("none stored, only openai") << "" << QStringList{"openai"} << "/v1/chat/completions"
                                                  << "gpt-5-mini";
        QTest::newRow("none stored, both") << "" << QStringList{"openai", "anthropic"} << "/v1/messages"
                                           << "claude-sonnet-4-6";
        QTest::newRow("last openai, only anthropic") << "openai" << QStringList{"anthropic"} << "/v1/messages"
                                                     << "claude-sonnet-4-6";
    }
    void providerChoice()
    {
        QFETCH(QString, lastProvider);
        QFETCH(QStringList, keys);
        QFETCH(QString, path);
        QFETCH(QString, model);
        if (!lastProvider.isEmpty())
            platform::UserDefaults::standard().setValue("kestrelonBriefingLastProvider", lastProvider);
        for (const QString& key : keys)
            setKey(key);
        // The local switch plays no part once a key is stored.
        platform::UserDefaults::standard().setValue("kestrelonLocalAIEnabled", true);
        m_cloud->setReply(confirm("Can you walk us through it?"));
        say("can you walk us through it");
        m_detector->waitUntilIdle();
        QCOMPARE(m_cloud->requests().size(), 1);
        QCOMPARE(m_cloud->requests().at(0).value("path").toString(), path);
        QCOMPARE(m_cloud->bodies().at(0).value("model").toString(), model);
        QCOMPARE(shown(), QStringLiteral("Can you walk us through it?  [llm]"));
    }

    // Without keys and with the local switch on: the sentence shows at once, the local model rewords it.
    void localCheckUpgradesTheShownQuestion()
    {
        platform::UserDefaults::standard().setValue("kestrelonLocalAIEnabled", true);
        m_fakeLlama = std::make_unique<FakeLlama>(m_container, m_container + "/model.gguf");
        QVERIFY(m_fakeLlama->isListening());
        m_fakeLlama->questionReply = confirm("Anyone has the prod-size snapshot?", 0.7);
        m_fakeLlama->hold();
        say("anyone has the prod size snapshot. can anyone share the prod size snapshot.");
        QCOMPARE(shown(), QStringLiteral("can anyone share the prod size snapshot"));
        QVERIFY(m_fakeLlama->waitForHeld(1));
        m_fakeLlama->release();
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QStringLiteral("Anyone has the prod-size snapshot?  [llm]"));
        QCOMPARE(m_cloud->requests().size(), 0);

        const QJsonObject generate = m_fakeLlama->payloads("generate").value(0);
        QCOMPARE(generate.value("max_tokens").toInt(), 160);
        QCOMPARE(generate.value("temperature").toDouble(), 0.2);
        QCOMPARE(generate.value("min_p").toDouble(), 0.05);
        QCOMPARE(generate.value("n_ctx").toInt(), 16384);
        QCOMPARE(generate.value("model_path").toString(), m_container + "/model.gguf");
        QCOMPARE(generate.value("stop").toArray(), (QJsonArray{"\n\n", "}", "<|im_end|>"}));
        QCOMPARE(generate.value("prompt").toString(),
                 QuestionDetector::localPrompt +
                     "anyone has the prod size snapshot. can anyone share the prod size snapshot.\n\nJSON:");
        QCOMPARE(m_fakeLlama->payloads("model_status").value(0).value("model_id").toString(),
                 QStringLiteral("qwen-2.5-3b-instruct-q4_k_m"));

        // The next local check waits 30 s.
        advance(29s);
        say("should we move the demo to thursday.");
        m_detector->waitUntilIdle();
        QCOMPARE(m_fakeLlama->payloads("generate").size(), 1);
        advance(1s);
        m_fakeLlama->questionReply = rejection;
        say("who is presenting the quarterly numbers");
        m_detector->waitUntilIdle();
        QCOMPARE(m_fakeLlama->payloads("generate").size(), 2);
        QCOMPARE(shown(), QString()); // withdrawn
    }

    void localSwitchOffMeansNoCheck()
    {
        m_fakeLlama = std::make_unique<FakeLlama>(m_container, m_container + "/model.gguf");
        say("can you send the slides after the call");
        m_detector->waitUntilIdle();
        QCOMPARE(shown(), QStringLiteral("can you send the slides after the call"));
        QVERIFY(m_fakeLlama->requests().isEmpty());
    }

    void pendingTextIsNeverScanned()
    {
        m_transcript->updatePending("can you send the slides after the call", m_clock->now());
        m_detector->waitForQueue();
        QCOMPARE(shown(), QString());
    }

    // A second start, and a new meeting while stopped, leave the store alone.
    void repeatedStartAndStoppedNewMeeting()
    {
        QTest::qWait(100); // deliveries still queued from earlier tests' stores
        int posts = 0;
        platform::ObserverToken token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonQuestionDetected, [&](const platform::Notification&) { ++posts; });
        say("can you send the slides after the call");
        QTRY_COMPARE(posts, 1);
        m_detector->start();
        m_detector->waitForQueue();
        QTest::qWait(50);
        QCOMPARE(posts, 1);
        QCOMPARE(shown(), QStringLiteral("can you send the slides after the call"));
        m_detector->stop();
        m_detector->waitForQueue();
        QTRY_COMPARE(posts, 2);
        m_detector->markMeetingStart();
        m_detector->waitForQueue();
        QTest::qWait(50);
        QCOMPARE(posts, 2);
        say("what time is the offsite next week");
        QCOMPARE(shown(), QString());
    }
};

QTEST_GUILESS_MAIN(QuestionDetectorTest)
#include "tst_question_detector.moc"
