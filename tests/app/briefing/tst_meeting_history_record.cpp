/*
 * Checks how the end of a meeting becomes one stored history entry. A pending record waits for
 * transcript text and is settled by a final segment, the end of a re-transcription, a time-out or
 * a direct finalize(), and then writes to the history file. The slots move time with a manual
 * clock and run background work inline, so each result can be read straight after the step that
 * causes it. The later slots leave the waiting out and check the summary itself: the text passed
 * in, the provider and model chosen, and the order of local model before cloud. Endpoint overrides
 * outlive a slot, so the slots that set them put them back.
 */
#include "AIClient.h"
#include "APIKeyStore.h"
#include "BriefingPreference.h"
#include "CloudPeer.h"
#include "MLSupervisor.h"
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "PendingMeetingHistoryRecord.h"
#include "PrivateHome.h"
#include "TranscriptStore.h"
#include "core/NotificationCenter.h"
#include "keychain/InMemoryKeychainBackend.h"
#include "keychain/Keychain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Shared by makeRecord() and storedEntries(), so the file read back is the one the record writes.
const QString title = QStringLiteral("Weekly Sync");

// Reads the raw JSON instead of calling loadHistory(), so absent keys stay visible and entries
// come in file order, oldest first. A missing file gives an empty array, so check the size or
// cause a write before indexing.
QJsonArray storedEntries()
{
    QFile f(MeetingHistoryStore::filePath(title));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value("entries").toArray();
}

} // namespace

class TestMeetingHistoryRecord : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    std::shared_ptr<platform::InMemoryKeychainBackend> m_keychain;
    // Not reset by init(), so time carries over from slot to slot; tests have to use now() and
    // relative steps. Declared before m_transcript, so it is built first and destroyed last.
    platform::ManualClock m_clock;
    std::unique_ptr<TranscriptStore> m_transcript;
    // Collects the transcript of each summary request; an empty list proves that no summary was
    // asked for.
    QStringList m_summaryInputs;
    // Read through the captured this whenever the record asks, so a slot can flip it after the
    // record was made.
    bool m_refining = false;

    // Builds a record with fake services and a wait of 300 seconds. Passing std::nullopt as the
    // summary stands for a summarizer that has no answer.
    std::shared_ptr<PendingMeetingHistoryRecord>
    makeRecord(std::optional<QString> summary = QStringLiteral("Topics"))
    {
        PendingMeetingHistoryRecord::Services s;
        s.transcript = m_transcript.get();
        s.clock = &m_clock;
        s.refinementInFlight = [this] { return m_refining; };
        // Runs the work before returning, so the entry is already on disk when the call that
        // finalized the record comes back. With a real thread the file checks would race the
        // write.
        s.runInBackground = [](std::function<void()> work) { work(); };
        // The summary is captured by value because the parameter is gone by the time the record
        // calls back.
        s.topicSummary = [this, summary](const QString& transcript) {
            m_summaryInputs << transcript;
            return summary;
        };
        return PendingMeetingHistoryRecord::create(title, QStringLiteral("my notes"), {"Send the deck"}, 300,
                                                   s);
    }

private slots:
    // Qt Test calls this before every slot and again before every data row, so rows cannot see
    // each other's settings, keys or files.
    void init()
    {
        PrivateHome::clearDefaults();
        // Has to follow clearDefaults(), which would wipe it. With the switch off the store drops
        // appended entries and the slots would find no file.
        MeetingPreference::setMeetingHistoryEnabled(true);
        QDir(MeetingHistoryStore::storageDir()).removeRecursively();
        // A new backend holds no keys, which the "no key" row of the cloud test depends on.
        m_keychain = std::make_shared<platform::InMemoryKeychainBackend>();
        platform::Keychain::setBackendForTesting(m_keychain);
        m_transcript = std::make_unique<TranscriptStore>(m_clock);
        m_summaryInputs.clear();
        m_refining = false;
    }

    // Final text present at start() means no waiting at all. The segments " We agreed " and "on
    // the budget. " come out as "We agreed on the budget.", with one space between them and none
    // outside, and the pending "still talking" is left out.
    void finalizesAtOnceWhenTheTranscriptIsThere()
    {
        m_transcript->appendFinal(QStringLiteral(" We agreed "), m_clock.now());
        m_transcript->appendFinal(QStringLiteral("on the budget. "), m_clock.now());
        m_transcript->updatePending(QStringLiteral("still talking"), m_clock.now());
        auto record = makeRecord();
        record->start();
        QVERIFY(record->isFinalized());
        // The summarizer is called once and gets the same cleaned text that is stored.
        QCOMPARE(m_summaryInputs, QStringList{"We agreed on the budget."});
        const QJsonArray entries = storedEntries();
        QCOMPARE(entries.size(), 1);
        const QJsonObject entry = entries[0].toObject();
        QCOMPARE(entry.value("transcript").toString(), QStringLiteral("We agreed on the budget."));
        QCOMPARE(entry.value("transcriptComplete").toBool(), true);
        QCOMPARE(entry.value("topicSummary").toString(), QStringLiteral("Topics"));
        QCOMPARE(entry.value("draftText").toString(), QStringLiteral("my notes"));
        QCOMPARE(entry.value("actionItems").toArray(), QJsonArray({"Send the deck"}));
    }

    // Pending text does not count as transcript, so the record keeps waiting. At 299 seconds it is
    // still open, and one more second reaches the limit of 300 exactly, which is enough to
    // finalize it.
    void waitsForFinalSegmentsThenTimesOut()
    {
        auto record = makeRecord();
        record->start();
        m_transcript->updatePending(QStringLiteral("only pending"), m_clock.now());
        QVERIFY(!record->isFinalized());
        m_clock.advance(std::chrono::seconds(299));
        QVERIFY(!record->isFinalized());
        m_clock.advance(std::chrono::seconds(1));
        QVERIFY(record->isFinalized());
        // Without final text there is nothing to sum up, so the summarizer is not called.
        QVERIFY(m_summaryInputs.isEmpty());
        const QJsonObject entry = storedEntries()[0].toObject();
        // keys() returns sorted names. The transcript, its flag and the summary are missing
        // altogether, not stored as empty or null, while notes and action items are still saved.
        QCOMPARE(entry.keys(), QStringList({"actionItems", "date", "draftText", "eventTitle"}));

        // A final segment after the time-out changes nothing more.
        m_transcript->appendFinal(QStringLiteral("late"), m_clock.now());
        QCOMPARE(storedEntries().size(), 1);
    }

    // The record listens to the transcript store, so the append itself finalizes it, with no clock
    // step or event loop in between.
    void firstFinalSegmentFinalizes()
    {
        auto record = makeRecord();
        record->start();
        m_transcript->appendFinal(QStringLiteral("hello there"), m_clock.now());
        QVERIFY(record->isFinalized());
        QCOMPARE(storedEntries()[0].toObject().value("transcript").toString(), QStringLiteral("hello there"));
        // Goes past the 300 second limit to show that the time-out does not write a second entry
        // for a settled record.
        m_clock.advance(std::chrono::seconds(400));
        QCOMPARE(storedEntries().size(), 1);
    }

    // The live store keeps only the last minutes; while the recorded audio is re-transcribed the
    // record waits for the whole transcript, and one cut short by the time-out is not called complete.
    void waitsForTheReTranscription()
    {
        // This text alone would finalize the record inside start(); the flag set next is what
        // holds it back.
        m_transcript->appendFinal(QStringLiteral("last ten minutes"), m_clock.now());
        m_refining = true;
        auto record = makeRecord();
        record->start();
        QVERIFY(!record->isFinalized());
        m_transcript->replaceAll({{QStringLiteral("the whole meeting"), m_clock.now()}});
        QVERIFY(!record->isFinalized());
        // The flag has to drop before the notification goes out, because the record asks for it
        // again when notified. If it were still true, the record would go on waiting.
        m_refining = false;
        platform::NotificationCenter::defaultCenter().post(kestrelonWhisperRefinementStateChanged);
        QVERIFY(record->isFinalized());
        QJsonObject entry = storedEntries()[0].toObject();
        QCOMPARE(entry.value("transcript").toString(), QStringLiteral("the whole meeting"));
        QCOMPARE(entry.value("transcriptComplete").toBool(), true);

        // A second record for the same title adds to the same file, so its entry is at index 1. It
        // stores the text available at the time-out, but the flag is false because the
        // re-transcription was still running.
        m_refining = true;
        auto cut = makeRecord();
        cut->start();
        m_clock.advance(std::chrono::seconds(300));
        QVERIFY(cut->isFinalized());
        entry = storedEntries()[1].toObject();
        QCOMPARE(entry.value("transcript").toString(), QStringLiteral("the whole meeting"));
        QCOMPARE(entry.value("transcriptComplete").toBool(), false);
    }

    // The wrap-up finalizes the waiting record before it makes the next one; the record lives
    // while it waits only through inFlight.
    void inFlightRecordIsKeptAliveAndReleased()
    {
        auto record = makeRecord();
        std::weak_ptr<PendingMeetingHistoryRecord> weak = record;
        // inFlight() gives access to one shared slot that owns the record. Once the local pointer
        // is reset, that slot is the last owner and the weak pointer shows when it lets go.
        PendingMeetingHistoryRecord::inFlight() = record;
        record->start();
        record.reset();
        QVERIFY(!weak.expired());
        // finalize() empties the slot that owns the very object it runs on, and the record is gone
        // once the call has returned.
        PendingMeetingHistoryRecord::inFlight()->finalize();
        QVERIFY(!PendingMeetingHistoryRecord::inFlight());
        QVERIFY(weak.expired());
        QCOMPARE(storedEntries().size(), 1);
        m_clock.advance(std::chrono::seconds(300)); // the dropped time-out does nothing
        QCOMPARE(storedEntries().size(), 1);
    }

    // The marker counts only when it is the whole answer after trimming. A trailing full stop or
    // further words make it an ordinary summary, which is stored.
    void nonMeetingAnswerStoresNothing_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("stored");
        QTest::newRow("exact") << "NO_MEETING_CONTENT" << false;
        QTest::newRow("blank lines around") << "\n\n  NO_MEETING_CONTENT \n" << false;
        QTest::newRow("full stop") << "NO_MEETING_CONTENT." << true;
        QTest::newRow("longer text") << "NO_MEETING_CONTENT but a budget talk" << true;
    }
    void nonMeetingAnswerStoresNothing()
    {
        QFETCH(QString, answer);
        QFETCH(bool, stored);
        // Calls the building step directly, with no record, clock step or file. An answer that
        // says there was no meeting gives no entry at all, so the words themselves are dropped
        // too.
        const auto entry =
            PendingMeetingHistoryRecord::buildEntry(title, {}, {}, m_clock.now(), QStringLiteral("words"),
                                                    true, [&](const QString&) { return answer; });
        QCOMPARE(entry.has_value(), stored);
        // The entry may be looked into only in the stored rows; in the others the optional is
        // empty.
        if (stored)
            QCOMPARE(entry->topicSummary, std::optional<QString>(answer));
    }

    void summaryInputKeepsTheNewestCharacters()
    {
        // Decomposed accents: 15,000 user-perceived characters of two code units each.
        QString transcript;
        // The first 3,000 characters are accented a's and the other 12,000 accented e's. Cutting
        // 30,000 code units down to 24,000 removes exactly the a's, so the result must begin with
        // a whole e and its accent.
        for (int i = 0; i < 15000; ++i)
            transcript += (i < 3000 ? QStringLiteral("a\u0301") : QStringLiteral("e\u0301"));
        // The outer spaces and newline are trimmed before the cut; otherwise the newline would
        // take up room at the end.
        const QString input =
            MeetingHistoryStore::summaryInput(QStringLiteral("  ") + transcript + QStringLiteral("\n"));
        QCOMPARE(input.size(), 24000);
        QVERIFY(input.startsWith(QStringLiteral("e\u0301")));
        QCOMPARE(MeetingHistoryStore::summaryInput(QStringLiteral(" short ")), QStringLiteral("short"));

        // The stored entry keeps the whole transcript.
        const auto entry = PendingMeetingHistoryRecord::buildEntry(
            title, {}, {}, m_clock.now(), transcript, true, [](const QString&) { return std::nullopt; });
        QCOMPARE(entry->transcript->size(), 30000);
        // A summarizer without an answer leaves the summary out but does not cost the entry.
        QVERIFY(!entry->topicSummary);
    }

    // An empty path means that no request may be sent. Empty provider and model columns mean that
    // the preference is left unset.
    void cloudSummaryProviderAndModel_data()
    {
        QTest::addColumn<QString>("lastProvider");
        QTest::addColumn<QString>("lastModel");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("aiBriefing");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("model");
        QTest::newRow("defaults") << ""
                                  << "" << QStringList{"anthropic"} << true << "/v1/messages"
                                  << "claude-haiku-4-5";
        QTest::newRow("stored openai and model")
            << "openai"
            << "gpt-x" << QStringList{"openai"} << true << "/v1/chat/completions"
            << "gpt-x";
        QTest::newRow("stored openai without model")
            << "openai"
            << "" << QStringList{"openai", "anthropic"} << true << "/v1/chat/completions"
            << "gpt-5-mini";
        // Falling back to another provider also drops the stored model: "gpt-x" belongs to openai,
        // so the request names the default anthropic model instead.
        QTest::newRow("openai without its key falls back")
            << "openai"
            << "gpt-x" << QStringList{"anthropic"} << true << "/v1/messages"
            << "claude-haiku-4-5";
        QTest::newRow("unknown provider falls back to anthropic")
            << "mistral"
            << "m-large" << QStringList{"anthropic"} << true << "/v1/messages"
            << "claude-haiku-4-5";
        QTest::newRow("no key") << ""
                                << "" << QStringList{} << true << ""
                                << "";
        // Meeting text goes to the cloud only with the user's AI switch on.
        QTest::newRow("AI features off") << ""
                                         << "" << QStringList{"anthropic"} << false << ""
                                         << "";
    }
    void cloudSummaryProviderAndModel()
    {
        QFETCH(QString, lastProvider);
        QFETCH(QString, lastModel);
        QFETCH(QStringList, keys);
        QFETCH(bool, aiBriefing);
        QFETCH(QString, path);
        QFETCH(QString, model);
        // Padded with spaces and a newline, so the comparison below also shows that the reply is
        // trimmed.
        qputenv("KESTRELON_FAKE_CLOUD_REPLY", "  Budget and hiring.\n");
        CloudPeer peer;
        QVERIFY(peer.start());
        // The first path segment picks how the peer behaves, as the variants in cloudSummaryEnds
        // show, so the peer reports paths with "/scripted" in front.
        AIClientFactory::setEndpointForTesting("anthropic", QUrl(peer.base() + "/scripted/v1/messages"));
        AIClientFactory::setEndpointForTesting("openai", QUrl(peer.base() + "/scripted/v1/chat/completions"));
        if (!lastProvider.isEmpty())
            BriefingPreference::setLastKnownProvider(lastProvider);
        if (!lastModel.isEmpty())
            BriefingPreference::setLastKnownModel(lastModel);
        BriefingPreference::setAIBriefingEnabled(aiBriefing);
        for (const QString& provider : keys)
            QVERIFY(APIKeyStore::set(QStringLiteral("sk-") + provider, provider));

        const std::optional<QString> summary =
            MeetingHistoryStore::generateTopicSummary(QStringLiteral("the words"));
        const QJsonArray requests = peer.requests();
        if (path.isEmpty()) {
            QVERIFY(!summary);
            QCOMPARE(requests.size(), 0);
        } else {
            QCOMPARE(summary, std::optional<QString>("Budget and hiring."));
            QCOMPARE(requests.size(), 1);
            QCOMPARE(requests[0].toObject().value("path").toString(), QStringLiteral("/scripted") + path);
            const QJsonObject body =
                QJsonDocument::fromJson(requests[0].toObject().value("body").toString().toUtf8()).object();
            QCOMPARE(body.value("model").toString(), model);
            // Searching the whole body as text works for both providers, whatever their nesting of
            // messages. A newline inside a JSON string is written as backslash and n, hence the
            // doubled backslash in the search text.
            const QString sent = QString::fromUtf8(QJsonDocument(body).toJson());
            QVERIFY(sent.contains("Transcript:\\nthe words"));
            QVERIFY(sent.contains("NO_MEETING_CONTENT"));
        }
        peer.stop();
        AIClientFactory::setEndpointForTesting("anthropic", QUrl());
        AIClientFactory::setEndpointForTesting("openai", QUrl());
    }

    // Text received before an error is kept as the summary, while a refusal or a silent server
    // gives none.
    void cloudSummaryEnds_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<std::optional<QString>>("summary");
        QTest::newRow("failed part-way keeps the text") << "error-event" << std::optional<QString>("partial");
        QTest::newRow("failed before any text") << "status-401" << std::optional<QString>();
        QTest::newRow("silent past the wait") << "stall" << std::optional<QString>();
    }
    void cloudSummaryEnds()
    {
        QFETCH(QString, variant);
        QFETCH(std::optional<QString>, summary);
        CloudPeer peer;
        QVERIFY(peer.start());
        AIClientFactory::setEndpointForTesting("anthropic",
                                               QUrl(peer.base() + "/" + variant + "/v1/messages"));
        BriefingPreference::setAIBriefingEnabled(true);
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-a"), QStringLiteral("anthropic")));
        MeetingHistoryStore::SummaryOptions options;
        // Ends the "stall" row, where no answer arrives, after 1.5 seconds.
        options.cloudWait = std::chrono::milliseconds(1500);
        QCOMPARE(MeetingHistoryStore::generateTopicSummary(QStringLiteral("words"), options), summary);
        peer.stop();
        AIClientFactory::setEndpointForTesting("anthropic", QUrl());
    }

    void localSummaryThroughTheFakeModel_data()
    {
        QTest::addColumn<bool>("modelPresent");
        QTest::addColumn<QString>("expected");
        QTest::newRow("model present") << true << "Local topics";
        QTest::newRow("model missing: cloud") << false << "Cloud topics";
    }
    // Both AI switches are on and a cloud key is stored in both rows, so the presence of the model
    // file alone decides which side answers.
    void localSummaryThroughTheFakeModel()
    {
        QFETCH(bool, modelPresent);
        QFETCH(QString, expected);
        // Declared first and so destroyed last, after the supervisor that uses the folders inside
        // it.
        QTemporaryDir dir;
        const QString bin = dir.path() + "/bin", container = dir.path() + "/group",
                      models = dir.path() + "/models";
        QDir().mkpath(bin);
        QDir().mkpath(container);
        // Sets mode 0700 whatever the umask left on the new folder.
        QFile::setPermissions(container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), bin + "/kestrelon-ml-llama"));
        if (modelPresent) {
            QDir().mkpath(models + "/qwen-2.5-3b-instruct-q4_k_m");
            // An empty file will do: the fake helper never loads a model, and only its presence at
            // this path matters.
            QFile model(models + "/qwen-2.5-3b-instruct-q4_k_m/qwen2.5-3b-instruct-q4_k_m.gguf");
            QVERIFY(model.open(QIODevice::WriteOnly));
        }
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(container));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(models));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(dir.path() + "/requests.log"));
        qputenv("KESTRELON_FAKE_ML_GENERATE_TEXT", "\n  Local topics \n");
        qputenv("KESTRELON_FAKE_CLOUD_REPLY", "Cloud topics");
        CloudPeer peer;
        QVERIFY(peer.start());
        AIClientFactory::setEndpointForTesting("anthropic", QUrl(peer.base() + "/scripted/v1/messages"));
        QVERIFY(APIKeyStore::set(QStringLiteral("sk-a"), QStringLiteral("anthropic")));
        BriefingPreference::setAIBriefingEnabled(true);
        MeetingPreference::setLocalAIEnabled(true);

        MLSupervisor::Options options;
        options.executableDirectory = bin;
        options.container = [container] { return std::optional<QString>(container); };
        MLSupervisor llama(MLSupervisor::Binary::llama, options);
        MeetingHistoryStore::SummaryOptions summaryOptions;
        summaryOptions.llama = &llama;
        QCOMPARE(MeetingHistoryStore::generateTopicSummary(QStringLiteral("the words"), summaryOptions),
                 std::optional<QString>(expected));

        QFile log(dir.path() + "/requests.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray requests = log.readAll();
        // The model's status is asked for in both rows, but the generate request follows only when
        // the model is there.
        QVERIFY(requests.contains("model_status {\"model_id\":\"qwen-2.5-3b-instruct-q4_k_m\"}"));
        QCOMPARE(requests.contains("generate "), modelPresent);
        if (modelPresent) {
            // Pins the sampling settings and the end of the prompt, which stops right after the
            // assistant tag so that the model writes the answer. The log holds escaped JSON, so
            // newlines appear as backslash and n.
            for (const char* part : {"\"max_tokens\":320", "\"temperature\":0.3", "\"min_p\":0.05",
                                     "\"seed\":0", "\"n_ctx\":16384", "\"stop\":[\"<|im_end|>\"]",
                                     "user\\nTranscript:\\nthe words\\n<|im_end|>\\n<|im_start|>assistant\""})
                QVERIFY2(requests.contains(part), part);
            // Once the local model has answered, nothing of the transcript goes to the cloud peer.
            QCOMPARE(peer.requests().size(), 0);
        }
        peer.stop();
        AIClientFactory::setEndpointForTesting("anthropic", QUrl());
        qunsetenv("KESTRELON_FAKE_ML_GENERATE_TEXT");
    }
};

QTEST_GUILESS_MAIN(TestMeetingHistoryRecord)
#include "tst_meeting_history_record.moc"
