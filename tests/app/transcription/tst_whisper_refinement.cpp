// The post-meeting re-transcription against the fake speech process, which hears every whole
// second of a constant sample value v as "w<v>": what is mixed and sent, what replaces the live
// transcript, the reason each failure gives the wrap-up window, and that no recording is left.
#include "FeatureCounterStore.h"
#include "LocalModelProtocol.h"
#include "MLSupervisor.h"
#include "PCMRingBuffer.h"
#include "RecapAvailabilityStore.h"
#include "TranscriptStore.h"
#include "WhisperRefinement.h"
#include "core/Clock.h"
#include "core/DetachedWork.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Appends one second, 16000 samples at 16 kHz, for each value. Whole seconds matter because the
// fake process turns each into one word: {1, 2} is heard as "w1", "w2".
void appendSeconds(PCMRingBuffer& buffer, std::initializer_list<int> values)
{
    for (int v : values) {
        const std::vector<std::int16_t> second(16000, std::int16_t(v));
        buffer.append(second.data(), 16000);
    }
}

// Keeps each call in two parallel lists, so reasons[i] belongs to events[i]. An empty list shows
// that the wrap-up was never told of a failure.
struct RecordingWrapUp final : WrapUpTranscriptStatus
{
    QStringList reasons;
    QStringList events;
    void markTranscriptUnavailable(const QString& eventID, const QString& reason) override
    {
        events << eventID;
        reasons << reason;
    }
};

CalendarEvent meetingEvent(const QString& id)
{
    CalendarEvent e;
    e.id = id;
    e.title = QStringLiteral("Roadmap review");
    return e;
}

} // namespace

// Runs are asynchronous and go through a real child process, so the tests follow them by
// notification: one when a run starts and one when it ends. m_posts stores the in-flight id at
// each of these moments, and its size tells a test how far the runs have come.
class WhisperRefinementTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the directory tree of each test and data row, so files, logs and settings of one
    // never show up in another.
    int m_round = 0;
    QString m_bin, m_container, m_models, m_caches, m_fakeLog;
    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<MLSupervisor> m_supervisor;
    std::unique_ptr<TranscriptStore> m_store;
    std::unique_ptr<RecapAvailabilityStore> m_recaps;
    std::unique_ptr<FeatureCounterStore> m_counters;
    std::shared_ptr<PCMRingBuffer> m_mic, m_system;
    RecordingWrapUp m_wrapUp;
    std::unique_ptr<WhisperRefinement> m_refinement;
    platform::ObserverToken m_observer;
    QList<std::optional<QString>> m_posts; // the in-flight id seen by each notification

    // The path a run is expected to name in its request, below the model root given to the fake
    // process. init() creates the file there, and removing it forces a download.
    QString modelFile() const { return m_models + "/whisper-small-en-q5_1/ggml-small.en-q5_1.bin"; }
    QString audioDir() const { return m_caches + "/kestrelon/audio"; }

    // Reads back the requests of one kind from the fake process's log. A missing log gives an
    // empty list, so "nothing was sent" also covers a process that never started.
    QList<QJsonObject> requests(const QByteArray& kind) const
    {
        QList<QJsonObject> out;
        QFile file(m_fakeLog);
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // The space ends the kind, so a kind that is merely the beginning of a longer one does
            // not match.
            if (!line.startsWith(kind + ' '))
                continue;
            // The envelope is the JSON object at the end of the line; adding 1 skips the space
            // before its brace. The request itself sits inside it as base64 text that decodes to a
            // second JSON object.
            const QJsonObject envelope =
                QJsonDocument::fromJson(line.mid(line.lastIndexOf(" {\"") + 1)).object();
            out << QJsonDocument::fromJson(
                       QByteArray::fromBase64(envelope.value("payload").toString().toLatin1()))
                       .object();
        }
        return out;
    }

    // Kept apart from init() so that a test can build a second refinement over the same
    // directories, as after a restart of the program. The new one is constructed before the old
    // one is destroyed.
    void makeRefinement()
    {
        WhisperRefinement::Options options;
        options.supervisor = m_supervisor.get();
        options.store = m_store.get();
        options.recaps = m_recaps.get();
        options.counters = m_counters.get();
        options.defaults = m_defaults.get();
        options.clock = m_clock.get();
        options.cachesDirectory = m_caches;
        // Passed as callables, so the refinement asks for the buffer when it needs it and gets
        // whatever m_mic holds at that moment.
        options.microphone = [this] { return m_mic; };
        options.systemAudio = [this] { return m_system; };
        m_refinement = std::make_unique<WhisperRefinement>(options);
        m_refinement->setWrapUpController(&m_wrapUp);
    }

    // Kicks off and waits for the run's ending (two notifications).
    void refine(const QString& id)
    {
        // Counting from the current size lets a test call this more than once. Waiting for the
        // total, rather than for "nothing in flight", avoids mistaking the time before the start
        // for the end.
        const qsizetype before = m_posts.size();
        m_refinement->kickOffWhisperRefinement(meetingEvent(id));
        QTRY_COMPARE_WITH_TIMEOUT(m_posts.size(), before + 2, 30000);
    }

    QStringList transcript() const
    {
        QStringList out;
        for (const TranscriptSegment& s : m_store->recent(true))
            out << s.text;
        return out;
    }

private slots:
    // Runs once before everything else and points the configuration directory into the temporary
    // one, so the tests neither read nor change the user's own settings.
    void initTestCase() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config"))); }

    void init()
    {
        const QString root = m_dir.filePath(QString::number(++m_round));
        m_bin = root + "/bin";
        m_container = root + "/c";
        m_models = root + "/models";
        m_caches = root + "/cache";
        m_fakeLog = root + "/fake.log";
        QDir().mkpath(m_bin);
        QDir().mkpath(m_container);
        QDir().mkpath(QFileInfo(modelFile()).path());
        // The supervisor looks for the speech program by this name, so the fake is linked under
        // it. Removing the link later simulates a missing program and leaves the fake itself in
        // place.
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + "/kestrelon-ml"));
        // An empty file will do, since the fake process does no real inference; what the tests
        // check is its path.
        QFile model(modelFile());
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.close();
        qputenv("KESTRELON_FAKE_ML_MODE", "normal");
        // The environment outlives a test, so failures requested by an earlier row are cleared
        // here. A child process gets its copy when it is launched, which is why all of these are
        // set before any run.
        qputenv("KESTRELON_FAKE_ML_FAIL_KINDS", "");
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(m_container));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(m_fakeLog));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(m_models));

        m_clock = std::make_unique<platform::ManualClock>();
        m_defaults = std::make_unique<platform::UserDefaults>(root + "/defaults.conf");
        MLSupervisor::Options options;
        options.executableDirectory = m_bin;
        const QString container = m_container;
        options.container = [container] { return std::optional<QString>(container); };
        m_supervisor = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        m_store = std::make_unique<TranscriptStore>(*m_clock);
        m_recaps = std::make_unique<RecapAvailabilityStore>(*m_clock);
        // One recap exists from the start, and transcriptReady() is expected to turn true only
        // through a successful run, even one with another event id, such as "cal/evt/1".
        m_recaps->markAvailable(meetingEvent("evt"));
        m_counters = std::make_unique<FeatureCounterStore>();
        m_mic = std::make_shared<PCMRingBuffer>(3600);
        m_system = std::make_shared<PCMRingBuffer>(3600);
        m_wrapUp.reasons.clear();
        m_wrapUp.events.clear();
        m_posts.clear();
        m_observer = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonWhisperRefinementStateChanged, [this](const platform::Notification&) {
                // Asks the refinement at the moment of the notification, so the list shows what a
                // listener would see then, not the state at the end of the test.
                m_posts << m_refinement->whisperRefinementInFlightEventID();
            });
        makeRefinement();
    }

    void cleanup()
    {
        // The observer reads m_refinement, so it is dropped first; a notification during teardown
        // would otherwise go through a null pointer. The refinement goes before the supervisor
        // because it holds a raw pointer to it.
        m_observer = platform::ObserverToken();
        m_refinement.reset();
        m_supervisor.reset();
    }

    void transcribesTheMeetingAndSwapsItIn_data()
    {
        QTest::addColumn<bool>("preference");
        QTest::addColumn<bool>("systemHeard");
        QTest::addColumn<QStringList>("expected");
        const QStringList micOnly{"w1", "w2", "w3", "w4", "w5", "w6"};
        // The samples of the two sources are added: 1 + 10 = 11 is heard as "w11". In the other
        // rows the microphone must come through unchanged, either because the system buffer is
        // empty or because the preference is off.
        QTest::newRow("mixed") << true << true << QStringList{"w11", "w12", "w13", "w14", "w15", "w16"};
        QTest::newRow("preference on, nothing played") << true << false << micOnly;
        QTest::newRow("played, preference off since") << false << true << micOnly;
    }
    void transcribesTheMeetingAndSwapsItIn()
    {
        QFETCH(bool, preference);
        QFETCH(bool, systemHeard);
        QFETCH(QStringList, expected);
        m_defaults->setValue(WhisperRefinement::systemAudioKey, preference);
        appendSeconds(*m_mic, {1, 2, 3, 4, 5, 6});
        if (systemHeard)
            appendSeconds(*m_system, {10, 10, 10, 10, 10, 10});
        m_store->appendFinal("live words", m_clock->now());

        // The manual clock does not move by itself, so this is also the time of the replacement.
        // Word i must be stamped i seconds later: "w1" at now, "w6" at now + 5 s.
        const QDateTime now = m_clock->now();
        refine("cal/evt/1"); // a path separator in the id stays inside the audio folder
        QCOMPARE(m_posts, (QList<std::optional<QString>>{QString("cal/evt/1"), std::nullopt}));
        QCOMPARE(transcript(), expected);
        const std::vector<TranscriptSegment> segments = m_store->recent(true);
        for (size_t i = 0; i < segments.size(); ++i) // stamped from the replacement onward
            QCOMPARE(segments[i].recognizedAt, now.addSecs(qint64(i)));
        QVERIFY(m_recaps->transcriptReady());
        QVERIFY(m_wrapUp.reasons.isEmpty());

        const QList<QJsonObject> sent = requests("transcribe_audio");
        // One request even when both sources were heard: they are mixed before sending, which is
        // also why the channel count below is 1.
        QCOMPARE(sent.size(), 1);
        const QJsonObject& r = sent.first();
        QCOMPARE(QFileInfo(r.value("audio_path").toString()).absolutePath(), audioDir());
        QVERIFY(QFileInfo(r.value("audio_path").toString()).fileName().startsWith("cal_evt_1-"));
        QCOMPARE(r.value("model_path").toString(), modelFile());
        QCOMPARE(r.value("sample_rate").toInt(), 16000);
        QCOMPARE(r.value("channels").toInt(), 1);
        QCOMPARE(r.value("format").toString(), QStringLiteral("pcm_int16"));
        QCOMPARE(r.value("language").toString(), QString());
        QCOMPARE(r.value("initial_prompt").toString(), WhisperRefinement::initialPrompt);
        QCOMPARE(QDir(audioDir()).entryList(QDir::Files), QStringList()); // the recording is gone
        // The folder holds recorded speech, so neither the group nor other users may list it.
        QCOMPARE(QFileInfo(audioDir()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());

        // If nothing was counted, the empty hash makes the comparisons below fail with 0 instead
        // of reading an empty optional.
        const auto counts = m_counters->snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value("transcribe_audio_latency_under15s"), 1);
        QCOMPARE(counts.value("whisper_model_small"), 1);
        QCOMPARE(counts.value("transcribe_audio_meeting_under15min"), 1);
        // Either architecture may be the one running the test, so the sum is checked: exactly one
        // of the two is counted, once.
        QCOMPARE(counts.value("transcribe_audio_arch_x86_64") + counts.value("transcribe_audio_arch_arm64"),
                 1);
    }

    void tooLittleAudioIsNotSent_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("reason"); // empty: transcribed
        QTest::newRow("none") << 0 << "No audio captured this meeting (0.0s).";
        // 160000 bytes are 80000 samples, exactly 5.0 s, and are still refused. 160032 bytes are
        // 80016 samples, 5.001 s, and go through, so the limit itself counts as too little.
        QTest::newRow("exactly 5 s") << 160000 << "No audio captured this meeting (5.0s).";
        QTest::newRow("just over 5 s") << 160032 << QString();
    }
    void tooLittleAudioIsNotSent()
    {
        QFETCH(int, bytes);
        QFETCH(QString, reason);
        const std::vector<std::int16_t> samples(size_t(bytes / 2), 3);
        m_mic->append(samples.data(), qsizetype(samples.size()));
        m_store->appendFinal("live words", m_clock->now());
        refine("evt");
        QCOMPARE(requests("transcribe_audio").size(), reason.isEmpty() ? 1 : 0);
        QCOMPARE(m_wrapUp.reasons, reason.isEmpty() ? QStringList() : QStringList{reason});
        QCOMPARE(m_refinement->whisperRefinementInFlightEventID(), std::nullopt);
        // Only a transcribed meeting is marked ready. A refused one still ends its run and gives
        // the wrap-up its reason.
        QCOMPARE(m_recaps->transcriptReady(), reason.isEmpty());
        if (!reason.isEmpty())
            QCOMPARE(transcript(), QStringList{"live words"});
    }

    void failuresKeepTheLiveTranscript_data()
    {
        QTest::addColumn<QByteArray>("failKinds");
        QTest::addColumn<bool>("binaryMissing");
        QTest::addColumn<QString>("reason");
        QTest::newRow("model status fails")
            << QByteArray("model_status") << false << WhisperRefinement::modelUnavailableReason;
        // The supervisor already exists when the program is removed, so this row depends on the
        // program being looked up when a run needs it. It gives the same reason as a failed model
        // status, since neither run gets as far as a usable model.
        QTest::newRow("no speech program")
            << QByteArray() << true << WhisperRefinement::modelUnavailableReason;
        QTest::newRow("transcription fails")
            << QByteArray("transcribe_audio") << false << WhisperRefinement::inferenceFailedReason;
    }
    void failuresKeepTheLiveTranscript()
    {
        QFETCH(QByteArray, failKinds);
        QFETCH(bool, binaryMissing);
        QFETCH(QString, reason);
        qputenv("KESTRELON_FAKE_ML_FAIL_KINDS", failKinds);
        if (binaryMissing)
            QVERIFY(QFile::remove(m_bin + "/kestrelon-ml"));
        appendSeconds(*m_mic, {1, 2, 3, 4, 5, 6});
        m_store->appendFinal("live words", m_clock->now());
        refine("evt");
        QCOMPARE(m_wrapUp.reasons, QStringList{reason});
        QCOMPARE(m_wrapUp.events, QStringList{"evt"});
        // The reason is also kept by event id, so it can be asked for after the call to the
        // wrap-up, and it must not show up for another event.
        QCOMPARE(m_refinement->unavailableReason("evt"), std::optional(reason));
        QCOMPARE(m_refinement->unavailableReason("other"), std::nullopt);
        QCOMPARE(transcript(), QStringList{"live words"});
        QVERIFY(!m_recaps->transcriptReady());
        QCOMPARE(m_posts.last(), std::nullopt);
        // The failed transcription had written a recording, and it must be gone as well; in the
        // other rows there must be none either.
        QCOMPARE(QDir(audioDir()).entryList(QDir::Files), QStringList());
        QVERIFY(!m_counters->snapshotAndReset().has_value()); // nothing counted on failure
    }

    void anUnwritableRecordingSaysSo()
    {
        // The audio folder lies below this path. With a plain file there the folder cannot be
        // created, so writing the recording fails even for a user who may write anywhere.
        QFile blocker(m_caches + "/kestrelon");
        QDir().mkpath(m_caches);
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        appendSeconds(*m_mic, {1, 2, 3, 4, 5, 6});
        refine("evt");
        QCOMPARE(m_wrapUp.reasons, QStringList{WhisperRefinement::recordingFailedReason});
        // Without a recording there is nothing to send, so the run has to end before the speech
        // process is asked.
        QCOMPARE(requests("transcribe_audio").size(), 0);
        QCOMPARE(m_posts.last(), std::nullopt);
    }

    void missingModelIsDownloadedFirst()
    {
        QVERIFY(QFile::remove(modelFile()));
        appendSeconds(*m_mic, {4, 4, 4, 4, 4, 4});
        refine("evt");
        // The run asks for the download once and then goes on by itself; the transcription names
        // the same path the file had before it was removed.
        QCOMPARE(requests("model_download").size(), 1);
        QCOMPARE(requests("transcribe_audio").first().value("model_path").toString(), modelFile());
        QCOMPARE(transcript(), QStringList({"w4", "w4", "w4", "w4", "w4", "w4"}));
    }

    void silentMeetingEmptiesTheTranscriptAndStillMarksItReady()
    {
        // Six seconds of zeros pass the length check, unlike a meeting with no audio. The speech
        // process hears no words, and that empty result is a success: it replaces the live words
        // and gives no failure reason.
        appendSeconds(*m_mic, {0, 0, 0, 0, 0, 0});
        m_store->appendFinal("live words", m_clock->now());
        refine("evt");
        QCOMPARE(transcript(), QStringList());
        QVERIFY(m_recaps->transcriptReady());
    }

    void overlappingRunsKeepEachOthersMark()
    {
        // The same event twice: the second call changes nothing and posts nothing.
        appendSeconds(*m_mic, {1, 2, 3, 4, 5, 6});
        m_refinement->kickOffWhisperRefinement(meetingEvent("A"));
        m_refinement->kickOffWhisperRefinement(meetingEvent("A"));
        // The start is announced within the call itself, so the first post is there without the
        // event loop running. A second one would mean the repeated call had begun a run of its
        // own.
        QCOMPARE(m_posts.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_posts.size(), 2, 30000);

        // A's ending must not clear the mark of B, which started meanwhile.
        m_mic->reset();
        m_refinement->kickOffWhisperRefinement(meetingEvent("A")); // too little audio: ends at once
        appendSeconds(*m_mic, {1, 2, 3, 4, 5, 6});
        m_refinement->kickOffWhisperRefinement(meetingEvent("B"));
        // Posts 0 and 1 belong to the first run of A. The next three are the start of the second
        // A, the start of B and the end of A; an ending that cleared every mark would leave
        // nullopt in post 4 instead of "B".
        QTRY_COMPARE(m_posts.size(), 5);
        QCOMPARE(m_posts[4], std::optional<QString>("B")); // A ended, B still in flight
        QTRY_COMPARE_WITH_TIMEOUT(m_posts.size(), 6, 30000);
        QCOMPARE(m_posts[5], std::nullopt);
    }

    void aReplyAfterTheNextMeetingBeganIsNotSwappedIn()
    {
        appendSeconds(*m_mic, {1, 2, 3, 4, 5, 6});
        m_refinement->kickOffWhisperRefinement(meetingEvent("A"));
        // The next meeting begins before the reply: its recording and transcript start afresh.
        m_mic->reset();
        // The event loop has not run since the kick-off, so the live transcript is replaced before
        // the test handles the reply. Swapping in A's words now would wipe out "next meeting".
        m_store->clear();
        m_store->appendFinal("next meeting", m_clock->now());
        QTRY_COMPARE_WITH_TIMEOUT(m_posts.size(), 2, 30000);
        QCOMPARE(transcript(), QStringList{"next meeting"});
        QVERIFY(!m_recaps->transcriptReady());
        // The reply is dropped, but the run still ends and clears its mark; otherwise A would look
        // in flight for good.
        QCOMPARE(m_posts.last(), std::nullopt);
    }

    // Transcription switched off while the speech process works on the run's request: neither
    // its reply nor its failure reaches the transcript or the wrap-up, and its recording goes.
    void aCancelledRunBringsNothingBack_data()
    {
        QTest::addColumn<QByteArray>("failKinds");
        QTest::newRow("reply") << QByteArray();
        QTest::newRow("failure") << QByteArray("transcribe_audio");
    }
    void aCancelledRunBringsNothingBack()
    {
        QFETCH(QByteArray, failKinds);
        qputenv("KESTRELON_FAKE_ML_FAIL_KINDS", failKinds);
        // The fake process holds its reply until this file exists. The round number keeps the file
        // released by the first row from releasing the second row at once.
        const QString release = m_dir.filePath(QStringLiteral("release-%1").arg(m_round));
        qputenv("KESTRELON_FAKE_ML_HOLD_UNTIL", QFile::encodeName(release));
        qputenv("KESTRELON_FAKE_ML_HOLD_KINDS", "transcribe_audio");
        // init() does not clear the hold settings, so a later test would wait for a file that
        // nobody creates. The guard also runs when a failed check returns early.
        const auto unset = qScopeGuard([] {
            qunsetenv("KESTRELON_FAKE_ML_FAIL_KINDS");
            qunsetenv("KESTRELON_FAKE_ML_HOLD_UNTIL");
            qunsetenv("KESTRELON_FAKE_ML_HOLD_KINDS");
        });
        appendSeconds(*m_mic, {1, 2, 3, 4, 5, 6});
        m_store->appendFinal("live words", m_clock->now());
        m_refinement->kickOffWhisperRefinement(meetingEvent("A"));
        // Waits until the process has logged the request, so the cancellation arrives in the
        // middle of the work and not before it.
        QTRY_COMPARE_WITH_TIMEOUT(requests("transcribe_audio").size(), 1, 30000);
        m_refinement->cancelAll();
        // Checked without running the event loop: cancelAll() clears the mark and posts the ending
        // itself, without waiting for the process.
        QCOMPARE(m_posts, (QList<std::optional<QString>>{QString("A"), std::nullopt}));
        QFile released(release);
        QVERIFY(released.open(QIODevice::WriteOnly));
        released.close();
        // First the released work must finish, then its queued events must be handled. Without
        // both steps the checks below could pass merely because the late reply had not arrived
        // yet.
        QVERIFY(platform::waitForDetachedWork(std::chrono::seconds(30)));
        QCoreApplication::processEvents();
        QCOMPARE(m_posts.size(), 2);
        QCOMPARE(transcript(), QStringList{"live words"});
        QVERIFY(!m_recaps->transcriptReady());
        QVERIFY(m_wrapUp.reasons.isEmpty());
        QCOMPARE(m_refinement->unavailableReason("A"), std::nullopt);
        QCOMPARE(QDir(audioDir()).entryList(QDir::Files), QStringList());
    }

    void leftoverRecordingsAreRemovedAtStart()
    {
        QDir().mkpath(audioDir());
        QFile leftover(audioDir() + "/old-event-1234.pcm");
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.close();
        // init() built its refinement before the file existed, so a second one is needed: the
        // clean-up happens while a refinement is set up, and covers recordings left by a run that
        // never got to remove its own.
        makeRefinement();
        QVERIFY(!QFile::exists(audioDir() + "/old-event-1234.pcm"));
    }

    void fileNamesStayOneShortComponent()
    {
        const QString uuid = "0F0E0D0C-0B0A-0908-0706-050403020100";
        QCOMPARE(WhisperRefinement::recordingFileName("a/b", uuid), "a_b-" + uuid + ".pcm");
        // ".." alone would name the parent folder, but with the UUID and the extension after it,
        // it is an ordinary file name and stays as it is.
        QCOMPARE(WhisperRefinement::recordingFileName("..", uuid), "..-" + uuid + ".pcm");
        const QString longName = WhisperRefinement::recordingFileName(QString(400, QChar(u'é')), uuid);
        // "é" takes two bytes in UTF-8, so the id alone is 800 bytes, over the 255 that Linux file
        // systems commonly allow for one name. The UUID, dash and extension need 41, which leaves
        // 214 for the id. A limit counted in characters would let the name grow too long.
        QVERIFY(longName.toUtf8().size() <= 255);
        QVERIFY(!longName.contains('/'));
        // A file that cannot be found counts as 0 seconds long and is not reported as an error.
        QCOMPARE(WhisperRefinement::audioDurationSeconds(m_dir.filePath("missing")), 0);
    }
};

QTEST_GUILESS_MAIN(WhisperRefinementTest)
#include "tst_whisper_refinement.moc"
