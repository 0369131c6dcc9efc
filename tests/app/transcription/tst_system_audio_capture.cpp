// System audio against a scripted sound server: one stream per run, failures that keep or clear
// the running flag, the once-per-process first-buffer line and the liveness lines.
#include "FakeAudioBackend.h"
#include "SystemAudioCapture.h"
#include "core/Clock.h"
#include "core/Logger.h"

#include <QRegularExpression>
#include <QTest>
#include <QtEndian>

class SystemAudioCaptureTest : public QObject
{
    Q_OBJECT

    FakeBackend m_backend;
    // Time moves only when a test advances it, so the liveness intervals are exact.
    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<SystemAudioCapture> m_capture;
    // Guards m_log, which the log sink fills and the tests read.
    std::mutex m_logMutex;
    QStringList m_log;
    platform::Logger::Sink m_previous;

    // Returns a copy made under the lock, so callers can filter it without holding the lock.
    QStringList log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

private slots:
    void init()
    {
        // A 16,000 Hz monitor matches the rate of the recording, so each delivered sample becomes
        // exactly two bytes. Tests that need conversion change the rate before they start.
        m_backend.monitor =
            platform::AudioInputDevice{"ci_sink.monitor", "Monitor of Null Output", "null", 16000};
        m_backend.openError.clear();
        m_backend.opened.clear();
        m_backend.openedRates.clear();
        m_backend.closes = 0;
        m_clock = std::make_unique<platform::ManualClock>();
        {
            std::lock_guard lock(m_logMutex);
            m_log.clear();
        }
        // Installed before the capture is made, so its lines are caught from the start. Other
        // categories are dropped, which keeps the exact counts below valid.
        m_previous = platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            if (e.category == "SystemAudioCapture") {
                std::lock_guard lock(m_logMutex);
                m_log << e.message;
            }
        });
        // The capture is given plain pointers to the backend and the clock, so both must outlive
        // it.
        m_capture =
            std::make_unique<SystemAudioCapture>(SystemAudioCapture::Options{&m_backend, m_clock.get()});
    }
    void cleanup()
    {
        // The capture goes first, while the sink and the clock it may use still exist; then the
        // earlier sink is put back.
        m_capture.reset();
        platform::Logger::setTestSink(m_previous);
    }

    void recordsTheOutputMonitorOncePerRun()
    {
        m_capture->stop(); // not running: nothing
        QVERIFY(!m_capture->isRunning());
        m_capture->start();
        // A second start in the same run must not open another stream, as the single entry in
        // opened shows.
        m_capture->start();
        QVERIFY(m_capture->isCapturing());
        QCOMPARE(m_backend.opened, QStringList{"ci_sink.monitor"});
        QVERIFY(m_backend.deliver(500, 800));
        QVERIFY(m_capture->isRunning());
        QCOMPARE(m_capture->audioBuffer().byteCount(), 1600);
        m_capture->stop();
        QVERIFY(!m_capture->isRunning());
        QCOMPARE(m_backend.closes, 1);
        // The stream is closed, so the backend has nobody to deliver to and says so.
        QVERIFY(!m_backend.deliver(500, 800));
        QCOMPARE(m_capture->audioBuffer().byteCount(), 1600); // kept across the stop

        m_capture->start(); // a later run: the first-buffer line stays once per process
        QVERIFY(m_capture->isCapturing());
        QVERIFY(m_backend.deliver(500, 800));
        QVERIFY(m_capture->isRunning());
        // 1600 bytes from the first run plus 800 new samples: a new start does not clear the
        // buffer.
        QCOMPARE(m_capture->audioBuffer().byteCount(), 3200);
        // The line comes once per process and init() empties the log, so this test must be the
        // first to deliver audio. Had an earlier one done so, the count would be 0.
        QCOMPARE(log().filter(QRegularExpression("received first audio buffer")).size(), 1);
    }

    void livenessLineEveryTenSeconds()
    {
        m_capture->start();
        QVERIFY(m_capture->isCapturing());
        // Deliveries fall at 0, 0.5 and so on up to 20 s. The 41st is the one at 20 s that brings
        // the third line.
        for (int i = 0; i < 41; ++i) {
            QVERIFY(m_backend.deliver(1, 800));
            QVERIFY(m_capture->isRunning());
            m_clock->advance(std::chrono::milliseconds(500));
        }
        // At 0 s (the first buffer), 10 s and 20 s.
        const QStringList alive = log().filter(QRegularExpression("^SystemAudioCapture alive"));
        QCOMPARE(alive.size(), 3);
        // The size is taken before the arriving buffer is added, hence 0B although one buffer is
        // counted.
        QCOMPARE(alive[0], QStringLiteral("SystemAudioCapture alive — 1 buffers in last 0s, buffer size=0B"));
        // Deliveries 2 to 21 are the 20 counted. The size covers buffers 1 to 20, at 1600 bytes
        // each, because the 21st is not stored yet.
        QCOMPARE(alive[1],
                 QStringLiteral("SystemAudioCapture alive — 20 buffers in last 10s, buffer size=32000B"));
    }

    void noMonitorKeepsRunningUntilStop()
    {
        m_backend.monitor.reset();
        m_capture->start();
        m_capture->start();
        QVERIFY(m_capture->isRunning());
        QVERIFY(!m_capture->isCapturing());
        // Two starts but one line: the second does nothing while the run is on.
        QCOMPARE(log().count("no output monitor available for system audio"), 1);
        // Ends the run that had no stream, so that the next start looks for a monitor again.
        m_capture->stop();
        m_backend.monitor = platform::AudioInputDevice{"ci_sink.monitor", "Monitor", "null"};
        m_capture->start();
        QVERIFY(m_capture->isCapturing());
    }

    void convertsTheOutputRateWithOneConverterPerRun()
    {
        m_backend.monitor->sampleRate = 48000;
        m_capture->start();
        QVERIFY(m_capture->isCapturing());
        QCOMPARE(m_backend.openedRates, QList<int>{48000});
        QCOMPARE(m_capture->converterInputRate(), 48000);
        for (int i = 0; i < 100; ++i) // one second in 10 ms buffers
            QVERIFY(m_backend.deliver(3000, 480));
        QVERIFY(m_capture->isRunning());
        // 100 buffers of 480 samples are 48,000 at 48 kHz, which become 16,000 samples or 32,000
        // bytes. The converter has to carry its state across buffers without losing a sample.
        QCOMPARE(m_capture->audioBuffer().byteCount(), 32000);
        const QByteArray heard = m_capture->audioBuffer().snapshot();
        // Byte 31998 begins the last of the 16,000 samples; a constant input must still be at its
        // level there.
        QCOMPARE(qFromLittleEndian<std::int16_t>(heard.constData() + 31998), std::int16_t(3000));

        // The output's monitor goes away: logged, the run ends, the next start opens a new stream
        // and keeps the converter it made.
        QVERIFY(m_backend.fail("Entity killed"));
        QVERIFY(!m_capture->isRunning());
        QVERIFY(!m_capture->isCapturing());
        QCOMPARE(log().count("System audio stream stopped with error: Entity killed"), 1);
        QCOMPARE(m_capture->converterInputRate(), 48000);
        QCOMPARE(m_capture->audioBuffer().byteCount(), 32000);
        m_capture->start();
        QVERIFY(m_capture->isCapturing());
        QCOMPARE(m_backend.opened.size(), 2);

        // A stop drops it; an output at another rate gets a converter of its own.
        m_capture->stop();
        // 0 stands for no converter.
        QCOMPARE(m_capture->converterInputRate(), 0);
        m_backend.monitor->sampleRate = 44100;
        m_capture->start();
        QCOMPARE(m_capture->converterInputRate(), 44100);
        // Set while the 44,100 Hz run is still on; it counts only from the next start.
        m_backend.monitor->sampleRate = 0; // the server did not say
        m_capture->stop();
        m_capture->start();
        QVERIFY(m_capture->isCapturing());
        QCOMPARE(m_backend.openedRates.last(), SystemAudioCapture::fallbackInputRate);
    }

    void openFailureClearsRunning()
    {
        m_backend.openError = "No such entity";
        m_capture->start();
        // Unlike a missing monitor, a failed open ends the run, so the next start can try again
        // without a stop.
        QVERIFY(!m_capture->isRunning());
        QVERIFY(log().contains("System audio stream start failed: No such entity"));
        m_backend.openError.clear();
        m_capture->start(); // a later start tries again
        QVERIFY(m_capture->isCapturing());
    }
};

QTEST_GUILESS_MAIN(SystemAudioCaptureTest)
#include "tst_system_audio_capture.moc"
