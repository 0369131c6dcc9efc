// The live road end to end on the test desktop: sound written into the pipe microphone "ci_mic"
// is recorded by the microphone capture and every 5 s (of the driver's clock) the newest 10 s go
// to a speech process and into the transcript. With the fake speech process each second of a
// constant value v is the word "w<v>", so order, overlaps and cuts show in the text; with the
// real one (and a generated random-weight model) the words mean nothing, but segments must come.
#include "FeatureCounterStore.h"
#include "LiveTranscriptionDriver.h"
#include "MLSupervisor.h"
#include "PCMRingBuffer.h"
#include "TranscriptStore.h"
#include "TranscriptionService.h"
#include "core/Clock.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Writes seconds into the pipe microphone: a constant v, or with tone a 330 Hz voice-like tone.
bool feed(const QList<int>& values, bool tone = false)
{
    const QByteArray fifo = qgetenv("KESTRELON_MIC_FIFO");
    const int fd = ::open(fifo.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    static qint64 at = 0;
    for (int v : values) {
        QByteArray second(32000, '\0');
        for (int i = 0; i < 16000; ++i, ++at) {
            const double s =
                tone ? 6000 * std::sin(2 * M_PI * 330 * double(at) / 16000.0) * ((at / 4000) % 2 ? 1.0 : 0.1)
                     : double(v);
            qToLittleEndian<std::int16_t>(std::int16_t(s), second.data() + 2 * i);
        }
        ok = ok && ::write(fd, second.constData(), size_t(second.size())) == second.size();
    }
    ::close(fd);
    return ok;
}

} // namespace

class TranscriptionDesktopTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    platform::ManualClock m_clock;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<TranscriptionService> m_service;
    std::unique_ptr<MLSupervisor> m_supervisor;
    std::unique_ptr<TranscriptStore> m_store;
    FeatureCounterStore m_counters;
    std::unique_ptr<LiveTranscriptionDriver> m_driver;

    void startRoad(const QString& executableDirectory, const QString& container,
                   std::function<QString()> modelPath = {}, double requestTimeout = 30.0)
    {
        m_defaults = std::make_unique<platform::UserDefaults>(m_dir.filePath("defaults.conf"));
        m_defaults->setValue(TranscriptionService::inputDeviceKey, "ci_mic");
        m_service = std::make_unique<TranscriptionService>(
            TranscriptionService::Options{nullptr, m_defaults.get(), nullptr});
        MLSupervisor::Options options;
        options.executableDirectory = executableDirectory;
        options.container = [container] { return std::optional<QString>(container); };
        m_supervisor = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        m_store = std::make_unique<TranscriptStore>(m_clock);
        m_counters.snapshotAndReset();
        LiveTranscriptionDriver::Options driver;
        driver.supervisor = m_supervisor.get();
        driver.store = m_store.get();
        driver.counters = &m_counters;
        driver.clock = &m_clock;
        driver.windowDirectory = m_dir.filePath("windows");
        driver.modelPath = std::move(modelPath);
        driver.requestTimeout = requestTimeout;
        m_driver = std::make_unique<LiveTranscriptionDriver>(driver);
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        m_driver->start(m_service->audioBufferReference());
        m_driver->waitUntilIdle();
    }

    // Waits until the recording holds `seconds` in all, then lets the driver's clock run.
    void heardThenTick(qint64 seconds, std::chrono::milliseconds tick)
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_service->audioBuffer().byteCount(), seconds * 32000, 20000);
        m_clock.advance(tick);
        m_driver->waitUntilIdle();
    }

    QStringList committed() const
    {
        QStringList out;
        for (const TranscriptSegment& s : m_store->recent(false))
            out << s.text;
        return out;
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("KESTRELON_MIC_FIFO"))
            QSKIP("needs the desktop session's pipe microphone (tests/env/session)");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
    }

    void cleanup()
    {
        m_driver.reset();
        m_service.reset();
        m_supervisor.reset();
    }

    void spokenWordsLandInOrderEveryFiveSeconds()
    {
        const QString bin = m_dir.filePath("fake/bin"), container = m_dir.filePath("fake/c"),
                      models = m_dir.filePath("fake/models");
        QDir().mkpath(bin);
        QDir().mkpath(container);
        QDir().mkpath(models + "/whisper-small-en-q5_1");
        QVERIFY(QFile::link(QStringLiteral(FAKE_ML), bin + "/kestrelon-ml"));
        QFile model(models + "/whisper-small-en-q5_1/ggml-small.en-q5_1.bin");
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.close();
        qputenv("KESTRELON_FAKE_ML_MODE", "normal");
        qputenv("KESTRELON_FAKE_ML_SOCKET_DIR", QFile::encodeName(container));
        qputenv("KESTRELON_FAKE_ML_MODEL_ROOT", QFile::encodeName(models));
        startRoad(bin, container);

        QVERIFY(feed({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        heardThenTick(10, 10s);
        QCOMPARE(committed(), QStringList{"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"});
        QVERIFY(feed({11, 12, 13, 14, 15}));
        heardThenTick(15, 5s);
        QCOMPARE(committed(), QStringList({"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", "w11 w12 w13 w14 w15"}));
        QVERIFY(feed({16, 17, 18, 19, 20}));
        heardThenTick(20, 5s);
        QVERIFY(feed({21, 22}));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->audioBuffer().byteCount(), 22 * 32000, 20000);
        m_clock.advance(2s);
        m_service->stop(); // the meeting ends: capture stops, the last window is drained
        m_driver->drainFinal();
        m_driver->waitUntilIdle();
        QString expected;
        for (int v = 1; v <= 22; ++v)
            expected += QStringLiteral("w%1 ").arg(v);
        QCOMPARE(m_store->text(1e300, true), expected.trimmed());
    }

    void theRealSpeechProcessGivesSegmentsInOrder() { realSpeechProcessMeeting(false); }

    // SIGKILL between two windows: the supervisor starts a new process that knows no session,
    // and the windows after it are still heard. Each meeting takes minutes: one per function.
    void theSpeechProcessKilledInAMeetingIsRestartedAndHeard() { realSpeechProcessMeeting(true); }

private:
    void realSpeechProcessMeeting(bool killedMidMeeting)
    {
#if !defined(STAGE_LIBEXEC) || !defined(MODEL_MAKER)
        QSKIP("the speech engine was not built (scripts/install-deps)");
#else
        // A private installation of the staged speech process and a generated tiny model.
        const QString libexec = m_dir.filePath("real/libexec/kestrelon");
        QDir().mkpath(libexec);
        QDir().mkpath(m_dir.filePath("real/share/kestrelon"));
        for (const QFileInfo& item :
             QDir(QStringLiteral(STAGE_LIBEXEC)).entryInfoList(QDir::Files | QDir::System)) {
            const QString target = libexec + '/' + item.fileName();
            if (item.fileName() == QLatin1String("kestrelon-ml"))
                QVERIFY(QFile::exists(target) || QFile::copy(item.absoluteFilePath(), target));
            else if (item.fileName().contains(QLatin1String(".so")))
                QVERIFY(QFile::exists(target) || QFile::link(item.absoluteFilePath(), target));
        }
        if (!QFile::exists(libexec + "/kestrelon-ml"))
            QSKIP("kestrelon-ml is not staged: build the kestrelon-ml target");
        QTemporaryDir shortDir(QStringLiteral("/tmp/kd-XXXXXX"));
        QVERIFY(shortDir.isValid());
        const QString data = shortDir.filePath("d");
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        qputenv("KESTRELON_ML_THREADS", "2");
        // Where the process listens (the desktop session's own runtime folder, which the sound
        // server's socket shares).
        const QString container = platform::paths::runtimeDirectory();
        const QString tinyModel = data + "/kestrelon/models/test/ggml-tiny.en.bin";
        QDir().mkpath(QFileInfo(tinyModel).path());
        if (QProcess::execute(QStringLiteral(MODEL_MAKER), {"whisper-tiny", tinyModel}) != 0 ||
            !QFile::exists(tinyModel))
            QSKIP("no generated speech model: kestrelon-model-maker failed");
        // The process reports only a catalogue model of the exact size as available, which a
        // generated one is not: the test answers the model check with the generated file.
        // A random-weight model decodes slowly on a loaded machine: time-outs are tested with the
        // fake; here the road is what counts.
        startRoad(
            libexec, container, [tinyModel] { return tinyModel; }, 600.0);

        QVERIFY(feed(QList<int>(10, 0), true));
        heardThenTick(10, 10s);
        QVERIFY(feed(QList<int>(5, 0), true));
        heardThenTick(15, 5s);
        if (killedMidMeeting) {
            const qint64 pid = m_supervisor->heldProcessID();
            QVERIFY(pid > 0);
            QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
            QTRY_COMPARE(m_supervisor->heldProcessID(), qint64(0));
        }
        QVERIFY(feed(QList<int>(5, 0), true));
        heardThenTick(20, 5s);
        m_service->stop();
        m_driver->drainFinal();
        m_driver->waitUntilIdle();

        const auto counts = m_counters.snapshotAndReset().value_or(QHash<QString, qint64>());
        qint64 windows = 0;
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it.key().startsWith("transcribe_stream_latency_"))
                windows += it.value();
        QCOMPARE(windows, 4); // three regular windows and the final one, all answered
        const std::vector<TranscriptSegment> segments = m_store->recent(true);
        QVERIFY2(!segments.empty(), "the real speech process gave no text for 20 s of tone");
        for (size_t i = 1; i < segments.size(); ++i)
            QVERIFY(segments[i - 1].recognizedAt <= segments[i].recognizedAt);
        qInfo() << segments.size() << "segments from the real speech process";
#endif
    }
};

QTEST_GUILESS_MAIN(TranscriptionDesktopTest)
#include "tst_transcription_desktop.moc"
