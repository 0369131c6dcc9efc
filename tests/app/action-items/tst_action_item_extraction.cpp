/*
 * Checks how spoken commitments become stored action items: building the prompt, reading the
 * model's reply, judging and filtering its items, and merging them into the list. The smaller
 * tests call these steps directly or pass parsed items to the extractor. Two longer ones run the
 * whole path from a transcript, one through a fake cloud server and one through a fake local
 * model, with a clock moved by hand. The last one lets extraction and edits in the list view write
 * the store at the same time. Since settings, counters and meeting context are shared by the
 * process, init resets them before each run.
 */
#include "AIClient.h"
#include "APIKeyStore.h"
#include "ActionItemExtractor.h"
#include "ActionItemStore.h"
#include "ActionItemsCanvasView.h"
#include "BriefingPreference.h"
#include "CloudPeer.h"
#include "FeatureCounterStore.h"
#include "FeedbackStore.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "PrivateHome.h"
#include "TranscriptStore.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

using Engine = ActionItemExtractor::Engine;
// Lets Qt's test tables store this type and QFETCH read it back. The declaration has to be outside
// any namespace and before the first use.
Q_DECLARE_METATYPE(std::vector<ParsedActionItem>)

namespace {
// Builds a transcript of an exact length, for the tests just below and at the minimum number of
// words.
QString words(int n, const QString& word = QStringLiteral("word"))
{
    QStringList list;
    for (int i = 0; i < n; ++i)
        list << word;
    return list.join(' ');
}

// Carries no grade, and the default confidence of 0.9 lies above the limits of both engines, so an
// item made this way is dropped only for its text.
ParsedActionItem item(const QString& text, double confidence = 0.9)
{
    return {text, confidence, std::nullopt};
}

// Each call makes a new id, which lets a test tell an item rewritten in place from one that was
// added anew.
ActionItem stored(const QString& text, ActionItemSource source, std::optional<QString> meeting = {})
{
    return {QUuid::createUuid(), text, false, source, meeting, meeting, {}, {}};
}

QStringList texts(const std::vector<ActionItem>& items)
{
    QStringList list;
    for (const ActionItem& i : items)
        list << i.text;
    return list;
}

// A reply with one item per outcome, after some leading prose. The first is a fuller wording of a
// stored item, the second is new, and the third is rejected because its first score is 0.9 instead
// of 1.0. The fourth repeats the second apart from case and blanks, and the fifth has a confidence
// of 0.55, below the cloud limit of 0.6.
const QString cloudReply = QStringLiteral(
    "Here you go: {\"items\": ["
    "{\"text\": \"Send the deck to finance by Friday\", \"confidence\": 0.9},"
    "{\"text\": \"Book the venue\", \"confidence\": 0.8, \"self_grade\": {\"is_directed_commitment\": 1.0, "
    "\"is_specific\": 0.5, \"supported_by_transcript\": 0.5, \"passed\": true}},"
    "{\"text\": \"Think about pricing\", \"confidence\": 0.9, \"self_grade\": {\"is_directed_commitment\": "
    "0.9, "
    "\"is_specific\": 0.5, \"supported_by_transcript\": 0.5, \"passed\": true}},"
    "{\"text\": \"  book the venue \", \"confidence\": 0.95},"
    "{\"text\": \"Maybe call Ann\", \"confidence\": 0.55}]}");
} // namespace

class TestActionItemExtraction : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    // The extractor and the list view get this as a plain pointer, so they have to be finished
    // with it before init puts a new store here.
    std::unique_ptr<ActionItemStore> m_store;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    // Guards m_log, because log entries can come from the extractor's own queue as well as from
    // the main thread.
    std::mutex m_logMutex;
    QStringList m_log;

    // Builds an extractor on the current store. What a test does not need stays null, so tests
    // that pass in parsed items need neither a transcript nor a clock nor a model.
    std::shared_ptr<ActionItemExtractor> makeExtractor(TranscriptStore* transcript = nullptr,
                                                       platform::Clock* clock = nullptr,
                                                       MLSupervisor* llama = nullptr)
    {
        ActionItemExtractor::Dependencies d;
        d.store = m_store.get();
        d.transcript = transcript;
        d.clock = clock;
        d.llama = llama;
        // Uses the built-in prompt, so that the expected text of a request does not depend on any
        // other template.
        d.cloudTemplate = [] {
            return PromptTemplateService::builtIn(PromptTemplateService::CloudFeature::actionItemsCloud);
        };
        return ActionItemExtractor::create(d);
    }

private slots:
    void initTestCase()
    {
        // Installed once for all tests. It runs on whichever thread writes the log, hence the
        // lock, and it refers to this object.
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_logMutex);
            m_log << entry.message;
        });
    }

    // Qt calls this before each test and also before each row of a table, so no row sees the
    // items, counters or log of the one before.
    void init()
    {
        PrivateHome::clearDefaults();
        m_store =
            std::make_unique<ActionItemStore>(m_home.path() + QStringLiteral("/support/action-items.json"));
        // The file keeps its path from test to test, so a new store object alone would still find
        // the earlier items in it.
        m_store->save({});
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        ActionItemsEnvironment::setCurrentMeetingContext(std::nullopt);
        // Called for its side effect: it drops the counts left by the previous test, so that later
        // snapshots hold this test's counts alone.
        FeatureCounterStore::shared().snapshotAndReset();
        std::lock_guard lock(m_logMutex);
        m_log.clear();
    }

    void cloudMessageListsTheLast30CapturedTexts()
    {
        // With nothing captured, the heading for earlier commitments is left out as well.
        QCOMPARE(ActionItemPromptComposer::cloudUserMessage(QStringLiteral("hi"), {}),
                 QStringLiteral("Recent transcript:\n\nhi\n\nJSON:"));
        // The line break inside "B\nC" becomes a blank, so that one item stays one bullet in the
        // list.
        QCOMPARE(
            ActionItemPromptComposer::cloudUserMessage(QStringLiteral("hi"), {"A", "B\nC"}),
            QStringLiteral("Already captured commitments from earlier in this meeting (DO NOT REPEAT these, "
                           "even if phrased differently):\n- A\n- B C\n\nRecent transcript:\n\nhi\n\nJSON:"));
        QStringList captured;
        for (int i = 1; i <= 35; ++i)
            captured << QStringLiteral("item %1").arg(i);
        // Of 35 texts the cloud prompt keeps the last 30, items 6 to 35, in their original order.
        const QString cloud = ActionItemPromptComposer::cloudUserMessage(QStringLiteral("w"), captured);
        QVERIFY(!cloud.contains("- item 5\n") && cloud.contains("\n- item 6\n- item 7\n") &&
                cloud.contains("- item 35\n\n"));
        // The local prompt keeps fewer: the last 20, items 16 to 35.
        const QString local = ActionItemPromptComposer::composeLocalPrompt(QStringLiteral("w"), captured);
        QVERIFY(local.startsWith(
            QStringLiteral("ALREADY CAPTURED (skip these \u2014 never repeat, even with different "
                           "wording):\n- item 16\n")));
        QVERIFY(!local.contains("- item 15\n"));
        QVERIFY(local.contains("- item 35\n\nExtract every NEW concrete action item"));
        QVERIFY(local.endsWith(QStringLiteral("Recent transcript:\n\nw\n\nJSON:")));
        QVERIFY(ActionItemPromptComposer::composeLocalPrompt(QStringLiteral("w"), {})
                    .startsWith(QStringLiteral("Extract every NEW concrete action item")));
        // The quoted instruction text with its two closing line breaks.
        QCOMPARE(ActionItemPromptComposer::localInstructions.toUtf8().size(), 1746);
    }

    void parseResponse_data()
    {
        QTest::addColumn<QString>("reply");
        // A reply that cannot be read differs from one that was read and holds no items; the
        // latter gives 0.
        QTest::addColumn<int>("items"); // -1: unreadable
        QTest::newRow("prose before the object")
            << "Sure! {\"items\":[{\"text\":\"a\",\"confidence\":0.9}]}" << 1;
        // One missing brace at the very end is made good. In the next row the closing bracket of
        // the array is missing too, and the reply is given up.
        QTest::newRow("final brace missing") << "{\"items\":[{\"text\":\"a\",\"confidence\":0.9}]" << 1;
        QTest::newRow("cut inside the array") << "{\"items\":[{\"text\":\"a\",\"confidence\":0.9}" << -1;
        // Text before the object is tolerated, but this reply, with a closing fence after it, is
        // not.
        QTest::newRow("markdown fence") << "```json\n{\"items\":[]}\n```" << -1;
        QTest::newRow("empty items") << "{\"items\": []}" << 0;
        QTest::newRow("no brace") << "nothing here" << -1;
        QTest::newRow("empty") << "" << -1;
        // One item with an incomplete grade makes the whole reply unreadable. A grade of null
        // counts as no grade, and unknown keys are ignored.
        QTest::newRow("grade without passed")
            << "{\"items\":[{\"text\":\"a\",\"confidence\":1,\"self_grade\":{\"is_directed_commitment\":1,"
               "\"is_specific\":1,\"supported_by_transcript\":1}}]}"
            << -1;
        QTest::newRow("null grade") << "{\"items\":[{\"text\":\"a\",\"confidence\":1,\"self_grade\":null}]}"
                                    << 1;
        QTest::newRow("extra key") << "{\"items\":[{\"text\":\"a\",\"confidence\":1,\"owner\":\"Ann\"}]}"
                                   << 1;
        QTest::newRow("confidence as text") << "{\"items\":[{\"text\":\"a\",\"confidence\":\"high\"}]}" << -1;
        QTest::newRow("missing items") << "{\"things\":[]}" << -1;
    }
    void parseResponse()
    {
        QFETCH(QString, reply);
        QFETCH(int, items);
        const auto parsed = ActionItemExtractor::parseResponse(reply);
        QCOMPARE(parsed ? int(parsed->items.size()) : -1, items);
    }

    void wordsTokensAndTheJudge()
    {
        // 555 and 0100 contain no letter and do not count, which leaves "call", "at" and "3pm".
        QCOMPARE(ActionItemExtractor::wordCount(QStringLiteral("call 555 0100 at 3pm")), 3);
        // The apostrophe keeps "don't" together, while the hyphen splits "über-cool" in two:
        // don't, über, cool, ok.
        QCOMPARE(ActionItemExtractor::wordCount(QStringLiteral("don't \u00fcber-cool, ok")), 4);
        QCOMPARE(ActionItemExtractor::wordCount(words(29)), 29);
        // The shorter text is contained in the longer one once case is ignored.
        QVERIFY(
            ActionItemExtractor::itemsMatchLoosely("Send the deck", "send the deck to finance by friday"));
        // Neither text contains the other here, so the match has to come from the words they
        // share.
        QVERIFY(ActionItemExtractor::itemsMatchLoosely("update pricing page", "Update the pricing page"));
        QVERIFY(!ActionItemExtractor::itemsMatchLoosely("Book the venue", "Call the plumber"));
        // Needs its own rule, as an empty string is contained in every text and would otherwise
        // match them all.
        QVERIFY(!ActionItemExtractor::itemsMatchLoosely("", "anything"));
        // The two sets share update, pricing and page, and together hold four words: 3 / 4 = 0.75.
        QCOMPARE(ActionItemExtractor::jaccard(ActionItemExtractor::tokenize("update the pricing page"),
                                              ActionItemExtractor::tokenize("update pricing page")),
                 0.75);
        const auto graded = [](double a, double b, double c, bool passed) {
            return ParsedActionItem{"x", 1, ParsedSelfGrade{a, b, c, passed}};
        };
        int rejected = 0;
        // Kept are the first item and the one without a grade. The others fail through a first
        // score of 0.9, through passed being false despite full scores, and through NaN, which
        // must not slip past a comparison.
        const auto kept = ActionItemExtractor::judge({graded(1.0, 0.5, 0.5, true),
                                                      graded(0.9, 0.5, 0.5, true), graded(1, 1, 1, false),
                                                      item("no grade"), graded(std::nan(""), 1, 1, true)},
                                                     &rejected);
        QCOMPARE(int(kept.size()), 2);
        QCOMPARE(kept[1].text, QStringLiteral("no grade"));
        QCOMPARE(rejected, 3);
    }

    void appliesDeduplicatedItems_data()
    {
        QTest::addColumn<QList<ActionItem>>("before");
        QTest::addColumn<std::vector<ParsedActionItem>>("reply");
        QTest::addColumn<int>("engine");
        QTest::addColumn<QStringList>("after");
        const auto autoDeck = stored("Send the deck", ActionItemSource::autoDetected);
        // The new text contains the stored one and says more, so it replaces it. An item the user
        // typed is matched in the same way but keeps its wording, as the next row shows.
        QTest::newRow("auto item rewritten by a fuller wording")
            << QList<ActionItem>{autoDeck} << std::vector{item("send the deck to finance by friday")}
            << int(Engine::cloud) << QStringList{"send the deck to finance by friday"};
        QTest::newRow("manual item never rewritten")
            << QList<ActionItem>{stored("Send the deck", ActionItemSource::manual)}
            << std::vector{item("send the deck to finance by friday")} << int(Engine::cloud)
            << QStringList{"Send the deck"};
        // The texts match by their words, but neither contains the other, so the new one is
        // dropped and the stored wording stays.
        QTest::newRow("token match, not rewritten")
            << QList<ActionItem>{stored("update pricing page", ActionItemSource::autoDetected)}
            << std::vector{item("Update the pricing page")} << int(Engine::cloud)
            << QStringList{"update pricing page"};
        // Items are also compared with those added earlier from the same reply, and the first
        // wording wins.
        QTest::newRow("same text twice in one reply, blank skipped")
            << QList<ActionItem>{} << std::vector{item("Book the venue"), item("  "), item("book the venue")}
            << int(Engine::cloud) << QStringList{"Book the venue"};
        QTest::newRow("floors: cloud 0.6 kept, local 0.69 dropped")
            << QList<ActionItem>{} << std::vector{item("Cloud item", 0.6), item("Low item", 0.59)}
            << int(Engine::cloud) << QStringList{"Cloud item"};
        // The local engine needs 0.7, the cloud engine 0.6, and an item exactly at the limit is
        // kept.
        QTest::newRow("local floor") << QList<ActionItem>{}
                                     << std::vector{item("Local item", 0.69), item("Sure item", 0.7)}
                                     << int(Engine::local) << QStringList{"Sure item"};
    }
    void appliesDeduplicatedItems()
    {
        QFETCH(QList<ActionItem>, before);
        QFETCH(std::vector<ParsedActionItem>, reply);
        QFETCH(int, engine);
        QFETCH(QStringList, after);
        m_store->save(std::vector<ActionItem>(before.begin(), before.end()));
        ActionItemsEnvironment::setCurrentMeetingContext(ActionItemMeetingContext{"evt-9", "Planning"});
        auto extractor = makeExtractor();
        extractor->start();
        extractor->applyForTesting(reply, Engine(engine), QStringLiteral("v-runtime"));
        const auto items = m_store->load();
        QCOMPARE(texts(items), after);
        if (!before.isEmpty()) {
            QCOMPARE(items[0].id, before[0].id); // rewritten in place
        } else {
            QCOMPARE(items[0].meetingID, std::optional<QString>("evt-9"));
            // For the cloud, the version passed in is stored with the item. The local engine
            // ignores it and records its own.
            QCOMPARE(items[0].promptVersion,
                     std::optional<QString>(Engine(engine) == Engine::cloud ? "v-runtime"
                                                                            : "action_items_local_v2_dedup"));
        }
    }

    void nothingKeptTouchesNothing()
    {
        auto extractor = makeExtractor();
        extractor->start();
        QCoreApplication::processEvents(); // deliveries queued by earlier tests
        int changes = 0;
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonActionItemsChanged, [&](const platform::Notification&) { ++changes; });
        extractor->applyForTesting({item("weak", 0.1)}, Engine::cloud, std::nullopt);
        extractor->applyForTesting({}, Engine::local, std::nullopt);
        // Lets change notices queued by the two calls arrive; without this the count could be 0
        // just because they were still waiting.
        QCoreApplication::processEvents();
        QCOMPARE(changes, 0);
        // The snapshot is empty altogether, so neither the dropped item nor the empty reply
        // counted anything.
        QVERIFY(!FeatureCounterStore::shared().snapshotAndReset());
    }

    void signaturesKeepTheNewest20()
    {
        auto extractor = makeExtractor();
        extractor->start();
        // 21 names, one more than the extractor remembers, so the first one falls out. They differ
        // enough for loose matching not to merge the calls.
        const QStringList names{"alfa",  "bravo", "charlie", "delta", "echo",   "foxtrot", "golf",
                                "hotel", "india", "juliett", "kilo",  "lima",   "mike",    "november",
                                "oscar", "papa",  "quebec",  "romeo", "sierra", "tango",   "uniform"};
        for (const QString& name : names)
            extractor->applyForTesting({item("Call " + name)}, Engine::cloud, std::nullopt);
        const QStringList signatures = extractor->recentSignatures();
        QCOMPARE(signatures.size(), 20);
        QCOMPARE(signatures.first(), QStringLiteral("call bravo"));
        // The dropped first signature no longer stops a repeat; the stored list still does.
        extractor->applyForTesting({item("call alfa")}, Engine::cloud, std::nullopt);
        QCOMPARE(m_store->load().size(), size_t(21));
        const auto counts = FeatureCounterStore::shared().snapshotAndReset().value();
        // The repeated "call alfa" is not counted: 21 items were added and 21 recorded.
        QCOMPARE(counts.value("action_items_auto_extracted"), 21);
        QCOMPARE(counts.value("feedback__actionItemsAuto__fired__action_items_cloud_v5_less_strict_filter"),
                 21);
        // A new meeting starts with an empty memory of earlier texts.
        extractor->markMeetingStart();
        QVERIFY(extractor->recentSignatures().isEmpty());
    }

    // The cloud peer answers with a scripted reply: items judged, filtered, de-duplicated, added once
    // however often the same reply comes back; the log carries no meeting content.
    void extractsFromTheFakeCloud()
    {
        qputenv("KESTRELON_FAKE_CLOUD_REPLY", cloudReply.toUtf8());
        CloudPeer peer;
        QVERIFY(peer.start());
        AIClientFactory::setEndpointForTesting("anthropic", QUrl(peer.base() + "/scripted/v1/messages"));
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-test"), QStringLiteral("anthropic")));
        MeetingPreference::setTranscriptionEnabled(true);
        // One automatic item for the reply to extend, and one typed by the user, which has to stay
        // as it is and out of the request.
        m_store->save({stored("Send the deck", ActionItemSource::autoDetected, QStringLiteral("evt-1")),
                       stored("Ask Rado", ActionItemSource::manual)});
        ActionItemsEnvironment::setCurrentMeetingContext(ActionItemMeetingContext{"evt-1", "Weekly"});

        platform::ManualClock clock;
        TranscriptStore transcript(clock);
        // One word short of the 30 that a cloud request needs. The three words added later bring
        // it to 32.
        transcript.appendFinal(words(29, "secretword"), clock.now());
        auto extractor = makeExtractor(&transcript, &clock);
        extractor->start();
        QCOMPARE(extractor->tickInterval(), std::optional(std::chrono::milliseconds(45000)));
        clock.advance(std::chrono::seconds(45));
        // The tick runs on the extractor's queue. Without waiting, the next check could pass
        // before the tick had even looked at the transcript.
        extractor->waitForQueue();
        QVERIFY(!extractor->isInFlight()); // 29 words: no request
        transcript.appendFinal(QStringLiteral("and one more"), clock.now());
        clock.advance(std::chrono::seconds(45));
        QTRY_VERIFY_WITH_TIMEOUT(m_store->load().size() == 3, 20000);
        QTRY_VERIFY(!extractor->isInFlight());
        // The rewritten item keeps its place at the front, and the new one goes to the end.
        QCOMPARE(texts(m_store->load()),
                 (QStringList{"Send the deck to finance by Friday", "Ask Rado", "Book the venue"}));

        const QJsonArray requests = peer.requests();
        QCOMPARE(requests.size(), 1);
        // The server records the body as text inside its own JSON, so it has to be parsed a second
        // time.
        const QJsonObject body =
            QJsonDocument::fromJson(requests[0].toObject()["body"].toString().toUtf8()).object();
        QCOMPARE(body["model"].toString(), QStringLiteral("claude-sonnet-4-6"));
        const QString sent = QJsonDocument(body).toJson();
        QVERIFY(sent.contains("Already captured commitments"));
        // The body was turned back into JSON text, where a line break is written as a backslash
        // and an n, hence the doubled backslash.
        QVERIFY(sent.contains("- Send the deck\\n"));
        QVERIFY(!sent.contains("- Ask Rado")); // manual items are not the model's

        // The same reply again adds nothing.
        transcript.appendFinal(words(30), clock.now());
        clock.advance(std::chrono::seconds(45));
        // The second request, the end of the flight and the queue are awaited in turn. The list
        // already has three items, so checking at once would pass before the reply had been
        // applied.
        QTRY_COMPARE_WITH_TIMEOUT(peer.requests().size(), 2, 20000);
        QTRY_VERIFY(!extractor->isInFlight());
        extractor->waitForQueue();
        QCOMPARE(m_store->load().size(), size_t(3));
        const auto counts = FeatureCounterStore::shared().snapshotAndReset().value();
        // Two replies with one rejected item each. The replacement and the new item count once,
        // since the second reply finds both already stored.
        QCOMPARE(counts.value("action_items_rejected_by_self_grade"), 2);
        QCOMPARE(counts.value("action_items_dedupe_replaced"), 1);
        QCOMPARE(counts.value("action_items_auto_extracted"), 1);
        std::lock_guard lock(m_logMutex);
        // Two entries for three ticks: the one that found 29 words did not get as far as asking
        // the cloud.
        QVERIFY(m_log.filter("cloud extraction tick").size() == 2);
        QVERIFY(m_log.filter("secretword").isEmpty());
        QVERIFY(m_log.filter("Book the venue").isEmpty());
        extractor->stop();
        peer.stop();
        // The endpoint is shared by the process, so it is put back before other tests run.
        AIClientFactory::setEndpointForTesting("anthropic", QUrl());
    }

    void extractsFromTheFakeLocalModel()
    {
        QTemporaryDir dir;
        const QString bin = dir.path() + "/bin", container = dir.path() + "/group",
                      models = dir.path() + "/models";
        QDir().mkpath(bin);
        QDir().mkpath(container);
        QFile::setPermissions(container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Places the fake program under the file name of the real helper, in the directory given
        // to the supervisor below.
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), bin + "/kestrelon-ml-llama"));
        QDir().mkpath(models + "/qwen-2.5-3b-instruct-q4_k_m");
        QFile model(models + "/qwen-2.5-3b-instruct-q4_k_m/qwen2.5-3b-instruct-q4_k_m.gguf");
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.close();
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(container));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(models));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(dir.path() + "/requests.log"));
        // The second item's confidence of 0.6 would be enough for the cloud, but it is below the
        // local limit of 0.7.
        qputenv("KESTRELON_FAKE_ML_GENERATE_TEXT",
                "{\"items\": [{\"text\": \"Roll back the dependency\", \"confidence\": 0.9}, {\"text\": "
                "\"Maybe later\", \"confidence\": 0.6}]}");
        MLSupervisor::Options options;
        options.executableDirectory = bin;
        options.container = [container] { return std::optional<QString>(container); };
        MLSupervisor llama(MLSupervisor::Binary::llama, options);

        MeetingPreference::setTranscriptionEnabled(true);
        platform::ManualClock clock;
        TranscriptStore transcript(clock);
        // One word short of the 60 that the local engine needs, twice the cloud's minimum. The
        // single word "yes" later completes it.
        transcript.appendFinal(words(59), clock.now());
        auto extractor = makeExtractor(&transcript, &clock, &llama);
        extractor->start();
        // With the local model the timer runs every 90 s, half as often as for the cloud. The test
        // does not wait for it and calls tickNow.
        QCOMPARE(extractor->tickInterval(), std::optional(std::chrono::milliseconds(90000)));
        extractor->tickNow();
        // There are too few words at this point as well, so the extractor has two reasons to stay
        // idle. The next step removes one of them.
        QVERIFY(!extractor->isInFlight()); // local switch off
        MeetingPreference::setLocalAIEnabled(true);
        extractor->tickNow();
        QVERIFY(!extractor->isInFlight()); // 59 words
        transcript.appendFinal(QStringLiteral("yes"), clock.now());
        extractor->tickNow();
        QTRY_COMPARE_WITH_TIMEOUT(texts(m_store->load()), QStringList{"Roll back the dependency"}, 20000);
        QTRY_VERIFY(!extractor->isInFlight());
        QFile log(dir.path() + "/requests.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray requests = log.readAll();
        // These checks search the raw request, so they depend on JSON written without blanks
        // between keys and values.
        QVERIFY(requests.contains("\"model_id\":\"qwen-2.5-3b-instruct-q4_k_m\""));
        QVERIFY(requests.contains("\"max_tokens\":320"));
        QVERIFY(requests.contains("\"stop\":[\"\\n\\n\",\"<|im_end|>\"]"));
        QVERIFY(requests.contains("\"temperature\":0.2"));
        QCOMPARE(m_store->load()[0].promptVersion, std::optional<QString>("action_items_local_v2_dedup"));
        extractor->stop();
        // Environment variables last for the whole process, and a later fake model would otherwise
        // give the same reply.
        qunsetenv("KESTRELON_FAKE_ML_GENERATE_TEXT");
    }

    // The extractor's queue and the main thread write the list at the same time: every item
    // either of them added or changed is in the stored list afterwards.
    void concurrentExtractionAndEditsLoseNothing()
    {
        auto extractor = makeExtractor();
        extractor->start();
        constexpr int rounds = 150;
        std::thread extraction([&] {
            // The run of letters grows by one each round and changes its letter, as in "Extracted
            // 1 bbbb". Without it, "Extracted 1" would be contained in "Extracted 12", and loose
            // matching would merge items that the test wants to count.
            for (int i = 0; i < rounds; ++i)
                extractor->applyForTesting({item(QStringLiteral("Extracted %1 %2")
                                                     .arg(i)
                                                     .arg(QString(QChar('a' + i % 26)).repeated(3 + i)))},
                                           Engine::cloud, std::nullopt);
        });
        // The user types and ticks in the list view meanwhile.
        ActionItemsCanvasView view(m_store.get());
        for (int i = 0; i < rounds; ++i) {
            view.inputField()->setText(QStringLiteral("Typed %1").arg(i));
            view.addItem();
            // Delivers queued change notices, so that the view can pick up what the other thread
            // has stored meanwhile.
            QCoreApplication::processEvents();
            // Ticks at most one open extracted item per round, looking from the end of the list.
            // The loop leaves right after the toggle, so the iterator is not used once the list
            // may have changed.
            for (auto it = view.items().rbegin(); it != view.items().rend(); ++it)
                if (it->source == ActionItemSource::autoDetected && !it->done) {
                    view.rowToggled(it->id, true);
                    break;
                }
        }
        // Both writers have to be finished before the stored list is read and counted.
        extraction.join();
        QCoreApplication::processEvents();
        const auto items = m_store->load();
        // 150 typed and 150 extracted items make 300. If one side saved an outdated copy over the
        // other's change, some would be missing.
        QCOMPARE(int(items.size()), 2 * rounds);
        int typed = 0, extracted = 0;
        for (const ActionItem& i : items)
            (i.source == ActionItemSource::manual ? typed : extracted)++;
        QCOMPARE(typed, rounds);
        QCOMPARE(extracted, rounds);
        // How many items were ticked depends on how the threads happened to take turns, so the
        // test asks just for one that survived.
        QVERIFY(std::any_of(items.begin(), items.end(), [](const ActionItem& i) { return i.done; }));
    }
};

QTEST_MAIN(TestActionItemExtraction)
#include "tst_action_item_extraction.moc"
