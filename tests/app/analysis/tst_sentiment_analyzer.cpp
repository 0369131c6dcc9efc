// The room-tone analyzer on a scripted meeting: word counts after every transcript change, the
// local model's reading once a minute (a loopback "kestrelon-ml-llama" on the shared container's
// socket), the meeting's kind at each start, and the stores and headline the wrap-up reads.
#include "AnalysisPeers.h"
#include "CalendarEvent.h"
#include "FeatureCounterStore.h"
#include "MLSupervisor.h"
#include "SentimentAnalyzer.h"
#include "SentimentPromptComposer.h"
#include "SentimentStore.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

using namespace std::chrono_literals;
using analysispeers::FakeLlama;
using Tone = SentimentSnapshot::Tone;
using Source = SentimentSnapshot::Source;

namespace {

QString filler(int words)
{
    QStringList out;
    for (int i = 0; i < words; ++i)
        out << QStringLiteral("word");
    return out.join(' ');
}

CalendarEvent meeting(const QString& title, const std::optional<QString>& notes = std::nullopt)
{
    CalendarEvent e;
    e.id = "e1";
    e.title = title;
    e.notes = notes;
    e.attendees = {Attendee{QStringLiteral("Ana Ruiz"), QStringLiteral("ana@example.com")},
                   Attendee{std::nullopt, QStringLiteral("bo@example.com")}, Attendee{}};
    return e;
}

const QString fortyWords = QStringLiteral(
    "We reviewed the rollout plan and the numbers for the quarter and then the team walked through the open "
    "tickets one by one while the designers showed the new screens to everyone on the call and took notes");

} // namespace

class SentimentAnalyzerTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir{QStringLiteral("/tmp/ksa-XXXXXX")};
    int m_round = 0;
    QString m_container;
    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<TranscriptStore> m_transcript;
    std::unique_ptr<SentimentStore> m_store;
    std::unique_ptr<SentimentTimelineStore> m_timeline;
    std::unique_ptr<FeatureCounterStore> m_counters;
    std::unique_ptr<MLSupervisor> m_llama;
    std::unique_ptr<FakeLlama> m_fake;
    std::unique_ptr<SentimentAnalyzer> m_analyzer;

    void say(const QString& line)
    {
        m_transcript->appendFinal(line, m_clock->now());
        m_analyzer->waitUntilIdle();
    }
    void advance(std::chrono::milliseconds by)
    {
        m_analyzer->waitUntilIdle();
        m_clock->advance(by);
    }
    qint64 counted(const QString& name)
    {
        return m_counters->snapshotAndReset().value_or(QHash<QString, qint64>{}).value(name);
    }
    void setLocalAI(bool on) { platform::UserDefaults::standard().setValue("kestrelonLocalAIEnabled", on); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath("data")));
    }

    void init()
    {
        setLocalAI(false);
        m_container = m_dir.filePath(QString::number(++m_round));
        QDir().mkpath(m_container + "/bin");
        m_clock = std::make_unique<platform::ManualClock>();
        m_transcript = std::make_unique<TranscriptStore>(*m_clock);
        m_store = std::make_unique<SentimentStore>();
        m_timeline = std::make_unique<SentimentTimelineStore>();
        m_counters = std::make_unique<FeatureCounterStore>();
        MLSupervisor::Options llama;
        llama.executableDirectory = m_container + "/bin";
        const QString container = m_container;
        llama.container = [container] { return std::optional<QString>(container); };
        llama.adoptedListener = QCoreApplication::applicationPid(); // the fake listens in this process
        m_llama = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, llama);
        m_fake = std::make_unique<FakeLlama>(m_container, m_container + "/model.gguf");
        QVERIFY(m_fake->isListening());
        m_analyzer = std::make_unique<SentimentAnalyzer>(
            SentimentAnalyzer::Options{m_clock.get(), m_transcript.get(), m_store.get(), m_timeline.get(),
                                       m_llama.get(), m_counters.get()});
        m_analyzer->start();
        m_analyzer->waitUntilIdle();
    }

    void cleanup()
    {
        m_fake->release();
        m_analyzer->waitUntilIdle();
        m_analyzer.reset();
        m_fake.reset();
        m_llama.reset();
    }

    void lexicalReadings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("tone");
        QTest::addColumn<double>("score");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QStringList>("triggers");
        QTest::newRow("eleven words are too few") << "however the problem is that we are blocked on it now"
                                                  << int(Tone::unknown) << 0.0 << 0.0 << QStringList();
        QTest::newRow("friction counted once per word, phrase extra")
            << "however however the problem is " + filler(14) + " problem" << int(Tone::tense) << -1.0 << 1.0
            << QStringList{"however", "problem", "the problem is"};
        QTest::newRow("low confidence stays neutral")
            << "yes? " + filler(99) << int(Tone::neutral) << 0.204 << 0.25 << QStringList{"yes"};
        QTest::newRow("engaged, clamped")
            << "YES great?? " + filler(38) << int(Tone::engaged) << 1.0 << 1.0 << QStringList{"yes", "great"};
        QTest::newRow("'i mean' inside 'i meant'")
            << "i meant " + filler(10) << int(Tone::tense) << -0.5 / 12 * 10 << 1.0 / 12 * 100 / 8
            << QStringList{"i mean"};
        QTest::newRow("curly apostrophe separates")
            << "let\u2019s go " + filler(10) << int(Tone::neutral) << 0.0 << 0.0 << QStringList();
    }
    void lexicalReadings()
    {
        QFETCH(QString, text);
        QFETCH(int, tone);
        QFETCH(double, score);
        QFETCH(double, confidence);
        QFETCH(QStringList, triggers);
        const SentimentSnapshot reading = SentimentAnalyzer::lexicalReading(text, m_clock->now());
        QCOMPARE(int(reading.tone), tone);
        QVERIFY2(qAbs(reading.score - score) < 1e-9, qPrintable(QString::number(reading.score)));
        QVERIFY2(qAbs(reading.confidence - std::min(confidence, 1.0)) < 1e-9,
                 qPrintable(QString::number(reading.confidence)));
        QCOMPARE(reading.triggerWords, triggers);
        QCOMPARE(reading.source, Source::lexical);
    }

    void modelReplies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<int>("tone");
        QTest::newRow("unknown label: tone from the score, brace restored")
            << "{\"tone\": 0.5, \"label\": \"Calm\", \"confidence\": 1.4" << true << int(Tone::engaged);
        QTest::newRow("the label wins")
            << "{\"tone\": 0.8, \"label\": \"TENSE\", \"confidence\": 0.6}" << true << int(Tone::tense);
        QTest::newRow("low score, other label")
            << "{\"tone\": -0.1, \"label\": \"x\", \"confidence\": 0.6}" << true << int(Tone::neutral);
        QTest::newRow("missing label") << "{\"tone\": 0.8, \"confidence\": 0.6}" << false << 0;
        QTest::newRow("no object") << "tense" << false << 0;
    }
    void modelReplies()
    {
        QFETCH(QString, reply);
        QFETCH(bool, parses);
        QFETCH(int, tone);
        const auto parsed = SentimentAnalyzer::parseL2Response(reply);
        QCOMPARE(parsed.has_value(), parses);
        if (parsed)
            QCOMPARE(int(SentimentAnalyzer::toneFor(*parsed)), tone);
    }

    // Word counts on every change, the local model once a minute: both reach the store and the
    // timeline, and the wrap-up headline tells the story.
    void scriptedMeetingReachesTheStoresAndHeadline()
    {
        setLocalAI(true);
        const QDateTime begin = m_clock->now();
        say("Morning all, thanks for coming.");
        QCOMPARE(m_store->current().tone, Tone::unknown);
        QCOMPARE(m_store->current().source, Source::lexical);
        QVERIFY(m_timeline->entries().empty());
        say(fortyWords);
        QCOMPARE(m_store->current().tone, Tone::neutral);
        QCOMPARE(m_timeline->entries().size(), size_t(1));

        // The close brace is cut off by the stop sequence, as the real model does.
        m_fake->toneReply = QStringLiteral("{\"tone\": -0.6, \"label\": \"tense\", \"confidence\": 0.8}");
        advance(60s);
        m_analyzer->waitUntilIdle();
        const SentimentSnapshot reading = m_store->current();
        QCOMPARE(reading.source, Source::llm);
        QCOMPARE(reading.tone, Tone::tense);
        QCOMPARE(reading.score, -0.6);
        QCOMPARE(reading.confidence, 0.8);
        QVERIFY(reading.triggerWords.isEmpty());
        QCOMPARE(counted("sentiment_l2_updates"), 1);

        const QJsonObject generate = m_fake->payloads("generate").value(0);
        const QString window = QStringLiteral("Morning all, thanks for coming. ") + fortyWords;
        QCOMPARE(generate.value("prompt").toString(),
                 SentimentPromptComposer::composeL2Prompt(window, 60, MeetingDomain::general));
        QCOMPARE(generate.value("max_tokens").toInt(), 80);
        QCOMPARE(generate.value("temperature").toDouble(), 0.2);
        QCOMPARE(generate.value("n_ctx").toInt(), 16384);
        QCOMPARE(generate.value("stop").toArray(), (QJsonArray{"\n\n", "}", "<|im_end|>"}));

        const auto summary = m_timeline->summarize(begin.addSecs(200));
        QVERIFY(summary);
        QCOMPARE(summary->headline(), QStringLiteral("Started neutral, finished tense"));
        QCOMPARE(summary->breakdown(), QStringLiteral("tense 2m \u00b7 neutral 1m"));
    }

    void closedGatesSendNothing_data()
    {
        QTest::addColumn<bool>("localAI");
        QTest::addColumn<int>("words");
        QTest::newRow("switch off") << false << 40;
        QTest::newRow("29 words") << true << 29;
    }
    void closedGatesSendNothing()
    {
        QFETCH(bool, localAI);
        QFETCH(int, words);
        setLocalAI(localAI);
        say(filler(words));
        advance(60s);
        m_analyzer->waitUntilIdle();
        QVERIFY(m_fake->requests().isEmpty());
    }

    // A reading that comes back after stop or a new meeting is not written.
    void lateReadingIsDropped_data()
    {
        QTest::addColumn<bool>("newMeeting");
        QTest::newRow("stopped") << false;
        QTest::newRow("new meeting") << true;
    }
    void lateReadingIsDropped()
    {
        QFETCH(bool, newMeeting);
        setLocalAI(true);
        say(fortyWords);
        m_fake->toneReply = QStringLiteral("{\"tone\": 0.9, \"label\": \"engaged\", \"confidence\": 0.9}");
        m_fake->hold();
        advance(60s);
        QVERIFY(m_fake->waitForHeld(1));
        if (newMeeting)
            m_analyzer->markMeetingStart(std::nullopt);
        else
            m_analyzer->stop();
        m_fake->release();
        m_analyzer->waitUntilIdle();
        QCOMPARE(m_store->current(), SentimentSnapshot{});
        QVERIFY(m_timeline->entries().empty());
        QCOMPARE(counted("sentiment_l2_updates"), 0);
        if (newMeeting) {
            // The next minute asks again.
            say(fortyWords);
            advance(60s);
            m_analyzer->waitUntilIdle();
            QVERIFY(m_fake->payloads("generate").size() == 2);
        }
    }

    void domainByRuleShapesThePrompt()
    {
        setLocalAI(true);
        m_analyzer->markMeetingStart(meeting("Sprint planning"));
        QCOMPARE(m_analyzer->currentDomain(), MeetingDomain::softwareEngineering);
        QCOMPARE(counted("meeting_domain_method_rule"), 1);
        say(fortyWords);
        advance(60s);
        m_analyzer->waitUntilIdle();
        QVERIFY(
            m_fake->payloads("generate")
                .value(0)
                .value("prompt")
                .toString()
                .contains(meetingdomain::promptHint(MeetingDomain::softwareEngineering) + "\n\nDefault to"));
        QVERIFY(m_fake->payloads("model_status").isEmpty() == false);
    }

    void domainByModel_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("method");
        QTest::newRow("taken") << "{\"category\": \"sales\", \"confidence\": 0.8}"
                               << "sales"
                               << "meeting_domain_method_llm";
        QTest::newRow("at the floor") << "{\"category\": \"investor\", \"confidence\": 0.5}"
                                      << "investor"
                                      << "meeting_domain_method_llm";
        QTest::newRow("below the floor") << "{\"category\": \"sales\", \"confidence\": 0.45}"
                                         << "general"
                                         << "meeting_domain_method_fallback";
        QTest::newRow("unparseable") << "no idea"
                                     << "general"
                                     << "meeting_domain_method_fallback";
    }
    void domainByModel()
    {
        QFETCH(QString, reply);
        QFETCH(QString, domain);
        QFETCH(QString, method);
        setLocalAI(true);
        m_fake->domainReply = reply;
        QStringList lines;
        std::mutex linesMutex;
        const auto previous = platform::Logger::setTestSink([&](const platform::LogEntry& entry) {
            std::lock_guard lock(linesMutex);
            lines << entry.message;
        });
        m_analyzer->markMeetingStart(meeting("Weekly team sync", QStringLiteral("Zebulon pricing")));
        m_analyzer->waitUntilIdle();
        platform::Logger::setTestSink(previous);
        QCOMPARE(meetingdomain::rawValue(m_analyzer->currentDomain()), domain);
        const QHash<QString, qint64> counts =
            m_counters->snapshotAndReset().value_or(QHash<QString, qint64>{});
        QCOMPARE(counts.value(method), 1);
        const QJsonObject generate = m_fake->payloads("generate").value(0);
        QCOMPARE(generate.value("max_tokens").toInt(), 60);
        QVERIFY(generate.value("prompt").toString().endsWith(
            "Title: Weekly team sync\nAttendees: Ana Ruiz <ana@example.com>, bo@example.com, (unknown)\n"
            "Notes: Zebulon pricing\n\nJSON:"));
        std::lock_guard lock(linesMutex);
        for (const QString& line : lines)
            QVERIFY2(!line.contains("Weekly team sync") && !line.contains("Zebulon"), qPrintable(line));
    }

    void domainGatesClosed()
    {
        m_analyzer->markMeetingStart(meeting("Weekly team sync"));
        QCOMPARE(m_analyzer->currentDomain(), MeetingDomain::general);
        const QHash<QString, qint64> counts =
            m_counters->snapshotAndReset().value_or(QHash<QString, qint64>{});
        QCOMPARE(counts.value("meeting_domain_method_fallback"), 1);
        QCOMPARE(counts.value("meeting_domain_general"), 1);
        QVERIFY(m_fake->requests().isEmpty());
    }

    void stopAndStartResetTheReadings()
    {
        say(fortyWords + " yes great exactly");
        QVERIFY(m_store->current().updatedAt);
        QVERIFY(!m_timeline->entries().empty());
        m_analyzer->start(); // already running: nothing changes
        m_analyzer->waitUntilIdle();
        QVERIFY(m_store->current().updatedAt);
        m_analyzer->stop();
        m_analyzer->waitUntilIdle();
        QCOMPARE(m_store->current(), SentimentSnapshot{});
        QVERIFY(m_timeline->entries().empty());
        say("more words arrive while stopped and nothing reads them at all today");
        QCOMPARE(m_store->current(), SentimentSnapshot{});
    }
};

QTEST_GUILESS_MAIN(SentimentAnalyzerTest)
#include "tst_sentiment_analyzer.moc"
