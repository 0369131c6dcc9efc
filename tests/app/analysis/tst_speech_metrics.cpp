// The speaking coach's numbers from a transcript written at known times on a manual clock: pace,
// talk time, filler and hedge words, and the store the coach reads.
#include "SpeechMetricsService.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QTest>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(SpeechMetrics)

namespace {

QString tenWords()
{
    return QStringLiteral("we shipped the new build to the team on friday");
}

// Metrics are compared field by field; the doubles come from whole seconds, so they are exact
// up to rounding in the division.
void compareMetrics(const SpeechMetrics& got, const SpeechMetrics& want)
{
    QCOMPARE(got.wordsPerMinute, want.wordsPerMinute);
    QCOMPARE(got.fillerCount60s, want.fillerCount60s);
    QCOMPARE(got.fillerCountTotal, want.fillerCountTotal);
    QCOMPARE(got.hedgeCount60s, want.hedgeCount60s);
    QCOMPARE(got.hedgeCountTotal, want.hedgeCountTotal);
    QCOMPARE(got.meetingDurationSeconds, want.meetingDurationSeconds);
    QCOMPARE(got.talkTimeSeconds, want.talkTimeSeconds);
    QVERIFY2(qAbs(got.talkTimeRatio - want.talkTimeRatio) < 1e-9,
             qPrintable(QStringLiteral("ratio %1, want %2").arg(got.talkTimeRatio).arg(want.talkTimeRatio)));
}

SpeechMetrics metrics(qint64 wpm, qint64 f60, qint64 fTotal, qint64 h60, qint64 hTotal, double talk,
                      double duration)
{
    SpeechMetrics m;
    m.wordsPerMinute = wpm;
    m.fillerCount60s = f60;
    m.fillerCountTotal = fTotal;
    m.hedgeCount60s = h60;
    m.hedgeCountTotal = hTotal;
    m.talkTimeSeconds = talk;
    m.meetingDurationSeconds = duration;
    m.talkTimeRatio = duration > 0 ? std::min(talk / duration, 1.0) : 0;
    return m;
}

} // namespace

class SpeechMetricsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<TranscriptStore> m_transcript;
    std::unique_ptr<SpeechMetricsStore> m_store;
    std::unique_ptr<SpeechMetricsAnalyzer> m_analyzer;

    void makeAnalyzer()
    {
        m_clock = std::make_unique<platform::ManualClock>();
        m_transcript = std::make_unique<TranscriptStore>(*m_clock);
        m_store = std::make_unique<SpeechMetricsStore>();
        SpeechMetricsAnalyzer::Options options;
        options.clock = m_clock.get();
        options.transcript = m_transcript.get();
        options.store = m_store.get();
        m_analyzer = std::make_unique<SpeechMetricsAnalyzer>(options);
    }
    // One second on the clock: the analyzer's tick runs, then whatever is said at that second.
    void second()
    {
        m_analyzer->waitUntilIdle();
        m_clock->advance(1s);
        m_analyzer->waitUntilIdle();
    }
    void say(const QString& text)
    {
        m_transcript->appendFinal(text, m_clock->now());
        m_analyzer->waitUntilIdle();
    }

private slots:
    void init() { makeAnalyzer(); }
    void cleanup()
    {
        m_analyzer.reset();
        m_store.reset();
        m_transcript.reset();
        m_clock.reset();
    }

    void counting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("fillers");
        QTest::addColumn<qint64>("hedges");
        QTest::newRow("words and phrases")
            << "So, I mean, I think it's like... you know" << qint64(4) << qint64(1);
        QTest::newRow("each occurrence") << "Well, well" << qint64(2) << qint64(0);
        QTest::newRow("phrases are substrings") << "hi meant" << qint64(1) << qint64(0);
        QTest::newRow("single words are whole words") << "Rightly" << qint64(0) << qint64(0);
        QTest::newRow("a phrase's word counts again") << "I feel like it" << qint64(1) << qint64(1);
        QTest::newRow("curly apostrophe splits") << "It\u2019s just right" << qint64(1) << qint64(1);
        QTest::newRow("hyphen splits") << "follow-up so-so" << qint64(2) << qint64(0);
        QTest::newRow("no-break space splits") << "so\u00A0well" << qint64(2) << qint64(0);
        QTest::newRow("an emoji is a word character") << "so\U0001F600so" << qint64(0) << qint64(0);
        QTest::newRow("upper case") << "LIKE Like MAYBE" << qint64(2) << qint64(1);
        QTest::newRow("phrases do not overlap themselves") << "i mean i mean" << qint64(2) << qint64(0);
        QTest::newRow("empty") << "" << qint64(0) << qint64(0);
    }
    void counting()
    {
        QFETCH(QString, text);
        QFETCH(qint64, fillers);
        QFETCH(qint64, hedges);
        QCOMPARE(SpeechMetricsAnalyzer::countFillers(text), fillers);
        QCOMPARE(SpeechMetricsAnalyzer::countHedges(text), hedges);
    }

    void words_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("apostrophe") << "it's" << QStringList{"it", "s"};
        QTest::newRow("separators only") << "  ..., \n\t--  " << QStringList{};
        QTest::newRow("digits, symbols and letters")
            << "na\u00EFve 42 \u20AC \u4F60\u597D"
            << QStringList{"na\u00EFve", "42", "\u20AC", "\u4F60\u597D"};
        QTest::newRow("line separator") << "a\u2028b" << QStringList{"a", "b"};
    }
    void words()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, words);
        QCOMPARE(SpeechMetricsAnalyzer::words(text), words);
    }

    // A transcript written at given seconds ("second kind text", kinds F final, P pending, M new
    // meeting), the analyzer ticking once a second, and the reading at the last second.
    void readings_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<SpeechMetrics>("want");

        QTest::newRow("silence: only the duration grows") << "" << 10 << metrics(0, 0, 0, 0, 0, 0, 10);

        // Text every 5 s, as the live transcription delivers it: continuous speech is talk all
        // the time from the first text on, and the pace is the real one.
        QStringList every5;
        for (int t = 5; t <= 60; t += 5)
            every5 << QStringLiteral("%1 F %2").arg(t).arg(tenWords());
        QTest::newRow("continuous speech for a minute")
            << every5.join(';') << 60 << metrics(130, 0, 0, 0, 0, 55, 60);

        QTest::newRow("old fillers leave the last minute, hedges inside it")
            << "2 F so well like;70 F I think maybe" << 75 << metrics(36, 0, 3, 2, 2, 10, 75);

        QTest::newRow("pending text: talk and last minute, no pace, no totals")
            << "3 P so you know" << 10 << metrics(0, 2, 0, 0, 0, 5, 10);

        QTest::newRow("under 5 s of talk: no pace yet")
            << "3 F " + tenWords() << 7 << metrics(0, 0, 0, 0, 0, 4, 7);
        QTest::newRow("5 s of talk and 10 words: 120")
            << "3 F " + tenWords() << 8 << metrics(120, 0, 0, 0, 0, 5, 8);

        QTest::newRow("a new meeting starts the measure again")
            << "2 F so " + tenWords() + ";10 M" << 14 << metrics(0, 1, 1, 0, 0, 0, 4);
    }
    void readings()
    {
        QFETCH(QString, script);
        QFETCH(int, seconds);
        QFETCH(SpeechMetrics, want);
        std::multimap<int, std::pair<QChar, QString>> events;
        for (const QString& item : script.split(';', Qt::SkipEmptyParts)) {
            const QString t = item.trimmed();
            const QString at = t.section(' ', 0, 0);
            const QString kind = t.section(' ', 1, 1);
            events.emplace(at.toInt(), std::pair(kind.at(0), t.section(' ', 2)));
        }
        m_analyzer->start();
        m_analyzer->waitUntilIdle();
        for (int s = 1; s <= seconds; ++s) {
            second();
            const auto [from, to] = events.equal_range(s);
            for (auto it = from; it != to; ++it) {
                const auto& [kind, text] = it->second;
                if (kind == 'F')
                    m_transcript->appendFinal(text, m_clock->now());
                else if (kind == 'P')
                    m_transcript->updatePending(text, m_clock->now());
                else if (kind == 'M')
                    m_analyzer->markMeetingStart();
                m_analyzer->waitUntilIdle();
            }
        }
        compareMetrics(m_store->current(), want);
    }

    // Two recomputations 12 s apart while someone talks add 5 s, not 12.
    void aLongGapAddsAtMostFiveSeconds()
    {
        m_analyzer->start();
        m_analyzer->waitUntilIdle();
        second();
        say(tenWords());
        // The wall clock jumps without the timer running, as after a stalled queue.
        m_transcript->updatePending(QStringLiteral("still talking"), m_clock->now().addSecs(12));
        m_clock->setNow(m_clock->now().addSecs(12));
        const SpeechMetrics m = m_analyzer->computeNow();
        QCOMPARE(m.talkTimeSeconds, 5.0);
        QCOMPARE(m.meetingDurationSeconds, 13.0);
    }

    // Past the transcript's 600 s horizon the store drops a segment for each new one, so the
    // number of held segments stops growing; the pace must keep counting the new words.
    void paceHoldsPastTheTranscriptHorizon()
    {
        m_analyzer->start();
        m_analyzer->waitUntilIdle();
        for (int s = 1; s <= 700; ++s) {
            second();
            if (s % 5 == 0)
                say(QStringLiteral("so ") + tenWords()); // 11 words, one filler
        }
        const SpeechMetrics m = m_store->current();
        // 140 texts of 11 words over 695 s of talk.
        QCOMPARE(m.talkTimeSeconds, 695.0);
        QCOMPARE(m.wordsPerMinute, qint64(1540 / (695.0 / 60.0)));
        // The totals cover only the held transcript: the texts from 100 s to 700 s.
        QCOMPARE(m.fillerCountTotal, qint64(121));
        QCOMPARE(m.fillerCount60s, qint64(13));
    }

    // Words already in the transcript when the analyzer starts were not spoken in its talk time.
    void aStartWithAFullTranscriptCountsOnlyNewWords()
    {
        for (int i = 0; i < 5; ++i) {
            m_transcript->appendFinal(tenWords(), m_clock->now());
            m_clock->advance(1s);
        }
        m_clock->advance(95s);
        m_analyzer->start();
        m_analyzer->waitUntilIdle();
        for (int s = 1; s <= 8; ++s) {
            second();
            if (s == 3)
                say(tenWords());
        }
        const SpeechMetrics m = m_store->current();
        QCOMPARE(m.talkTimeSeconds, 5.0);
        QCOMPARE(m.wordsPerMinute, qint64(120));
    }

    void theStorePostsOnlyChanges()
    {
        int posts = 0;
        platform::ObserverToken token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonSpeechMetricsChanged, [&](const platform::Notification&) { ++posts; });
        SpeechMetricsStore store;
        store.reset();
        QCOMPARE(posts, 0);
        store.publish(metrics(120, 1, 1, 0, 0, 5, 10));
        QCOMPARE(posts, 1);
        store.publish(metrics(120, 1, 1, 0, 0, 5, 10));
        QCOMPARE(posts, 1);
        store.reset();
        QCOMPARE(posts, 2);
        QVERIFY(store.current().isZero());
        store.reset();
        QCOMPARE(posts, 2);
    }

    void stoppedAnalyzerReturnsTheStoredReading()
    {
        m_store->publish(metrics(99, 0, 0, 0, 0, 1, 2));
        m_transcript->appendFinal(tenWords(), m_clock->now());
        compareMetrics(m_analyzer->computeNow(), metrics(99, 0, 0, 0, 0, 1, 2));

        m_analyzer->start();
        m_analyzer->waitUntilIdle();
        second();
        QCOMPARE(m_store->current().meetingDurationSeconds, 1.0);
        m_analyzer->stop();
        QVERIFY(m_analyzer->computeNow().isZero());
        // Ticks stop with it.
        second();
        second();
        QVERIFY(m_store->current().isZero());
    }
};

QTEST_MAIN(SpeechMetricsTest)
#include "tst_speech_metrics.moc"
