// The room-tone stores with the wrap-up's headline, and the question store's repeat rule and its
// guarded verdicts.
#include "QuestionStore.h"
#include "SentimentStore.h"
#include "core/NotificationCenter.h"

#include <QTest>

using Tone = SentimentSnapshot::Tone;
using Source = SentimentSnapshot::Source;

namespace {

// A fixed start in UTC keeps the results independent of the clock and the time zone of the
// machine.
const QDateTime t0(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);

// Counts the notifications of one name from its construction on. The observer captures `this`, so
// a Counter must stay where it was created. The tests read the count right after a store call
// without running an event loop, so they also rely on the notification being delivered within that
// call.
struct Counter
{
    explicit Counter(const QString& name)
        : token(platform::NotificationCenter::defaultCenter().addObserver(
              name, [this](const platform::Notification&) { ++count; }))
    {
    }
    // Declared before the token, so it is already zero when the observer is registered.
    int count = 0;
    platform::ObserverToken token;
};

// The time offset changes only the snapshot's timestamp; every other field apart from the text is
// the same for all questions.
QuestionSnapshot question(const QString& text, int second = 0)
{
    return QuestionSnapshot{text, t0.addSecs(second), QuestionSnapshot::Source::heuristic, 0.5, "window"};
}

} // namespace

using Timeline = QList<QPair<Tone, int>>; // tone, start second

class AnalysisStoresTest : public QObject
{
    Q_OBJECT

private slots:
    void sentimentStorePostsOnlyChanges()
    {
        SentimentStore store;
        Counter posted(kestrelonSentimentChanged);
        SentimentSnapshot reading;
        reading.tone = Tone::tense;
        reading.source = Source::lexical;
        reading.updatedAt = t0;
        store.update(reading);
        // The same reading again posts nothing, while a new timestamp alone, as set below, is
        // already a change.
        store.update(reading);
        QCOMPARE(posted.count, 1);
        reading.updatedAt = t0.addSecs(1);
        store.update(reading);
        QCOMPARE(posted.count, 2);
        QCOMPARE(store.current(), reading);
        // An empty reading is stored and posted like any other, which leaves the store without an
        // update time.
        store.update(SentimentSnapshot{});
        QCOMPARE(posted.count, 3);
        QVERIFY(!store.current().updatedAt);
    }

    void timelineKeepsOnlyChangesOfTone()
    {
        SentimentTimelineStore timeline;
        timeline.appendIfChanged({Tone::neutral, Source::lexical, t0});
        // Only the tone is compared: a new source and a later time do not make a new entry.
        timeline.appendIfChanged({Tone::neutral, Source::llm, t0.addSecs(5)});
        timeline.appendIfChanged({Tone::tense, Source::llm, t0.addSecs(9)});
        QCOMPARE(timeline.entries().size(), size_t(2));
        QCOMPARE(timeline.entries().back().source, Source::llm);
        timeline.reset();
        QVERIFY(!timeline.summarize(t0));
    }

    // An entry lasts until the next one starts, and the last until the given end. The breakdown
    // adds up the time of each tone, lists the longest first and cuts minutes down, so 200 s reads
    // "3m".
    void summary_data()
    {
        QTest::addColumn<Timeline>("entries");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("breakdown");
        QTest::addColumn<int>("transitions");
        QTest::newRow("one entry of 120 s")
            << Timeline{{Tone::neutral, 0}} << 120 << "Mostly neutral throughout"
            << "neutral 2m" << 0;
        QTest::newRow("tense 100, neutral 200, engaged 50")
            << Timeline{{Tone::tense, 0}, {Tone::neutral, 100}, {Tone::engaged, 300}} << 350
            << "Started tense, finished engaged"
            << "neutral 3m \u00b7 tense 1m \u00b7 engaged 50s" << 2;
        // Neutral adds up to 100 + 10 = 110 s, shown as "1m". It starts and ends the meeting, so
        // the headline names it instead of a start and a finish.
        QTest::newRow("neutral 100, tense 50, neutral 10")
            << Timeline{{Tone::neutral, 0}, {Tone::tense, 100}, {Tone::neutral, 150}} << 160
            << "neutral overall"
            << "neutral 1m \u00b7 tense 50s" << 2;
        // The only entry starts after the end and gets no time, which leaves a dash and an empty
        // breakdown; its tone is still reported as first and last.
        QTest::newRow("entry after the end counts nothing") << Timeline{{Tone::engaged, 10}} << 5 << "\u2014"
                                                            << "" << 0;
        // The test takes 100 ms off this row's end, so engaged lasts 328.9 - 299 = 29.9 s. It is
        // missing from the breakdown but still counts as a transition.
        QTest::newRow("29.9 s is left out, 299 s is 4m")
            << Timeline{{Tone::tense, 0}, {Tone::engaged, 299}} << 329 << "Mostly tense throughout"
            << "tense 4m" << 1;
    }
    void summary()
    {
        QFETCH(Timeline, entries);
        QFETCH(int, end);
        QFETCH(QString, headline);
        QFETCH(QString, breakdown);
        QFETCH(int, transitions);
        SentimentTimelineStore timeline;
        for (const auto& [tone, second] : entries)
            timeline.appendIfChanged({tone, Source::lexical, t0.addSecs(second)});
        // 29.9 s needs sub-second ends: the last row ends 0.9 s earlier than its whole seconds.
        const QDateTime until = QByteArray(QTest::currentDataTag()).startsWith("29.9")
                                    ? t0.addMSecs(qint64(end) * 1000 - 100)
                                    : t0.addSecs(end);
        const std::optional<SentimentTimelineSummary> summary = timeline.summarize(until);
        QVERIFY(summary);
        QCOMPARE(summary->headline(), headline);
        QCOMPARE(summary->breakdown(), breakdown);
        QCOMPARE(summary->transitionCount, transitions);
        QCOMPARE(summary->firstTone, entries.first().first);
        QCOMPARE(summary->lastTone, entries.last().first);
    }

    // Two questions are compared by the words they share, divided by all distinct words of both. A
    // share of 0.7 or more makes the second one a repeat.
    void repeats_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("secondAccepted");
        QTest::newRow("case and punctuation") << "Can you send the deck?"
                                              << "can you send the deck" << false;
        // Five shared words out of six distinct ones give 0.83.
        QTest::newRow("5 of 6 words") << "can you send the deck today"
                                      << "can you send the deck" << false;
        // 7 shared of 10: a b c d e f g h i j with one word of each side apart.
        QTest::newRow("exactly 0.7") << "aa bb cc dd ee ff gg hh ii"
                                     << "aa bb cc dd ee ff gg jj" << false;
        // Seven shared words, but now 9 + 9 - 7 = 11 distinct ones: 0.64, just under the limit.
        QTest::newRow("below 0.7") << "aa bb cc dd ee ff gg hh ii"
                                   << "aa bb cc dd ee ff gg jj kk" << true;
        // The first text has no usable word and is dropped, so nothing is remembered that the
        // second could repeat.
        QTest::newRow("one-letter words and digits are no words") << "I a 2 b c"
                                                                  << "what now" << true;
        // The curly apostrophe splits the first text into "don", "we" and "ship", while the plain
        // one keeps "don't" whole. Two of four distinct words are shared, which is 0.5.
        QTest::newRow("typographic apostrophe separates") << "don\u2019t we ship"
                                                          << "don't we ship" << true;
    }
    void repeats()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, secondAccepted);
        QuestionStore store;
        store.publish(question(first));
        QCOMPARE(store.publish(question(second, 1)), secondAccepted);
    }

    void wordlessQuestionIsDroppedSilently()
    {
        QuestionStore store;
        Counter posted(kestrelonQuestionDetected);
        // Digits split the text and the single "Q" is too short to count, so no word is left to
        // compare.
        QVERIFY(!store.publish(question("Q3 2025?")));
        QCOMPARE(posted.count, 0);
        QVERIFY(!store.current());
    }

    void rememberedQuestionsAgeOutAfterFourNewer()
    {
        QuestionStore store;
        // No two of these share a word, so each is accepted on its own merits.
        const QStringList five{"alpha beta gamma", "delta epsilon zeta", "eta theta iota", "kappa lambda mu",
                               "nu xi omicron"};
        for (const QString& q : five)
            QVERIFY(store.publish(question(q)));
        // Four newer questions have pushed the first one out of memory, so it passes again; the
        // most recent of the five is still remembered.
        QVERIFY(store.publish(question("alpha beta gamma", 9)));
        QVERIFY(!store.publish(question("nu xi omicron", 9)));
    }

    void dismissAndReset()
    {
        QuestionStore store;
        Counter posted(kestrelonQuestionDetected);
        // Dismissing with nothing current posts nothing, whereas a reset posts even on an empty
        // store.
        store.dismissCurrent();
        QCOMPARE(posted.count, 0);
        store.reset();
        QCOMPARE(posted.count, 1);
        QVERIFY(store.publish(question("can you send the deck")));
        store.dismissCurrent();
        // One post each from the reset, the publish and the dismissal.
        QCOMPARE(posted.count, 3);
        QVERIFY(!store.current());
        // A dismissed question stays a repeat until the next reset.
        QVERIFY(!store.publish(question("Can you send the deck?", 2)));
        store.reset();
        QVERIFY(store.publish(question("Can you send the deck?", 3)));
    }

    void upgradeInPlaceSkipsTheRepeatRule()
    {
        QuestionStore store;
        Counter posted(kestrelonQuestionDetected);
        const QuestionSnapshot q = question("can you send the deck");
        store.publish(q);
        // The same snapshot would be refused as a repeat by publish(); here it is taken and posted
        // a second time.
        store.upgradeInPlace(q);
        QCOMPARE(posted.count, 2);
        QCOMPARE(store.current(), q);
    }

    // A verdict acts only on the question it checked: newer or dismissed questions are left alone.
    void guardedVerdicts()
    {
        QuestionStore store;
        const QuestionSnapshot older = question("can you send the deck by friday");
        const QuestionSnapshot newer = question("what is the budget for hiring", 5);
        // The verdict differs from the question it checked in both source and wording, so the
        // store has to match on the older snapshot, not on the replacement.
        QuestionSnapshot verified = older;
        verified.source = QuestionSnapshot::Source::llm;
        verified.questionText = "Can you send the deck by Friday?";
        store.publish(older);
        store.publish(newer);
        QVERIFY(!store.upgradeIfCurrent(older, verified));
        QVERIFY(!store.dismissIfCurrent(older));
        QCOMPARE(store.current(), newer);
        store.dismissCurrent();
        // A verdict arriving after the dismissal must not bring the question back.
        QVERIFY(!store.upgradeIfCurrent(newer, verified));
        QVERIFY(!store.current());
        // Clears the remembered questions as well; without it, publishing the older one again
        // would be refused as a repeat.
        store.reset();
        store.publish(older);
        QVERIFY(store.upgradeIfCurrent(older, verified));
        QCOMPARE(store.current(), verified);
        // After the upgrade the verified snapshot is the current one, so that is what a later
        // dismissal has to name.
        QVERIFY(store.dismissIfCurrent(verified));
        QVERIFY(!store.current());
    }
};

QTEST_GUILESS_MAIN(AnalysisStoresTest)
#include "tst_analysis_stores.moc"
