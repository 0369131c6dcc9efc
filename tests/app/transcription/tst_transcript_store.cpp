// The rolling transcript: commit, pending, retention, replacement and what readers see.
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <QTest>

class TranscriptStoreTest : public QObject
{
    Q_OBJECT

    int m_posts = 0;
    QStringList m_log;
    // The observer stays registered for as long as this token is held.
    platform::ObserverToken m_token;
    platform::Logger::Sink m_previous;

    // A fixed UTC time, so results depend on neither the machine's clock nor its time zone.
    QDateTime t0() const { return QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC); }

    // A star marks a segment that is still pending, so one comparison covers text, order and
    // state.
    QStringList texts(const std::vector<TranscriptSegment>& segments)
    {
        QStringList out;
        for (const auto& s : segments)
            out << s.text + (s.isFinal ? "" : "*");
        return out;
    }

private slots:
    void init()
    {
        m_posts = 0;
        m_log.clear();
        // Posted from the test's own (main) thread, so delivery is synchronous.
        m_token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonTranscriptionChanged, [this](const platform::Notification&) { ++m_posts; });
        m_previous = platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            if (e.category == "transcription")
                m_log << e.message;
        });
    }
    void cleanup()
    {
        // Observer and sink both capture this test object, so neither may stay in place after the
        // test.
        m_token.reset();
        platform::Logger::setTestSink(m_previous);
    }

    void appendTrimsAndClearsPending()
    {
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        store.updatePending("  something else \n", t0());
        // Only the outer white space goes; the inner run of spaces stays in the text but separates
        // just two words, so the log counts 3. The final text also drops the unrelated pending
        // one.
        store.appendFinal("\n  hello   big world \t", t0().addSecs(1));
        QCOMPARE(texts(store.recent(true)), QStringList{"hello   big world"});
        // The time is the one passed in, not the clock's, which still stands at t0.
        QCOMPARE(store.recent(false).front().recognizedAt, t0().addSecs(1));
        // One post for the pending update and one for the commit; dropping the pending text adds
        // none of its own.
        QCOMPARE(m_posts, 2);
        QCOMPARE(m_log, QStringList{"Transcript segment finalized — 3 words"});
    }

    void blankAppendChangesNothing()
    {
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        store.updatePending("pending", t0());
        m_posts = 0;
        // A blank result must not wipe the pending text, nor post or log.
        store.appendFinal(" \n\t ", t0().addSecs(1));
        QCOMPARE(texts(store.recent(true)), QStringList{"pending*"});
        QCOMPARE(m_posts, 0);
        QVERIFY(m_log.isEmpty());
    }

    void pendingUpdatesAndBlankClears()
    {
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        store.updatePending("one", t0());
        // An update replaces the pending text and its time; it does not add to them.
        store.updatePending(" two ", t0().addSecs(2));
        QCOMPARE(texts(store.recent(true)), QStringList{"two*"});
        QCOMPARE(store.recent(true).front().recognizedAt, t0().addSecs(2));
        store.updatePending("   ", t0().addSecs(3));
        QVERIFY(store.recent(true).empty());
        store.updatePending("", t0().addSecs(4)); // nothing pending: still announced
        // Each of the four updates posts, the two blank ones included, and none of them logs.
        QCOMPARE(m_posts, 4);
        QVERIFY(m_log.isEmpty());
    }

    void flushKeepsRecognitionTime()
    {
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        // With nothing pending a flush is silent, unlike a blank update.
        store.flushPendingAsFinal(t0());
        QCOMPARE(m_posts, 0);
        QVERIFY(m_log.isEmpty());

        store.updatePending("last words here", t0().addSecs(10));
        store.flushPendingAsFinal(t0().addSecs(50));
        const auto segments = store.recent(true);
        QCOMPARE(segments.size(), size_t(1));
        // The segment keeps the 10 s at which it was recognised; the 50 s passed to the flush
        // serves only for pruning.
        QCOMPARE(segments.front(), (TranscriptSegment{"last words here", t0().addSecs(10), true}));
        QCOMPARE(m_posts, 2);
        QCOMPARE(m_log, QStringList{"Pending segment promoted to final at meeting end — 3 words"});
    }

    void retentionCutIsInclusiveAndOnlyOnWrites_data()
    {
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("kept");
        QTest::newRow("exactly 600 s") << 600 << true;
        QTest::newRow("601 s") << 601 << false;
    }
    void retentionCutIsInclusiveAndOnlyOnWrites()
    {
        QFETCH(int, age);
        QFETCH(bool, kept);
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        store.appendFinal("old", t0());
        // The clock runs 100 s past the age under test. "old" is then beyond the 600 s in both
        // rows, yet a read still returns it.
        clock.advance(std::chrono::seconds(age + 100));
        // Reads never prune.
        QCOMPARE(texts(store.recent(false)), QStringList{"old"});
        // The cut is 600 s before the time passed in. At age 600 it falls on t0 and "old" stays;
        // at 601 it falls one second later and "old" goes. A cut taken from the clock would drop
        // it in both rows.
        store.appendFinal("new", t0().addSecs(age));
        QCOMPARE(texts(store.recent(false)), kept ? QStringList({"old", "new"}) : QStringList{"new"});

        // A flush prunes by its own time too.
        TranscriptStore other(clock);
        other.appendFinal("old", t0());
        other.updatePending("pending", t0().addSecs(1));
        // At age 601 the cut is t0 + 1 s, exactly when "pending" was recognised, so the promoted
        // segment itself survives.
        other.flushPendingAsFinal(t0().addSecs(age));
        QCOMPARE(texts(other.recent(false)), kept ? QStringList({"old", "pending"}) : QStringList{"pending"});
    }

    void replaceAllKeepsEverythingUntilNextAppend()
    {
        platform::ManualClock clock(t0().addSecs(7200));
        TranscriptStore store(clock);
        store.appendFinal("live", t0());
        store.updatePending("pending", t0());
        m_log.clear();
        m_posts = 0;
        std::vector<std::pair<QString, QDateTime>> entries;
        // 121 entries, one a minute over two hours. Entry 5 is blank and skipped, which leaves 120
        // segments of two words each, the 240 words in the log.
        for (int i = 0; i <= 120; ++i)
            entries.emplace_back(i == 5 ? QStringLiteral("  ") : QStringLiteral(" w%1 x ").arg(i),
                                 t0().addSecs(i * 60));
        store.replaceAll(entries);
        // Asking for pending text too shows that both "live" and "pending" are gone. The segments
        // reach back far beyond 600 s because a replacement does not prune.
        QCOMPARE(store.recent(true).size(), size_t(120));
        QCOMPARE(store.recent(true).front().text, QStringLiteral("w0 x"));
        QCOMPARE(m_log, QStringList{"Transcript replaced atomically — 120 segments, 240 words"});
        QCOMPARE(m_posts, 1);

        // This append is the first write that prunes, so it cuts the replaced history as well.
        store.appendFinal("after", t0().addSecs(7200));
        const auto segments = store.recent(false);
        // Kept: recognised at or after 7200 − 600 s, i.e. minutes 110…120, plus the new one.
        QCOMPARE(segments.size(), size_t(12));
        QCOMPARE(segments.front().text, QStringLiteral("w110 x"));
        QCOMPARE(segments.back().text, QStringLiteral("after"));
    }

    void replaceAllWithBlanksEmptiesAndPosts()
    {
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        store.appendFinal("x", t0());
        m_posts = 0;
        // Blank entries are skipped, but the replacement still takes place: the old segment goes
        // and one post follows.
        store.replaceAll({{" ", t0()}, {"\n", t0()}});
        QVERIFY(store.recent(true).empty());
        QCOMPARE(m_posts, 1);
        // Clearing a store that is already empty still posts.
        store.clear();
        QCOMPARE(m_posts, 2);
    }

    void readersFilterByTheirSpan()
    {
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        store.appendFinal("ancient", t0());
        store.appendFinal("first", t0().addSecs(100));
        store.appendFinal("second", t0().addSecs(110));
        store.updatePending("now pending", t0().addSecs(20)); // older than 15 s at read time
        clock.advance(std::chrono::seconds(120));
        // The clock is at 120 s, so the cut is at 60 s and "ancient" is out. Pending text comes
        // last whenever it is asked for, however old: at 20 s it is outside this span.
        QCOMPARE(store.text(60, true), QStringLiteral("first second now pending"));
        QCOMPARE(store.text(60, false), QStringLiteral("first second"));
        // The cut is now at 105 s, between "first" and "second".
        QCOMPARE(store.text(15, true), QStringLiteral("second now pending"));
        QCOMPARE(store.text(1, true), QStringLiteral("now pending"));
        // So large a span does not fit a 64-bit count of milliseconds, so the store must take it,
        // like infinity, to mean everything it holds.
        QCOMPARE(store.text(std::numeric_limits<double>::max(), true),
                 QStringLiteral("ancient first second now pending"));
        QCOMPARE(store.text(std::numeric_limits<double>::infinity(), false),
                 QStringLiteral("ancient first second"));
        TranscriptStore empty(clock);
        QCOMPARE(empty.text(60, true), QString());
    }

    void readersMayReadFromTheirHandler()
    {
        // Observers read the store while it posts: nothing runs under the lock.
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        QString seen;
        // Declared after the store and the string its handler refers to, so it is destroyed, and
        // the handler removed, before either of them.
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonTranscriptionChanged,
            [&](const platform::Notification&) { seen = store.text(60, true); });
        // Delivery is synchronous on this thread, so the handler has read the store by the time
        // this returns.
        store.appendFinal("hi there", t0());
        QCOMPARE(seen, QStringLiteral("hi there"));
    }

    void logsCarryNoTranscriptText()
    {
        platform::ManualClock clock(t0());
        TranscriptStore store(clock);
        store.appendFinal("secret plan", t0());
        store.updatePending("secret pending", t0());
        store.flushPendingAsFinal(t0());
        store.replaceAll({{"secret refined", t0()}});
        // The append, the flush and the replacement log one line each; the pending update logs
        // none. The count also keeps the loop below from passing on an empty log.
        QCOMPARE(m_log.size(), 3);
        for (const QString& line : m_log)
            QVERIFY2(!line.contains("secret"), qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(TranscriptStoreTest)
#include "tst_transcript_store.moc"
