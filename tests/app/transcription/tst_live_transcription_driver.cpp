// The live driver end to end against the fake speech process: every whole second of a constant
// sample value v is heard as the word "w<v>", so overlaps, cuts and sessions show in the text.
#include "FeatureCounterStore.h"
#include "LiveTranscriptionDriver.h"
#include "LocalModelStops.h"
#include "MLSupervisor.h"
#include "PCMRingBuffer.h"
#include "TranscriptStore.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

void appendSeconds(PCMRingBuffer& buffer, std::initializer_list<int> values)
{
    for (int v : values) {
        const std::vector<std::int16_t> second(16000, std::int16_t(v));
        buffer.append(second.data(), 16000);
    }
}

} // namespace

class LiveTranscriptionDriverTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_round = 0;
    QString m_bin, m_container, m_models, m_windows, m_fakeLog;
    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<LocalModelStops> m_stops;
    std::unique_ptr<MLSupervisor> m_supervisor;
    std::unique_ptr<TranscriptStore> m_store;
    std::unique_ptr<FeatureCounterStore> m_counters;
    std::unique_ptr<LiveTranscriptionDriver> m_driver;
    std::mutex m_logMutex;
    QStringList m_log;
    platform::Logger::Sink m_previous;

    QString modelFile() const { return m_models + "/whisper-small-en-q5_1/ggml-small.en-q5_1.bin"; }

    // The requests the fake received, by kind, with their decoded payloads.
    QList<QJsonObject> requests(const QByteArray& kind) const
    {
        QList<QJsonObject> out;
        QFile file(m_fakeLog);
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.startsWith(kind + ' '))
                continue;
            const QJsonObject envelope =
                QJsonDocument::fromJson(line.mid(line.lastIndexOf(" {\"") + 1)).object();
            out << QJsonDocument::fromJson(
                       QByteArray::fromBase64(envelope.value("payload").toString().toLatin1()))
                       .object();
        }
        return out;
    }

    // Processes the fake started.
    int starts() const
    {
        QFile file(m_fakeLog);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count("start ")) : 0;
    }

    QStringList log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    QStringList segments()
    {
        QStringList out;
        for (const TranscriptSegment& s : m_store->recent(true))
            out << s.text + (s.isFinal ? "" : "*");
        return out;
    }

    void advance(std::chrono::milliseconds by)
    {
        m_driver->waitUntilIdle(); // a start arms its timer on the queue
        m_clock->advance(by);
        m_driver->waitUntilIdle();
    }

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config"))); }

    void init()
    {
        // Short folders: the socket path must fit the socket address.
        const QString root = m_dir.filePath(QString::number(++m_round));
        m_bin = root + "/bin";
        m_container = root + "/container";
        // Where the application looks for models is where the fake keeps them.
        m_models = root + "/data/kestrelon/models";
        qputenv("XDG_DATA_HOME", QFile::encodeName(root + "/data"));
        m_windows = root + "/windows";
        m_fakeLog = root + "/fake.log";
        QDir().mkpath(m_bin);
        QDir().mkpath(m_container);
        QDir().mkpath(QFileInfo(modelFile()).path());
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), m_bin + "/kestrelon-ml"));
        QFile model(modelFile());
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.close();
        qputenv("KESTRELON_FAKE_ML_MODE", "normal");
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(m_container));
        qputenv("KESTRELON_FAKE_ML_LOG", QFile::encodeName(m_fakeLog));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(m_models));

        m_clock = std::make_unique<platform::ManualClock>();
        m_stops = std::make_unique<LocalModelStops>();
        MLSupervisor::Options options;
        options.executableDirectory = m_bin;
        options.stops = m_stops.get();
        const QString container = m_container;
        options.container = [container] { return std::optional<QString>(container); };
        m_supervisor = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        m_store = std::make_unique<TranscriptStore>(*m_clock);
        m_counters = std::make_unique<FeatureCounterStore>();
        {
            std::lock_guard lock(m_logMutex);
            m_log.clear();
        }
        m_previous = platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            if (e.category == "LiveTranscription") {
                std::lock_guard lock(m_logMutex);
                m_log << e.message;
            }
        });
        m_driver = std::make_unique<LiveTranscriptionDriver>(driverOptions());
    }

    LiveTranscriptionDriver::Options driverOptions() const
    {
        LiveTranscriptionDriver::Options o;
        o.supervisor = m_supervisor.get();
        o.store = m_store.get();
        o.counters = m_counters.get();
        o.clock = m_clock.get();
        o.windowDirectory = m_windows;
        return o;
    }

    void cleanup()
    {
        m_driver.reset();
        m_supervisor.reset();
        platform::Logger::setTestSink(m_previous);
    }

    void overlappingWindowsAddUpWithoutRepeats()
    {
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        advance(10s); // the first window commits all it heard: seconds 3…12
        QCOMPARE(segments(), QStringList{"w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"});

        appendSeconds(*buffer, {13, 14, 15, 16, 17});
        advance(5s); // the next one only its second half
        QCOMPARE(segments(), QStringList({"w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", "w13 w14 w15 w16 w17"}));

        // The meeting ends 3 s after the last window: the final window commits only those 3 s.
        appendSeconds(*buffer, {18, 19, 20});
        advance(3s);
        m_driver->drainFinal();
        m_driver->waitUntilIdle();
        QCOMPARE(m_store->text(1e300, true),
                 QStringLiteral("w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20"));
        QCOMPARE(m_store->recent(true).size(), size_t(3));

        const QList<QJsonObject> sent = requests("transcribe_stream");
        QCOMPARE(sent.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QJsonObject& r = sent[i];
            QCOMPARE(r.value("model_path").toString(), modelFile());
            QCOMPARE(r.value("session_id"), sent[0].value("session_id"));
            QCOMPARE(r.value("final").toBool(), i == 2);
            QCOMPARE(r.value("sample_rate").toInt(), 16000);
            QCOMPARE(r.value("channels").toInt(), 1);
            QCOMPARE(r.value("format").toString(), QStringLiteral("pcm_int16"));
            QCOMPARE(r.value("language").toString(), QString());
            QCOMPARE(r.value("initial_prompt").toString(), LiveTranscriptionDriver::initialPrompt);
            QCOMPARE(r.value("audio_path").toString(), m_driver->windowAudioPath());
        }
        QCOMPARE(requests("model_status").size(), 1);
        QVERIFY(m_driver->windowAudioPath().startsWith(m_windows));
        QVERIFY(!QFile::exists(m_driver->windowAudioPath())); // the session ended with the drain
        QCOMPARE(QFileInfo(m_windows).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
                 QFile::Permissions());
        const auto counts = m_counters->snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value("transcribe_stream_latency_under5s"), 3);
        QCOMPARE(counts.value("whisper_model_small"), 3);
        QCOMPARE(log().filter(QRegularExpression("^window text=")).size(), 3);
        QVERIFY(log().contains("Live transcription session stopped"));
        for (const QString& line : log())
            QVERIFY2(!line.contains("w1"), qPrintable(line)); // no transcript text in the log
    }

    void shortBufferWaitsButDrainStillSends()
    {
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2});
        advance(10s);
        advance(5s);
        QCOMPARE(requests("transcribe_stream").size(), 0);
        QVERIFY(segments().isEmpty());
        m_driver->drainFinal();
        m_driver->waitUntilIdle();
        QCOMPARE(requests("transcribe_stream").size(), 1);
        QCOMPARE(segments(), QStringList{"w1 w2"});
    }

    void blankAndFirstHalfWindows()
    {
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {0, 0, 0, 0});
        advance(10s); // silence: nothing, and the first window is still to come
        QCOMPARE(requests("transcribe_stream").size(), 1);
        QVERIFY(segments().isEmpty());

        appendSeconds(*buffer, {5, 0, 0, 0, 0, 6});
        advance(5s); // w5 lies in the first half, yet this first committed window takes all
        QCOMPARE(segments(), QStringList{"w5 w6"});

        appendSeconds(*buffer, {0, 0, 0, 0, 0});
        advance(5s); // only w6, in the first half: pending, nothing committed
        QCOMPARE(segments(), QStringList({"w5 w6", "w6*"}));

        // The final window heard nothing new: the stale pending text goes rather than doubling w6.
        m_driver->drainFinal();
        m_driver->waitUntilIdle();
        QCOMPARE(segments(), QStringList{"w5 w6"});

        // A new session sends the model path again.
        m_driver->start(buffer);
        appendSeconds(*buffer, {7, 7, 7});
        advance(10s);
        const QList<QJsonObject> sent = requests("transcribe_stream");
        QCOMPARE(sent.size(), 5);
        QCOMPARE(sent.last().value("model_path").toString(), modelFile());
        QVERIFY(sent.last().value("session_id") != sent.first().value("session_id"));
    }

    void blankFinalLeavesPending()
    {
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        m_store->updatePending("earlier", m_clock->now());
        m_driver->drainFinal();
        m_driver->waitUntilIdle();
        QCOMPARE(segments(), QStringList{"earlier*"});
    }

    void missingModelIsLoggedOncePerSessionAndRecovers()
    {
        int problemChanges = 0;
        const platform::ObserverToken observer = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonLiveTranscriptionProblemChanged,
            [&](const platform::Notification&) { ++problemChanges; });
        QVERIFY(QFile::remove(modelFile()));
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        m_driver->waitUntilIdle();
        // The user is told at once, not at the first window: the captions strip reads this, and
        // its change is announced.
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::noSpeechModel);
        QTRY_VERIFY(problemChanges > 0);
        appendSeconds(*buffer, {1, 2, 3, 4});
        advance(10s);
        advance(5s);
        QCOMPARE(requests("model_status").size(), 3);
        QCOMPARE(requests("transcribe_stream").size(), 0);
        const QString line =
            "Whisper model unavailable for live transcription — giving up for this session: whisper "
            "model not downloaded; user must enable + download from Settings → Privacy";
        QCOMPARE(log().count(line), 1);
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::noSpeechModel);

        QFile model(modelFile());
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.close();
        advance(5s);
        QCOMPARE(requests("transcribe_stream").size(), 1);
        QCOMPARE(requests("transcribe_stream").first().value("model_path").toString(), modelFile());
        QCOMPARE(segments(), QStringList{"w1 w2 w3 w4"});
        QCOMPARE(log().count(line), 1);
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::none);
    }

    void missingProcessIsLoggedOncePerSession()
    {
        QVERIFY(QFile::remove(m_bin + "/kestrelon-ml"));
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        m_driver->waitUntilIdle();
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::noSpeechProcess);
        appendSeconds(*buffer, {1, 2, 3, 4});
        advance(10s);
        advance(5s);
        QCOMPARE(log().filter(QRegularExpression("^Whisper model unavailable")).size(), 1);
        QVERIFY(segments().isEmpty());
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::noSpeechProcess);
        m_driver->stop();
        m_driver->waitUntilIdle();
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::none);
    }

    // A speech model the process kept dying on: the session says so from its start, starts no
    // process and sends nothing while the stop holds, and transcribes again once it is lifted.
    void aStoppedModelStartsNothingAndSaysWhy()
    {
        LocalModelStops::Stop stop;
        stop.program = QStringLiteral("kestrelon-ml");
        stop.modelPath = modelFile();
        stop.crashes = LocalModelStops::crashLimit;
        stop.signal = QStringLiteral("SIGILL");
        stop.executable = m_bin + "/kestrelon-ml";
        m_stops->stop(stop);
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        m_driver->waitUntilIdle();
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::speechModelStopped);
        appendSeconds(*buffer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        advance(10s);
        advance(5s);
        QCOMPARE(starts(), 0);
        QCOMPARE(requests("transcribe_stream").size(), 0);
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::speechModelStopped);
        const QStringList stopped = log().filter(QRegularExpression("^Whisper model stopped"));
        QCOMPARE(stopped.size(), 1);
        QVERIFY2(stopped.first().endsWith("or kestrelon restarts"), qPrintable(stopped.first()));

        m_stops->lift(modelFile());
        appendSeconds(*buffer, {13, 14, 15, 16, 17});
        advance(5s);
        QCOMPARE(requests("transcribe_stream").size(), 1);
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::none);

        // Stopped while the session runs: the next window is not sent, and the strip is told.
        m_stops->stop(stop);
        appendSeconds(*buffer, {18, 19, 20, 21, 22});
        advance(5s);
        QCOMPARE(requests("transcribe_stream").size(), 1);
        QCOMPARE(m_driver->problem(), LiveTranscriptionDriver::Problem::speechModelStopped);
    }

    // A speech process started again (after it was killed) checks and loads the model before its
    // first window: that wait must not be spent from the window's own time-out.
    void aRestartedProcessLoadsTheModelBeforeTheWindow()
    {
        // Each process takes longer to load the model than a window may take, and longer than the
        // restart back-off, so the restart below is not held back.
        qputenv("KESTRELON_FAKE_ML_LOAD_MS", "3500");
        const auto restore = qScopeGuard([] { qunsetenv("KESTRELON_FAKE_ML_LOAD_MS"); });
        LiveTranscriptionDriver::Options shortTimeout = driverOptions();
        shortTimeout.requestTimeout = 2.0;
        m_driver = std::make_unique<LiveTranscriptionDriver>(shortTimeout);
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        advance(10s);
        QCOMPARE(segments(), QStringList{"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"});

        const qint64 pid = m_supervisor->heldProcessID();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_COMPARE(m_supervisor->heldProcessID(), qint64(0));
        appendSeconds(*buffer, {11, 12, 13, 14, 15});
        advance(5s);
        QVERIFY(m_supervisor->heldProcessID() > 0 && m_supervisor->heldProcessID() != pid);
        QCOMPARE(segments(), QStringList({"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", "w11 w12 w13 w14 w15"}));
        QCOMPARE(requests("warm_engine").size(), 2); // once for each process
        QVERIFY(log().filter(QRegularExpression("RPC failed")).isEmpty());
    }

    // The speech process takes a minute to load the model for the first window: quitting then
    // (the driver ending, or the application's quit cutting off every model request) waits for
    // none of it.
    void aQuitDuringAWarmUpReturnsWithinTwoSeconds_data()
    {
        QTest::addColumn<bool>("driverEnds");
        QTest::newRow("the driver ends") << true;
        QTest::newRow("the application quits") << false;
    }
    void aQuitDuringAWarmUpReturnsWithinTwoSeconds()
    {
        QFETCH(bool, driverEnds);
        qputenv("KESTRELON_FAKE_ML_LOAD_MS", "60000");
        const auto restore = qScopeGuard([] { qunsetenv("KESTRELON_FAKE_ML_LOAD_MS"); });
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        m_driver->waitUntilIdle();
        // The first window, whose warm-up holds the driver's queue (and the clock) meanwhile.
        std::thread window([this] { m_clock->advance(10s); });
        const auto joined = qScopeGuard([&] { window.join(); });
        QTRY_COMPARE_WITH_TIMEOUT(requests("warm_engine").size(), 1, 15000);

        QElapsedTimer quitting;
        quitting.start();
        if (driverEnds) {
            m_driver.reset();
        } else {
            MLSupervisor::cancelEverywhere();
            m_driver->waitUntilIdle();
        }
        QVERIFY2(quitting.elapsed() < 2000,
                 qPrintable(QStringLiteral("the quit took %1 ms").arg(quitting.elapsed())));
        QVERIFY(segments().isEmpty());
        QVERIFY(log().filter(QRegularExpression("failed")).isEmpty());
    }

    void restartWithTheSameRecordingKeepsTheSession()
    {
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        advance(10s);
        m_driver->start(buffer); // background → foreground
        appendSeconds(*buffer, {11, 12, 13, 14, 15});
        advance(5s);
        QCOMPARE(m_store->text(1e300, true),
                 QStringLiteral("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15"));
        const QList<QJsonObject> sent = requests("transcribe_stream");
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[1].value("session_id"), sent[0].value("session_id"));
        QCOMPARE(log().filter(QRegularExpression("^Live transcription session started")).size(), 1);

        auto other = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(other); // another recording is another session
        m_driver->waitUntilIdle();
        QCOMPARE(log().filter(QRegularExpression("^Live transcription session started")).size(), 2);
    }

    void aTimeOutARefusedSocketAndARestartCostOneWindowEach()
    {
        // A speech process that answers too late for the window's time-out.
        qputenv("KESTRELON_FAKE_ML_MODE", "sleep_past_timeout");
        LiveTranscriptionDriver::Options shortTimeout = driverOptions();
        shortTimeout.requestTimeout = 1.0;
        m_driver = std::make_unique<LiveTranscriptionDriver>(shortTimeout);
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        advance(10s);
        QCOMPARE(requests("transcribe_stream").size(), 1);
        QVERIFY(segments().isEmpty());
        const QStringList failed =
            log().filter(QRegularExpression("^transcribe_stream RPC failed \\(will retry next "
                                            "tick\\): ML RPC decode/read failed: "));
        QCOMPARE(failed.size(), 1);

        // The process dies and leaves its socket behind: the next window's connection is refused,
        // the supervisor starts the process again and the window goes through on the retry.
        const qint64 pid = m_supervisor->heldProcessID();
        QVERIFY(pid > 0);
        qputenv("KESTRELON_FAKE_ML_MODE", "normal");
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_COMPARE(m_supervisor->heldProcessID(), qint64(0));
        QVERIFY(QFile::exists(m_container + "/ml.sock"));
        appendSeconds(*buffer, {13, 14, 15, 16, 17});
        advance(5s);
        QVERIFY(m_supervisor->heldProcessID() > 0 && m_supervisor->heldProcessID() != pid);
        // The lost window's first half is not heard again: only this window's ten seconds.
        QCOMPARE(segments(), QStringList{"w8 w9 w10 w11 w12 w13 w14 w15 w16 w17"});
        const QList<QJsonObject> sent = requests("transcribe_stream");
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[1].value("session_id"), sent[0].value("session_id"));
        // The new process knows no session: the model goes with every window.
        QCOMPARE(sent[1].value("model_path").toString(), modelFile());

        appendSeconds(*buffer, {18, 19, 20, 21, 22});
        advance(5s);
        QCOMPARE(m_store->text(1e300, true),
                 QStringLiteral("w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22"));
    }

    void aRecordingThatStopsGrowingIsNotSentAgain()
    {
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        advance(10s);
        advance(5s); // the microphone died: nothing new
        advance(5s);
        QCOMPARE(requests("transcribe_stream").size(), 1);
        QCOMPARE(segments(), QStringList{"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"});
        m_driver->drainFinal(); // and the meeting ends: nothing is committed twice
        m_driver->waitUntilIdle();
        QCOMPARE(m_store->text(1e300, true), QStringLiteral("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"));
    }

    void goneRecordingStopsTicking()
    {
        auto buffer = std::make_shared<PCMRingBuffer>(3600);
        m_driver->start(buffer);
        appendSeconds(*buffer, {1, 2, 3, 4});
        buffer.reset(); // the driver does not keep it alive
        advance(10s);
        m_driver->drainFinal();
        m_driver->waitUntilIdle();
        QCOMPARE(requests("transcribe_stream").size(), 0);
    }

    void stopWithoutSessionRemovesALeftoverWindow()
    {
        QDir().mkpath(m_windows);
        QFile leftover(m_driver->windowAudioPath());
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.close();
        m_driver->stop();
        m_driver->waitUntilIdle();
        QVERIFY(!QFile::exists(m_driver->windowAudioPath()));
        QCOMPARE(log(), QStringList{"Live transcription session stopped"});
    }
};

QTEST_GUILESS_MAIN(LiveTranscriptionDriverTest)
#include "tst_live_transcription_driver.moc"
