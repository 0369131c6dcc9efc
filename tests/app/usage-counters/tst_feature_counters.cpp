/*
 * Checks the catalogue of feature counters, the store that adds them up and the sorting of audio
 * latencies into buckets. Counts go in through the enum or through a plain string, and both end up
 * under one name in the store. snapshotAndReset() hands out everything counted so far and empties
 * the store, so each call sees only what came after the previous one. The tests share a single
 * process-wide store, which is why it is drained before each of them; otherwise counts left by one
 * would turn up in the next.
 */
#include "FeatureCounterStore.h"

#include <QTest>
#include <atomic>
#include <thread>
#include <vector>

class FeatureCountersTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { FeatureCounterStore::shared().snapshotAndReset(); }

    // Fixes the number behind selected names. A counter inserted at position 50 would move
    // "bg_enabled_blur" from 59 to 60 and fail its row, so a new counter cannot go in ahead of a
    // listed one without being noticed.
    void catalogueKeepsItsPositions_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("name");
        QTest::newRow("first") << 0 << "room_vibe_clicks";
        QTest::newRow("speech models start at 32") << 32 << "whisper_model_small";
        QTest::newRow("meeting domains start at 35") << 35 << "meeting_domain_software_engineering";
        QTest::newRow("transitions start at 80") << 80 << "meeting_t1_idle_to_premeeting";
        QTest::newRow("last transition") << 96 << "meeting_t10b_manual_end_adhoc";
        QTest::newRow("background blur") << 59 << "bg_enabled_blur";
        QTest::newRow("cache miss") << 121 << "ai_cache_miss";
        QTest::newRow("last") << 123 << "question_rejected_by_self_grade";
    }
    void catalogueKeepsItsPositions()
    {
        QFETCH(int, position);
        QFETCH(QString, name);
        QCOMPARE(rawValue(FeatureCounter(position)), name);
    }

    // Names are the keys in a snapshot, so two counters with the same name would be added
    // together.
    void catalogueNamesAreDistinctSnakeCase()
    {
        QSet<QString> names;
        for (int i = 0; i < featureCounterCount; ++i) {
            const QString name = rawValue(FeatureCounter(i));
            QVERIFY2(!names.contains(name), qPrintable(name));
            names.insert(name);
            for (const QChar c : name)
                QVERIFY2(c.isDigit() || c == u'_' || (c >= u'a' && c <= u'z'), qPrintable(name));
        }
        // Positions run from 0 to 123, hence 124 names. Adding a counter means changing this
        // number, and the "last" row above if the new one goes at the end.
        QCOMPARE(names.size(), 124);
    }

    void snapshotsDrainTheStore()
    {
        auto& store = FeatureCounterStore::shared();
        // An empty store gives no value at all rather than an empty map, so callers can tell that
        // there is nothing to report.
        QVERIFY(!store.snapshotAndReset().has_value());
        store.increment(FeatureCounter::roomVibeClicks, 1);
        store.increment(FeatureCounter::roomVibeClicks, 1);
        store.incrementRaw(QStringLiteral("room_vibe_clicks"), 3); // same count as the catalogue name
        store.incrementRaw(QStringLiteral("feedback__questionPill__fired__v2"), 0); // present with 0
        store.increment(FeatureCounter::actionItemsRejectedBySelfGrade, 5);
        const auto counts = store.snapshotAndReset();
        QVERIFY(counts.has_value());
        // Six calls, three names: 1 + 1 + 3 = 5 for the first, one entry that holds 0, and one
        // that holds 5.
        QCOMPARE(counts->size(), 3);
        QCOMPARE(counts->value(QStringLiteral("room_vibe_clicks")), 5);
        QVERIFY(counts->contains(QStringLiteral("feedback__questionPill__fired__v2")));
        // The default of -1 tells a stored 0 from a missing entry, which would otherwise read as 0
        // too.
        QCOMPARE(counts->value(QStringLiteral("feedback__questionPill__fired__v2"), -1), 0);
        QCOMPARE(counts->value(QStringLiteral("action_items_rejected_by_self_grade")), 5);
        QVERIFY(!store.snapshotAndReset().has_value());
    }

    void audioLatencyBuckets_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("bucket");
        // Each lower bound belongs to its own bucket: 14999 ms is under 15 s, 15000 ms is already
        // in the next. A negative duration falls into the lowest bucket and the largest possible
        // value into the highest.
        QTest::newRow("negative") << qint64(-1) << "transcribe_audio_latency_under15s";
        QTest::newRow("14999") << qint64(14999) << "transcribe_audio_latency_under15s";
        QTest::newRow("15000") << qint64(15000) << "transcribe_audio_latency_15to60s";
        QTest::newRow("59999") << qint64(59999) << "transcribe_audio_latency_15to60s";
        QTest::newRow("60000") << qint64(60000) << "transcribe_audio_latency_60to120s";
        QTest::newRow("119999") << qint64(119999) << "transcribe_audio_latency_60to120s";
        QTest::newRow("120000") << qint64(120000) << "transcribe_audio_latency_120to300s";
        QTest::newRow("300000") << qint64(300000) << "transcribe_audio_latency_300to600s";
        QTest::newRow("599999") << qint64(599999) << "transcribe_audio_latency_300to600s";
        QTest::newRow("600000") << qint64(600000) << "transcribe_audio_latency_over600s";
        QTest::newRow("max") << std::numeric_limits<qint64>::max() << "transcribe_audio_latency_over600s";
    }
    void audioLatencyBuckets()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, bucket);
        QCOMPARE(rawValue(bucketForAudioLatency(ms)), bucket);
    }

    // Every increment lands in exactly one snapshot, however the drains interleave.
    void incrementsRacingWithSnapshotsAreCountedOnce()
    {
        auto& store = FeatureCounterStore::shared();
        constexpr int kThreads = 6;
        constexpr int kPerThread = 20000;
        std::atomic<bool> done{false};
        // Plain integers are enough: only the drainer touches them until it is joined, and after
        // that only this thread does.
        qint64 drained = 0;
        qint64 drainedRaw = 0;
        std::thread drainer([&] {
            while (!done.load()) {
                if (auto counts = store.snapshotAndReset()) {
                    // A snapshot may hold just one of the two names; value() then gives 0 for the
                    // other.
                    drained += counts->value(QStringLiteral("wrap_up_sent"));
                    drainedRaw += counts->value(QStringLiteral("feedback__x"));
                }
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&store] {
                for (int i = 0; i < kPerThread; ++i) {
                    store.increment(FeatureCounter::wrapUpSent, 1);
                    store.incrementRaw(QStringLiteral("feedback__x"), 2);
                }
            });
        for (auto& writer : writers)
            writer.join();
        // Set only after all writers have finished. The drainer may leave its loop without seeing
        // the last increments, so one more drain after the join collects them.
        done = true;
        drainer.join();
        if (auto rest = store.snapshotAndReset()) {
            drained += rest->value(QStringLiteral("wrap_up_sent"));
            drainedRaw += rest->value(QStringLiteral("feedback__x"));
        }
        // 6 × 20000 = 120000 increments of 1, and 240000 for the raw name, which goes up by 2. A
        // lost increment makes the sum too small, one handed out twice makes it too large.
        QCOMPARE(drained, qint64(kThreads) * kPerThread);
        QCOMPARE(drainedRaw, qint64(kThreads) * kPerThread * 2);
    }
};

QTEST_GUILESS_MAIN(FeatureCountersTest)
#include "tst_feature_counters.moc"
