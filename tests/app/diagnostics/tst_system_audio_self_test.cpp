// The system-audio self-test against a scripted sound server: the switch, the stored outcome,
// the WAV file, the verdict texts, and a meeting's capture left alone.
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "SystemAudioCapture.h"
#include "SystemAudioSelfTest.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "media/AudioCapture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// A sound server whose every open stream receives what the test delivers.
class ScriptedServer final : public platform::AudioInputBackend
{
public:
    // Registers itself in owner->streams on construction and removes itself on destruction, so the
    // length of that list is the number of streams now open. The tests read this through
    // liveStreams() to see a capture begin and end.
    struct Live final : Stream
    {
        ScriptedServer* owner;
        SampleHandler handler;
        Live(ScriptedServer* o, SampleHandler h) : owner(o), handler(std::move(h))
        {
            std::lock_guard lock(owner->mutex);
            owner->streams.push_back(this);
        }
        ~Live() override
        {
            // The destructor body runs before the members go, so the handler is still whole until
            // the stream has left the list. The lock also makes closing wait for a play() in
            // progress, which therefore cannot call into a destroyed stream.
            std::lock_guard lock(owner->mutex);
            owner->streams.erase(std::find(owner->streams.begin(), owner->streams.end(), this));
        }
    };

    std::mutex mutex;
    std::vector<Live*> streams;
    int opens = 0;

    std::vector<platform::AudioInputDevice> inputDevices() override { return {}; }
    std::optional<platform::AudioInputDevice> defaultInputDevice() override { return std::nullopt; }
    std::optional<platform::AudioInputDevice> defaultOutputMonitor() override
    {
        // The monitor is the one device this server offers, as both input queries come back empty.
        // The tests count in the same 16000 samples a second: one second is 16000 samples or 32000
        // bytes.
        return platform::AudioInputDevice{"ci_sink.monitor", "Monitor of Null Output", "null", 16000};
    }
    std::unique_ptr<Stream> open(const platform::AudioInputDevice&, SampleHandler handler,
                                 const StreamOptions&, QString*) override
    {
        ++opens;
        // The error string stays untouched because opening always succeeds here. The stream joins
        // the list within this call, so it can receive samples as soon as it exists.
        return std::make_unique<Live>(this, std::move(handler));
    }
    int liveStreams()
    {
        std::lock_guard lock(mutex);
        return int(streams.size());
    }
    // Plays samples into every open stream, as the server's thread would.
    void play(const std::vector<std::int16_t>& samples)
    {
        // Held over the whole loop so that no stream joins or leaves while it is walked. The
        // handlers run on the caller's thread under this lock, which is not recursive, so a
        // handler must not open or close a stream itself.
        std::lock_guard lock(mutex);
        for (Live* s : streams)
            s->handler(samples.data(), qsizetype(samples.size()));
    }
};

// A square wave that flips sign every 8 samples: samples 0 to 7 are -amplitude, 8 to 15 are
// +amplitude. Each sample has the same magnitude, so over any length the RMS is the amplitude
// itself, which gives the tests a known figure to expect.
std::vector<std::int16_t> square(int count, std::int16_t amplitude)
{
    std::vector<std::int16_t> s(std::size_t(count), 0);
    for (int i = 0; i < count; ++i)
        s[std::size_t(i)] = (i / 8) % 2 ? amplitude : std::int16_t(-amplitude);
    return s;
}

// Builds 16-bit samples byte by byte in little-endian order whatever the host's own order is: {3,
// 4} becomes 03 00 04 00. Values must fit in 16 bits, since the cast would change larger ones.
QByteArray pcm(std::initializer_list<int> samples)
{
    QByteArray out;
    for (int v : samples) {
        char b[2];
        qToLittleEndian<qint16>(qint16(v), b);
        out.append(b, 2);
    }
    return out;
}

// Reads without a bounds check, so at + 4 must not pass the end of b. The header test compares the
// file size first, and a failed QCOMPARE leaves the test before these reads.
quint32 le32(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}
quint16 le16(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

} // namespace

class SystemAudioSelfTestTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // Time moves only through advance(), so five seconds of recording pass at once and the end of
    // a test can be hit to the millisecond. It is not set back between tests, which therefore work
    // with differences and not with absolute times.
    platform::ManualClock m_clock;
    ScriptedServer m_server;
    QList<SystemAudioTestAlert> m_alerts;
    std::mutex m_logMutex;
    // Grows over the whole run, as init() does not clear it. Tests that look for their own line
    // take the last match or search for a byte count of their own.
    QStringList m_log;
    QString m_desktop;

    // Hands the self-test pointers to members of this object and callbacks that capture it, so
    // cleanupTestCase() has to replace the environment before the object goes. Alerts are
    // collected in m_alerts and no dialog opens, which lets the tests run on without a click.
    void useDesktop(const QString& desktop)
    {
        m_desktop = desktop;
        SystemAudioSelfTest::Environment env;
        env.clock = &m_clock;
        env.backend = &m_server;
        env.presentAlert = [this](const SystemAudioTestAlert& alert) { m_alerts << alert; };
        // Reads m_desktop when it is called, not when the environment is set.
        env.desktopDirectory = [this] { return m_desktop; };
        SystemAudioSelfTest::setEnvironment(env);
    }

    QStringList logLines(const QString& containing)
    {
        std::lock_guard lock(m_logMutex);
        QStringList found;
        for (const QString& line : m_log)
            if (line.contains(containing))
                found << line;
        // Matches keep their order of arrival, so last() is the newest.
        return found;
    }

    // Waits until each test's stream is open (starting is queued on the capture's thread).
    void waitForStreams(int count) { QTRY_COMPARE(m_server.liveStreams(), count); }

private slots:
    void initTestCase()
    {
        // Set before any test touches the stored settings, so that what is kept under the XDG
        // configuration directory lands in the temporary folder and not in the user's own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
        platform::Logger::setTestSink([this](const platform::LogEntry& e) {
            std::lock_guard lock(m_logMutex);
            m_log << e.message;
        });
    }
    // Qt Test runs this before each test function and each data row, so a test can wait for
    // exactly one alert without counting earlier ones.
    void init()
    {
        m_alerts.clear();
        // Also undoes the unusable folder that the failed-write test sets. Nothing here creates
        // the Desktop folder, yet the WAV tests expect a file in it.
        useDesktop(m_home.filePath("Desktop"));
        // With the earlier file gone, a WAV found later was written by the running test.
        QFile::remove(m_home.filePath("Desktop/kestrelon-audio-test.wav"));
    }
    void cleanupTestCase()
    {
        SystemAudioSelfTest::setEnvironment({});
        platform::Logger::setTestSink(nullptr);
    }

    void rms_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<double>("expected");
        QTest::newRow("nothing") << QByteArray() << 0.0;
        // One byte holds no whole sample, so the result must be 0 and not a division by zero
        // samples.
        QTest::newRow("a single byte") << QByteArray(1, '\x7f') << 0.0;
        // (9 + 16) / 2 = 12.5 is the mean square, and its root is the RMS.
        QTest::newRow("3 and 4") << pcm({3, 4}) << std::sqrt(12.5);
        QTest::newRow("a trailing odd byte is ignored")
            << pcm({3, 4}) + QByteArray(1, '\x7f') << std::sqrt(12.5);
        QTest::newRow("full-scale square") << pcm({32767, -32767, 32767, -32767}) << 32767.0;
        // The magnitude 32768 is one more than a 16-bit sample can hold, so this row fails if the
        // sample is negated or squared in 16 bits.
        QTest::newRow("most negative sample") << pcm({-32768}) << 32768.0;
        QTest::newRow("digital silence") << QByteArray(160000, '\0') << 0.0;
    }
    void rms()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(double, expected);
        QCOMPARE(DiagnosticChecks::computeRMS(bytes), expected);
    }

    void wavHeaderDescribesTheSamples_data()
    {
        QTest::addColumn<int>("n");
        QTest::newRow("empty") << 0;
        // Three bytes must give a 47-byte file. A pad byte to reach an even length would make it
        // 48.
        QTest::newRow("odd, no pad byte") << 3;
        QTest::newRow("5 s") << 160000;
    }
    void wavHeaderDescribesTheSamples()
    {
        QFETCH(int, n);
        QByteArray samples(n, '\0');
        // Multiples of 7 cut to a byte run through all 256 values before they repeat, so a lost,
        // shifted or swapped byte shows in the final comparison.
        for (int i = 0; i < n; ++i)
            samples[i] = char(i * 7);
        const std::optional<QString> path = DiagnosticChecks::writeWAV(samples, 16000);
        QVERIFY(path);
        QCOMPARE(*path, m_home.filePath("Desktop/kestrelon-audio-test.wav"));
        QFile file(*path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray wav = file.readAll();
        QCOMPARE(wav.size(), 44 + n);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // The RIFF size leaves out the first 8 bytes of the file: 44 + n - 8 = n + 36.
        QCOMPARE(le32(wav, 4), quint32(n + 36));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(le32(wav, 16), 16u);
        QCOMPARE(le16(wav, 20), quint16(1));
        QCOMPARE(le16(wav, 22), quint16(1));
        QCOMPARE(le32(wav, 24), 16000u);
        // Follows from the other fields: 16000 samples a second of 2 bytes each on one channel.
        QCOMPARE(le32(wav, 28), 32000u);
        QCOMPARE(le16(wav, 32), quint16(2));
        QCOMPARE(le16(wav, 34), quint16(16));
        QCOMPARE(wav.mid(36, 4), QByteArray("data"));
        QCOMPARE(le32(wav, 40), quint32(n));
        QCOMPARE(wav.mid(44), samples);
    }

    void wavReplacesTheEarlierFile()
    {
        QVERIFY(DiagnosticChecks::writeWAV(QByteArray(1000, '\1'), 16000));
        const auto path = DiagnosticChecks::writeWAV(QByteArray(10, '\2'), 16000);
        QVERIFY(path);
        // 44 header bytes plus the 10 new ones. If the longer first file were only overwritten in
        // place, its tail would remain and the size would still be 1044.
        QCOMPARE(QFileInfo(*path).size(), 54);
    }

    // The rows pin both sides of each limit: below 50 is silent, from 50 up to but not including
    // 500 is very quiet, and 500 or more is real audio. The seconds in brackets come from the byte
    // count, 16000 / 32000 = 0.5, while "over 5s" is the capture time passed in.
    void verdict_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<double>("rms");
        QTest::addColumn<bool>("wav");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("firstLine");
        const QString silent = "System audio capture: SILENT (RMS %1 — bytes flowing but no audio content)";
        QTest::newRow("5 s of digital silence") << qint64(160000) << 0.0 << true << true << silent.arg(0)
                                                << "Captured 160000 bytes (5.0s) over 5s of capture.";
        QTest::newRow("half a second")
            << qint64(16000) << 1000.0 << true << false << "System audio capture: real audio (RMS 1000)"
            << "Captured 16000 bytes (0.5s) over 5s of capture.";
        QTest::newRow("a single byte") << qint64(1) << 0.0 << false << true << silent.arg(0)
                                       << "Captured 1 bytes (0.0s) over 5s of capture.";
        // The figure is cut, not rounded. Rounding would print 50 beside a SILENT verdict,
        // although 50 already counts as very quiet.
        QTest::newRow("49.9 is silent") << qint64(32000) << 49.9 << true << true << silent.arg(49)
                                        << "Captured 32000 bytes (1.0s) over 5s of capture.";
        QTest::newRow("50 is very quiet") << qint64(32000) << 50.0 << true << false
                                          << "System audio capture: very quiet (RMS 50 — borderline)"
                                          << "Captured 32000 bytes (1.0s) over 5s of capture.";
        QTest::newRow("499.9 is very quiet") << qint64(32000) << 499.9 << true << false
                                             << "System audio capture: very quiet (RMS 499 — borderline)"
                                             << "Captured 32000 bytes (1.0s) over 5s of capture.";
        QTest::newRow("500 is real audio")
            << qint64(32000) << 500.0 << true << false << "System audio capture: real audio (RMS 500)"
            << "Captured 32000 bytes (1.0s) over 5s of capture.";
        QTest::newRow("full-scale square")
            << qint64(160000) << 32767.0 << true << false << "System audio capture: real audio (RMS 32767)"
            << "Captured 160000 bytes (5.0s) over 5s of capture.";
    }
    void verdict()
    {
        QFETCH(qint64, bytes);
        QFETCH(double, rms);
        QFETCH(bool, wav);
        QFETCH(bool, warning);
        QFETCH(QString, message);
        QFETCH(QString, firstLine);
        // Only quoted in the text, so the file need not exist.
        const QString path = "/home/u/Desktop/kestrelon-audio-test.wav";
        const SystemAudioTestAlert alert = DiagnosticChecks::systemAudioTestAlert(
            bytes, rms, 5.0, wav ? std::optional<QString>(path) : std::nullopt);
        QCOMPARE(alert.warning, warning);
        QCOMPARE(alert.message, message);
        const QStringList lines = alert.informativeText.split('\n');
        QCOMPARE(lines.value(0), firstLine);
        QCOMPARE(lines.value(1), QString());
        QVERIFY(lines.value(2).startsWith(QStringLiteral("RMS = %1 (Int16 max is 32767).").arg(qint64(rms))));
        if (wav)
            QCOMPARE(lines.mid(3),
                     (QStringList{"", "Saved a WAV copy to Desktop:", path, "",
                                  "Double-click to listen and confirm by ear whether real audio "
                                  "was captured."}));
        else
            QCOMPARE(lines.size(), 3);
    }

    void nothingArrivedIsAWarning()
    {
        // A path is passed on purpose: with 0 bytes the text must not mention the WAV even when
        // there is one.
        const auto alert = DiagnosticChecks::systemAudioTestAlert(0, 0, 5.0, QString("/x.wav"));
        QVERIFY(alert.warning);
        QCOMPARE(alert.message, QStringLiteral("System audio capture returned 0 bytes"));
        QVERIFY(alert.informativeText.endsWith("\n\nPlay music or a video and re-run the test."));
        QVERIFY(!alert.informativeText.contains("WAV"));
    }

    // The whole run, from an "off" switch and from an "on" one.
    void aTestRecordsFiveSecondsAndRestoresTheSwitch_data()
    {
        QTest::addColumn<bool>("switchBefore");
        QTest::newRow("off before") << false;
        QTest::newRow("on before") << true;
    }
    void aTestRecordsFiveSecondsAndRestoresTheSwitch()
    {
        QFETCH(bool, switchBefore);
        // Set before the observer is added, so that this change is not counted in posted.
        MeetingPreference::setSystemAudioCaptureEnabled(switchBefore);
        int posted = 0;
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonSystemAudioCaptureChanged, [&](const platform::Notification&) { ++posted; });

        QVERIFY(DiagnosticChecks::runSystemAudioCaptureTest());
        QCOMPARE(SystemAudioSelfTest::pendingCount(), 1);
        QVERIFY(MeetingPreference::systemAudioCaptureEnabled());
        // play() reaches only streams that are already open, so a tone played before this wait
        // would be lost.
        waitForStreams(1);
        const auto tone = square(16000, 20000); // one second
        m_server.play(tone);
        m_server.play(tone);
        // Waits until both seconds, 2 x 16000 samples x 2 bytes, are recorded before the clock
        // moves. Otherwise the test could end with part of the tone still on its way.
        QTRY_COMPARE(SystemAudioSelfTest::pendingTest(0)->recordedBytes(), 64000);

        // One millisecond short of five seconds nothing may have ended yet, and the next
        // millisecond must end it.
        m_clock.advance(4999ms);
        QVERIFY(m_alerts.isEmpty());
        QCOMPARE(m_server.liveStreams(), 1);
        m_clock.advance(1ms);
        QTRY_COMPARE(m_alerts.size(), 1);

        QCOMPARE(m_server.liveStreams(), 0); // its capture stopped
        QCOMPARE(MeetingPreference::systemAudioCaptureEnabled(), switchBefore);
        // From off, the test switches on and back off, which makes two notifications. From on,
        // nothing changes, so none may be posted.
        QCOMPARE(posted, switchBefore ? 0 : 2);
        const platform::UserDefaults& defaults = platform::UserDefaults::standard();
        QCOMPARE(defaults.integerForKey("kestrelonSystemAudioLastTestBytes"), 64000);
        // The clock has stood still since the test ended, so now() is still the moment of the
        // outcome, stored in seconds with a fraction.
        QCOMPARE(defaults.doubleForKey("kestrelonSystemAudioLastTestAt"),
                 double(m_clock.now().toMSecsSinceEpoch()) / 1000.0);

        QFile wav(m_home.filePath("Desktop/kestrelon-audio-test.wav"));
        QVERIFY(wav.open(QIODevice::ReadOnly));
        const QByteArray bytes = wav.readAll();
        QCOMPARE(bytes.size(), 44 + 64000);
        const double rms = DiagnosticChecks::computeRMS(bytes.mid(44));
        // The tone's own RMS is 20000. The margin of 1% allows for small changes on the way
        // through the capture, and the texts below are checked against the RMS of the file itself.
        QVERIFY2(std::abs(rms - 20000) < 200, qPrintable(QString::number(rms)));
        QCOMPARE(m_alerts[0].message,
                 QStringLiteral("System audio capture: real audio (RMS %1)").arg(qint64(std::trunc(rms))));
        QVERIFY(m_alerts[0].informativeText.startsWith("Captured 64000 bytes (2.0s) over 5s of capture."));
        QVERIFY(m_alerts[0].informativeText.contains(wav.fileName()));
        QCOMPARE(logLines("audio.system-capture self-test:").last(),
                 QStringLiteral("audio.system-capture self-test: 64000B after 5.000000s rms=%1 wav=%2")
                     .arg(QString::number(rms, 'f', 6), wav.fileName()));
        // The finished test may leave the list a little after its alert. The next data row expects
        // exactly one pending test, so this one has to be gone first.
        QTRY_COMPARE(SystemAudioSelfTest::pendingCount(), 0);
    }

    void silenceIsRecordedAsSilent()
    {
        MeetingPreference::setSystemAudioCaptureEnabled(false);
        // The returned pointer is used only while the test runs. Once the clock reaches the end,
        // these tests look at the alert and the stored values instead.
        SystemAudioSelfTest* test = SystemAudioSelfTest::start();
        waitForStreams(1);
        // Five blocks of 16000 zero samples make 160000 bytes. Bytes do arrive, so the verdict
        // must be SILENT and not "returned 0 bytes".
        for (int i = 0; i < 5; ++i)
            m_server.play(std::vector<std::int16_t>(16000, 0));
        QTRY_COMPARE(test->recordedBytes(), 160000);
        m_clock.advance(5s);
        QTRY_COMPARE(m_alerts.size(), 1);
        QVERIFY(m_alerts[0].warning);
        QCOMPARE(m_alerts[0].message,
                 QStringLiteral("System audio capture: SILENT (RMS 0 — bytes flowing but no audio content)"));
        QVERIFY(m_alerts[0].informativeText.startsWith("Captured 160000 bytes (5.0s) over 5s of capture."));
    }

    void nothingPlayedStoresZero()
    {
        SystemAudioSelfTest::start();
        waitForStreams(1);
        m_clock.advance(5s);
        QTRY_COMPARE(m_alerts.size(), 1);
        QCOMPARE(m_alerts[0].message, QStringLiteral("System audio capture returned 0 bytes"));
        // Earlier tests stored other counts under this key, so the 0 shows that an empty run
        // overwrites the old outcome.
        QCOMPARE(platform::UserDefaults::standard().integerForKey("kestrelonSystemAudioLastTestBytes"), 0);
    }

    void aFailedWriteLeavesOutTheFileButKeepsTheOutcome()
    {
        // A file where the Desktop folder should be: nothing can be written below it.
        const QString blocker = m_home.filePath("not-a-folder");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        useDesktop(blocker);
        SystemAudioSelfTest* test = SystemAudioSelfTest::start();
        waitForStreams(1);
        // 0.2 seconds, 3200 samples or 6400 bytes, at an RMS well above 500, so the verdict is
        // still real audio when the write fails.
        m_server.play(square(3200, 1000));
        QTRY_COMPARE(test->recordedBytes(), 6400);
        m_clock.advance(5s);
        QTRY_COMPARE(m_alerts.size(), 1);
        QVERIFY(m_alerts[0].message.startsWith(QStringLiteral("System audio capture: real audio (RMS ")));
        QVERIFY(!m_alerts[0].informativeText.contains("WAV"));
        QCOMPARE(platform::UserDefaults::standard().integerForKey("kestrelonSystemAudioLastTestBytes"), 6400);
        QVERIFY(logLines("audio.system-capture self-test: 6400B").last().endsWith("wav=<failed>"));
        QVERIFY(!logLines("WAV write failed: ").isEmpty());
    }

    // A meeting's recording (in the shared capture's buffer, waiting for the post-meeting pass)
    // is neither emptied nor stopped nor started by a test.
    void theMeetingsRecordingIsLeftAlone()
    {
        PCMRingBuffer& meeting = SystemAudioCapture::shared().audioBuffer();
        const auto earlier = square(8000, 1234);
        meeting.append(earlier.data(), qsizetype(earlier.size()));
        const QByteArray before = meeting.snapshot();
        // Equal contents would not reveal a buffer that was emptied and filled again with the same
        // samples, but the reset count would.
        const quint64 resets = meeting.resetCount();

        SystemAudioSelfTest* test = SystemAudioSelfTest::start();
        waitForStreams(1);
        m_server.play(square(1600, 5000));
        QTRY_COMPARE(test->recordedBytes(), 3200);
        m_clock.advance(5s);
        QTRY_COMPARE(m_alerts.size(), 1);
        QCOMPARE(meeting.snapshot(), before);
        QCOMPARE(meeting.resetCount(), resets);
        QVERIFY(!SystemAudioCapture::shared().isRunning());
    }

    // Each test measures its own five seconds; the first to finish does not cut the second short,
    // and the switch ends where it was before the first.
    void overlappingTestsEachMeasureTheirOwnRecording()
    {
        MeetingPreference::setSystemAudioCaptureEnabled(false);
        SystemAudioSelfTest* first = SystemAudioSelfTest::start();
        waitForStreams(1);
        m_server.play(square(16000, 3000)); // only the first hears this
        QTRY_COMPARE(first->recordedBytes(), 32000);
        m_clock.advance(2s);
        SystemAudioSelfTest* second = SystemAudioSelfTest::start();
        waitForStreams(2);
        m_server.play(square(16000, 3000)); // both hear this
        QTRY_COMPARE(first->recordedBytes(), 64000);
        QTRY_COMPARE(second->recordedBytes(), 32000);
        // 2 s + 3 s ends the first test, while the second has had only 3 of its 5 seconds and
        // keeps its stream.
        m_clock.advance(3s);
        QTRY_COMPARE(m_alerts.size(), 1);
        QVERIFY(m_alerts[0].informativeText.startsWith("Captured 64000 bytes"));
        QCOMPARE(m_server.liveStreams(), 1);
        // The first put back what it found; the second found the switch on and leaves it be.
        QCOMPARE(MeetingPreference::systemAudioCaptureEnabled(), false);
        m_server.play(square(16000, 3000)); // the second still records
        QTRY_COMPARE(second->recordedBytes(), 64000);
        // Brings the second test to its own five seconds, 7 s after the first began.
        m_clock.advance(2s);
        QTRY_COMPARE(m_alerts.size(), 2);
        QVERIFY(m_alerts[1].informativeText.startsWith("Captured 64000 bytes"));
        QCOMPARE(m_server.liveStreams(), 0);
        QCOMPARE(MeetingPreference::systemAudioCaptureEnabled(), false);
        QTRY_COMPARE(SystemAudioSelfTest::pendingCount(), 0);
    }
};

// Supplies the application object whose events the QTRY waits process while they poll. Work that
// is queued to this thread would not run without it.
QTEST_MAIN(SystemAudioSelfTestTest)
#include "tst_system_audio_self_test.moc"
