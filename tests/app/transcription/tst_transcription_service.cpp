// Microphone capture against a scripted sound server: device choice, start/stop order, the
// first-buffer and level checks, and what stays in the buffer.
#include "FakeAudioBackend.h"
#include "TranscriptionService.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <mutex>

namespace {

// The tests match on all three strings: the first is what the backend records as opened and what a
// saved choice is compared with, while the other two appear in the "Audio device selected" line.
const platform::AudioInputDevice builtIn{"alsa_input.builtin", "Built-in Microphone", "HDA Intel"};
const platform::AudioInputDevice headset{"bluez_source.headset", "Headset", "WH-1000"};

} // namespace

// Each test drives the real service through a fake backend and a manual clock, then checks the
// state, the backend's records and the log lines. The log wording is therefore part of what is
// tested: rephrasing a message in the service breaks these tests.
class TranscriptionServiceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The service gets raw pointers to the defaults, the backend and the clock. It is declared
    // after them, so it is destroyed before them.
    std::unique_ptr<platform::UserDefaults> m_defaults;
    FakeBackend m_backend;
    std::unique_ptr<platform::ManualClock> m_clock;
    std::unique_ptr<TranscriptionService> m_service;
    QStringList m_log;
    // Guards m_log, which the log sink appends to and the tests read, so a line logged from
    // another thread cannot race with a check.
    std::mutex m_logMutex;
    platform::Logger::Sink m_previous;

    // Returns a copy made under the lock, so callers can count or filter the lines without holding
    // the mutex.
    QStringList log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

private slots:
    void init()
    {
        // The data tag is part of the file name, so each row gets its own settings: row "empty"
        // uses "emptychoosesTheSavedDeviceOrFallsBack". With one shared file, a device saved by
        // one row would still be there for the next.
        m_defaults = std::make_unique<platform::UserDefaults>(
            m_dir.filePath(QTest::currentDataTag() + QString(QTest::currentTestFunction())));
        m_backend.devices = {builtIn, headset};
        m_backend.defaultDevice = builtIn;
        m_backend.openError.clear();
        m_backend.opened.clear();
        m_backend.closes = 0;
        m_clock = std::make_unique<platform::ManualClock>();
        {
            std::lock_guard lock(m_logMutex);
            m_log.clear();
        }
        // Installed before the service is built, so lines from its constructor would be caught
        // too. Other categories are dropped, which lets a test demand an empty log. The former
        // sink is kept so that cleanup() can put it back.
        m_previous = platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            if (e.category == "transcription") {
                std::lock_guard lock(m_logMutex);
                m_log << e.message;
            }
        });
        m_service = std::make_unique<TranscriptionService>(
            TranscriptionService::Options{&m_backend, m_defaults.get(), m_clock.get()});
    }
    void cleanup()
    {
        // The service goes first: anything it logs while shutting down still reaches a sink whose
        // fixture is alive. Only then is the sink that captures this fixture replaced.
        m_service.reset();
        platform::Logger::setTestSink(m_previous);
    }

    void choosesTheSavedDeviceOrFallsBack_data()
    {
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("fallbackLine");
        // An invalid QVariant means the key is never written, unlike the next row, which stores an
        // empty string. Both count as "no choice made", so the default is used without a fallback
        // line.
        QTest::newRow("absent") << QVariant() << builtIn.uniqueID << false;
        QTest::newRow("empty") << QVariant(QString()) << builtIn.uniqueID << false;
        QTest::newRow("saved headset") << QVariant(headset.uniqueID) << headset.uniqueID << false;
        QTest::newRow("saved, unplugged") << QVariant("usb.gone") << builtIn.uniqueID << true;
        // Choices are kept by name: a description that matches is not the device.
        QTest::newRow("description is no name") << QVariant("Headset") << builtIn.uniqueID << true;
    }
    void choosesTheSavedDeviceOrFallsBack()
    {
        QFETCH(QVariant, saved);
        QFETCH(QString, expected);
        QFETCH(bool, fallbackLine);
        if (saved.isValid())
            m_defaults->setValue(TranscriptionService::inputDeviceKey, saved);
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        // Comparing the whole list also proves that no other device was tried first: "usb.gone"
        // must never reach the backend.
        QCOMPARE(m_backend.opened, QStringList{expected});
        const QString fallback =
            QStringLiteral("Saved input device UID '%1' not found — falling back to system default")
                .arg(saved.toString());
        // For the absent and empty rows the text is built with an empty UID, so a count of 0 also
        // rules out a fallback line that complains about ''.
        QCOMPARE(log().count(fallback), fallbackLine ? 1 : 0);
        QVERIFY(log().contains(
            QStringLiteral("Audio device selected: '%1' (modelID=%2)")
                .arg(expected == headset.uniqueID ? headset.localizedName : builtIn.localizedName,
                     expected == headset.uniqueID ? headset.modelID : builtIn.modelID)));
    }

    void startsOnceAndStopsOnce()
    {
        m_service->stop(); // stopped: nothing, not even a line
        QCOMPARE(m_service->state(), TranscriptionService::State::stopped);
        QVERIFY(log().isEmpty());

        m_service->start();
        // A second start while running must leave the open stream alone: it adds one log line, and
        // the backend still sees a single open.
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        QCOMPARE(m_backend.opened.size(), 1);
        QCOMPARE(log().count("start() ignored — state is running"), 1);

        m_service->stop();
        m_service->stop();
        QCOMPARE(m_service->state(), TranscriptionService::State::stopped);
        // One close and one log line for two calls: the second stop() finds the service stopped
        // and returns without touching the backend.
        QCOMPARE(m_backend.closes, 1);
        QCOMPARE(log().count("Transcription stopped"), 1);
    }

    void startFailuresLeaveItStopped()
    {
        // Both must be cleared. With the list empty but a default still set, start() gets as far
        // as opening the stream, as the next step shows.
        m_backend.devices.clear();
        m_backend.defaultDevice.reset();
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::stopped);
        QCOMPARE(log().count("start() aborted — no audio input device available"), 1);

        m_backend.defaultDevice = builtIn;
        m_backend.openError = "Connection refused";
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::stopped);
        QVERIFY(log().contains("Audio capture stream failed to open: Connection refused"));

        // The next start tries again from the beginning.
        m_backend.openError.clear();
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
    }

    void recordsAndKeepsTheAudioAfterStop()
    {
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        // 800 samples of two bytes are 1600 bytes, or 50 ms at 16 kHz, so two deliveries make the
        // 3200 bytes checked below.
        QVERIFY(m_backend.deliver(1234, 800));
        QVERIFY(m_backend.deliver(-5, 800));
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        const QByteArray held = m_service->audioBuffer().snapshot();
        QCOMPARE(held.size(), 3200);
        QCOMPARE(qFromLittleEndian<std::int16_t>(held.constData()), std::int16_t(1234));
        // Offset 3198 is the last two-byte sample of 3200 bytes. Together with the first sample,
        // this fixes both the order of the buffers and the little-endian layout.
        QCOMPARE(qFromLittleEndian<std::int16_t>(held.constData() + 3198), std::int16_t(-5));
        QCOMPARE(
            log().count("First audio buffer received — capture pipeline OK; format=16000.000000Hz, ch=1, "
                        "commonFormat=int16"),
            1);
        m_service->stop();
        QCOMPARE(m_service->state(), TranscriptionService::State::stopped);
        QVERIFY(!m_backend.deliver(1, 800)); // the stream is closed
        QCOMPARE(m_service->audioBuffer().byteCount(), 3200);
    }

    void aDeviceThatGoesAwayStopsTheCaptureUntilTheNextStart()
    {
        m_service->start();
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        QVERIFY(m_backend.deliver(7, 800));
        QVERIFY(m_backend.fail("Entity killed"));
        QCOMPARE(m_service->state(), TranscriptionService::State::stopped);
        QCOMPARE(log().count("Audio capture stream failed: Entity killed — capture stopped"), 1);
        // The service closes the failed stream itself; no stop() call is needed before the next
        // start().
        QCOMPARE(m_backend.closes, 1);
        QCOMPARE(m_service->audioBuffer().byteCount(), 1600); // what was heard stays

        m_service->start(); // the next phase change or device change opens a device again
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        QCOMPARE(m_backend.opened.size(), 2);
        QVERIFY(m_backend.deliver(7, 800));
        QCOMPARE(m_service->state(), TranscriptionService::State::running);
        // 1600 bytes from before the failure plus 1600 after it: a restart appends to the buffer
        // and does not clear it.
        QCOMPARE(m_service->audioBuffer().byteCount(), 3200);
    }

    void levelCheck_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("silent")
            << 0
            << "⚠ Audio level near-zero on 'Built-in Microphone' — capture device may be muted or "
               "inaccessible (e.g., a muted source in the sound settings). Settings → General → Mic "
               "input lets you pick a different device.";
        // A constant 3277 has an RMS of 3277 / 32767, about 0.10001, which prints as 0.1000.
        QTest::newRow("speech") << 3277 << "Sanity check OK — avg RMS over first 10s: 0.1000";
    }
    void levelCheck()
    {
        QFETCH(int, value);
        QFETCH(QString, line);
        // The second round shows that the check works again after a restart. The clock and the log
        // carry over, so the expected counts grow with the round.
        for (int round = 0; round < 2; ++round) {
            m_service->start();
            QCOMPARE(m_service->state(), TranscriptionService::State::running);
            // Ten seconds of buffers, then the one past the window that decides.
            for (int i = 0; i < 200; ++i) {
                QVERIFY(m_backend.deliver(std::int16_t(value), 800));
                QCOMPARE(m_service->state(), TranscriptionService::State::running);
                m_clock->advance(std::chrono::milliseconds(50));
            }
            // 200 steps of 50 ms put the clock exactly 10 s after the first buffer. Neither
            // reaching that point nor the two buffers delivered at it may produce the line; it
            // takes a buffer that arrives later.
            QCOMPARE(log().count(line), round);
            QVERIFY(m_backend.deliver(std::int16_t(value), 800));
            QVERIFY(m_backend.deliver(std::int16_t(value), 800));
            QCOMPARE(m_service->state(), TranscriptionService::State::running);
            QCOMPARE(log().count(line), round);
            m_clock->advance(std::chrono::seconds(30));
            QVERIFY(m_backend.deliver(std::int16_t(value), 800));
            QCOMPARE(m_service->state(), TranscriptionService::State::running);
            QCOMPARE(log().count(line), round + 1); // once per capture, and capture goes on
            // A restart re-arms the once-only lines and the level window.
            m_service->stop();
        }
        QCOMPARE(log().filter(QRegularExpression("^First audio buffer received")).size(), 2);
        // Each round delivers 200 + 2 + 1 = 203 buffers of 1600 bytes, and both rounds stay in the
        // buffer: 649,600 bytes.
        QCOMPARE(m_service->audioBuffer().byteCount(), 2 * 203 * 1600);
    }

    void rms()
    {
        const std::int16_t half[4] = {16384, -16384, 16384, -16384};
        // Squaring removes the signs, so the RMS is 16384. Full scale is 32767, not 32768, which
        // gives about 0.50002.
        QCOMPARE(TranscriptionService::computeRMS(half, 4), float(16384.0 / 32767.0));
        // No samples and a null pointer both give 0, so neither a division by zero nor a read
        // through null can happen.
        QCOMPARE(TranscriptionService::computeRMS(half, 0), 0.0f);
        QCOMPARE(TranscriptionService::computeRMS(nullptr, 4), 0.0f);
    }
};

QTEST_GUILESS_MAIN(TranscriptionServiceTest)
#include "tst_transcription_service.moc"
