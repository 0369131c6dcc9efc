// The captures against the desktop's sound server: the pipe microphone "ci_mic" is fed through
// KESTRELON_MIC_FIFO and what it hears must land in the buffer, in order; what is played into
// the default output "ci_sink" must land in the system-audio buffer.
#include "SystemAudioCapture.h"
#include "TranscriptionService.h"
#include "core/UserDefaults.h"
#include "media/AudioCapture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// Writes seconds of constant samples into the pipe microphone.
bool feed(std::initializer_list<int> values)
{
    // Opening a FIFO for writing blocks until something holds its read end, so the pipe source
    // must already be loaded. With the variable unset the path is empty, open() fails and the
    // caller gets false.
    const QByteArray fifo = qgetenv("KESTRELON_MIC_FIFO");
    const int fd = ::open(fifo.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    for (int v : values) {
        // One second is 16000 little-endian 16-bit samples, hence 32000 bytes; each value must fit
        // in 16 bits.
        QByteArray second(32000, '\0');
        for (int i = 0; i < 16000; ++i)
            qToLittleEndian<std::int16_t>(std::int16_t(v), second.data() + 2 * i);
        // A short write counts as a failure, and once ok is false the && skips the remaining
        // writes. The pipe blocks when full, so three seconds (96000 bytes) go in only as fast as
        // the source drains them.
        ok = ok && ::write(fd, second.constData(), size_t(second.size())) == second.size();
    }
    ::close(fd);
    return ok;
}

} // namespace

// Runs the real capture classes against a live PulseAudio server, from device listing through
// recorded samples to failure reports. The recording tests play or feed a known constant and poll
// the buffer until it shows up; the failure tests open a stream, take away its source or server
// and count the handler's calls. Each wait has a time limit, so a lost sample or report ends in a
// failed check and not in a hang.
class MicrophoneCaptureDesktopTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // A skip in initTestCase() makes Qt Test skip the whole class, so no test below runs without
    // the pipe microphone.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("KESTRELON_MIC_FIFO"))
            QSKIP("needs the desktop session's pipe microphone (tests/env/session)");
    }

    void listsMicrophonesButNoMonitors()
    {
        platform::PulseAudioInputBackend backend;
        QStringList names;
        for (const auto& device : backend.inputDevices())
            names << device.uniqueID;
        QVERIFY2(names.contains("ci_mic"), qPrintable(names.join(',')));
        QVERIFY2(!names.contains("ci_sink.monitor"), qPrintable(names.join(',')));
        QVERIFY2(!names.contains("ci_system"), qPrintable(names.join(','))); // a filter over a monitor
        QCOMPARE(backend.defaultInputDevice()->uniqueID, QStringLiteral("ci_mic"));
    }

    void recordsWhatTheMicrophoneHears()
    {
        // A settings file in the temporary directory keeps the device choice out of the user's own
        // settings. The key is set before start(), so that the service records from ci_mic.
        platform::UserDefaults defaults(m_dir.filePath("defaults.conf"));
        defaults.setValue(TranscriptionService::inputDeviceKey, "ci_mic");
        TranscriptionService service(TranscriptionService::Options{nullptr, &defaults, nullptr});
        service.start();
        QCOMPARE(service.state(), TranscriptionService::State::running);
        QVERIFY(feed({1000, 2000, 3000}));
        QElapsedTimer waited;
        waited.start();
        // Reduces the recording to its sequence of levels: zeros are skipped and a run of equal
        // samples counts once, so 0 0 1000 1000 2000 becomes {1000, 2000}. Samples swapped between
        // seconds or altered by even one step add an entry and break the comparison.
        auto heard = [&] {
            const QByteArray bytes = service.audioBuffer().snapshot();
            QList<int> order;
            for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
                const int v = qFromLittleEndian<std::int16_t>(bytes.constData() + i);
                if (v != 0 && (order.isEmpty() || order.last() != v))
                    order << v;
            }
            return order;
        };
        // The third level appears with the first sample of the last second, so the byte count is
        // awaited as well; otherwise the service could be stopped with most of that second still
        // on its way.
        while ((heard().size() < 3 || service.audioBuffer().byteCount() < 3 * 32000) &&
               waited.elapsed() < 10000)
            QTest::qWait(100);
        QCOMPARE(heard(), QList<int>({1000, 2000, 3000}));
        service.stop();
        QCOMPARE(service.state(), TranscriptionService::State::stopped);
        // Taken after stop() as the baseline; the 300 ms wait below gives a late block time to
        // show up as growth.
        const qint64 kept = service.audioBuffer().byteCount();
        QVERIFY(kept >= 3 * 32000);
        QTest::qWait(300);
        QCOMPARE(service.audioBuffer().byteCount(), kept); // nothing arrives after the stop
    }

    void systemAudioHearsWhatIsPlayed()
    {
        SystemAudioCapture capture{SystemAudioCapture::Options{}};
        capture.start();
        QVERIFY(capture.isCapturing());
        // Two seconds of mono audio at 16 kHz: 32000 samples of two bytes.
        QByteArray pcm(2 * 32000, '\0');
        for (int i = 0; i < 32000; ++i)
            qToLittleEndian<std::int16_t>(8000, pcm.data() + 2 * i);
        QProcess pacat;
        pacat.start("pacat",
                    {"--playback", "--device=ci_sink", "--format=s16le", "--rate=16000", "--channels=1"});
        QVERIFY(pacat.waitForStarted());
        pacat.write(pcm);
        // End of input lets pacat play out what it holds and exit; with the channel open it would
        // wait for more data and waitForFinished() would time out.
        pacat.closeWriteChannel();
        QVERIFY(pacat.waitForFinished(15000));
        // Resampling on the way may move a constant by a little; count the samples near it.
        auto near = [&] {
            const QByteArray bytes = capture.audioBuffer().snapshot();
            qsizetype n = 0;
            // Each comparison adds 0 or 1. The tolerance is 2% of the level, so samples from 7841
            // to 8159 count.
            for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
                n += std::abs(qFromLittleEndian<std::int16_t>(bytes.constData() + i) - 8000) < 160;
            return n;
        };
        QElapsedTimer waited;
        waited.start();
        // Half of the 32000 played samples is enough, which leaves room for audio lost or blended
        // with silence at either end.
        while (near() < 16000 && waited.elapsed() < 10000)
            QTest::qWait(100);
        QVERIFY2(near() >= 16000, qPrintable(QString::number(near())));
        // Read at the output's own rate and converted here, not by the server.
        QVERIFY(capture.converterInputRate() >= 16000);
        qInfo() << "output monitor rate" << capture.converterInputRate();
        capture.stop();
        QVERIFY(!capture.isRunning());
    }

    // A source that goes away while recorded (a device unplugged, an output removed) is reported
    // once through the stream's failure handler; samples stop.
    void aRemovedSourceIsReported_data()
    {
        QTest::addColumn<QStringList>("module");
        QTest::addColumn<QString>("source");
        // The rate asked of the stream; the microphone row matches the rate its module is loaded
        // with.
        QTest::addColumn<int>("rate");
        const QString fifo = m_dir.filePath("gone.fifo");
        // PulseAudio gives every sink a monitor source named after it, so loading the sink also
        // creates the source recorded here.
        QTest::newRow("output monitor")
            << QStringList{"module-null-sink", "sink_name=ci_gone_sink"} << "ci_gone_sink.monitor" << 48000;
        QTest::newRow("microphone") << QStringList{"module-pipe-source", "source_name=ci_gone_mic",
                                                   "file=" + fifo,       "format=s16le",
                                                   "rate=16000",         "channels=1"}
                                    << "ci_gone_mic" << 16000;
    }
    void aRemovedSourceIsReported()
    {
        QFETCH(QStringList, module);
        QFETCH(QString, source);
        QFETCH(int, rate);
        QProcess load;
        load.start("pactl", QStringList{"load-module"} + module);
        QVERIFY(load.waitForFinished(10000));
        // pactl prints the index of the module it loaded, and unloading needs exactly that index.
        const QByteArray index = load.readAllStandardOutput().trimmed();
        QVERIFY2(load.exitCode() == 0 && !index.isEmpty(), load.readAllStandardError().constData());
        // A failed check returns from the function early; the guard then still removes the module,
        // which would otherwise stay in the desktop's sound server for later tests.
        auto unload = qScopeGuard([&] {
            QProcess::execute("pactl", {"unload-module", QString::fromLatin1(index)});
        });

        platform::PulseAudioInputBackend backend;
        std::optional<platform::AudioInputDevice> device;
        for (const auto& d : backend.inputDevices())
            if (d.uniqueID == source)
                device = d;
        if (!device) { // a monitor is no microphone: look it up by the output
            platform::AudioInputDevice monitor;
            monitor.uniqueID = source;
            device = monitor;
        }
        // The handler captures these locals by reference, and they are declared before the stream
        // so that they are destroyed after it. The mutex allows the handler to run on another
        // thread than the test.
        std::mutex mutex;
        QStringList failures;
        platform::AudioInputBackend::StreamOptions options;
        options.sampleRate = rate;
        options.onFailure = [&](const QString& message) {
            std::lock_guard lock(mutex);
            failures << message;
        };
        QString error;
        auto stream = backend.open(
            *device, [](const std::int16_t*, qsizetype) {}, options, &error);
        QVERIFY2(stream, qPrintable(error));
        // A report within the first 200 ms, while the source still exists, would be a false one
        // and would spoil the count below.
        QTest::qWait(200);
        {
            std::lock_guard lock(mutex);
            QVERIFY(failures.isEmpty());
        }
        // The module is unloaded explicitly next, as the event under test, so the guard must not
        // unload the same index again.
        unload.dismiss();
        QCOMPARE(QProcess::execute("pactl", {"unload-module", QString::fromLatin1(index)}), 0);
        QElapsedTimer waited;
        waited.start();
        auto count = [&] {
            std::lock_guard lock(mutex);
            return failures.size();
        };
        while (count() == 0 && waited.elapsed() < 10000)
            QTest::qWait(50);
        // The loop ends at the first report; the extra wait gives a wrongly repeated one time to
        // arrive before the count is compared.
        QTest::qWait(200);
        std::lock_guard lock(mutex);
        QCOMPARE(failures.size(), 1);
        QVERIFY(!failures.first().isEmpty());
        qInfo() << "reported:" << failures.first();
    }

    // The sound server itself goes away (a private one, started and ended here): the open stream
    // reports it once.
    void aSoundServerThatGoesAwayIsReported()
    {
        // A directory right under /tmp keeps the socket path short; a Unix socket address holds
        // only about 108 bytes on Linux.
        QTemporaryDir dir(QStringLiteral("/tmp/pa-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString native = dir.filePath("native");
        QProcess daemon;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS",
                   "unix:path=/nonexistent"); // the desktop's own server holds the name
        env.insert("PULSE_RUNTIME_PATH", dir.filePath("rt"));
        env.insert("XDG_RUNTIME_DIR", dir.path());
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // With -n the default script is not loaded, so the server has just these two modules and
        // gone_sink is its only output. Staying in the foreground makes the QProcess the server
        // itself, so kill() reaches it, and the negative idle time stops it from exiting for lack
        // of clients.
        daemon.start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                    "--load=module-native-protocol-unix socket=" + native,
                                    "--load=module-null-sink sink_name=gone_sink"});
        QVERIFY(daemon.waitForStarted());
        auto stopDaemon = qScopeGuard([&] {
            daemon.kill();
            daemon.waitForFinished(5000);
        });
        // Keeps "not set" apart from "set to empty", so the environment can be put back exactly.
        const std::optional<QByteArray> previous =
            qEnvironmentVariableIsSet("PULSE_SERVER") ? std::optional(qgetenv("PULSE_SERVER")) : std::nullopt;
        // The PulseAudio client library takes its server from this variable, so it is set before
        // the backend is created. The guard puts it back on every way out, because later tests
        // need the desktop's server again.
        qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(native));
        auto restore = qScopeGuard([&] {
            if (previous)
                qputenv("PULSE_SERVER", *previous);
            else
                qunsetenv("PULSE_SERVER");
        });

        platform::PulseAudioInputBackend backend;
        std::optional<platform::AudioInputDevice> monitor;
        // waitForStarted() only says that the process runs; its socket and sink may take longer,
        // so the lookup is repeated until a monitor appears.
        QTRY_VERIFY_WITH_TIMEOUT((monitor = backend.defaultOutputMonitor()).has_value(), 10000);
        QCOMPARE(monitor->uniqueID, QStringLiteral("gone_sink.monitor"));
        std::mutex mutex;
        QStringList failures;
        platform::AudioInputBackend::StreamOptions options;
        options.sampleRate = monitor->sampleRate;
        options.onFailure = [&](const QString& message) {
            std::lock_guard lock(mutex);
            failures << message;
        };
        QString error;
        auto stream = backend.open(
            *monitor, [](const std::int16_t*, qsizetype) {}, options, &error);
        QVERIFY2(stream, qPrintable(error));

        // A kill leaves the server no chance to close the connection in order, so the stream has
        // to notice the loss by itself.
        daemon.kill();
        QVERIFY(daemon.waitForFinished(5000));
        auto count = [&] {
            std::lock_guard lock(mutex);
            return failures.size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(count(), 1, 10000);
        QTest::qWait(200);
        // Checked again after a pause, since the polling above stops as soon as the count is 1 and
        // would miss a second report.
        QCOMPARE(count(), 1);
        qInfo() << "reported:" << failures.first();
        stream.reset();
    }

    // Closing our own stream is no failure.
    void closingIsNoFailure()
    {
        platform::PulseAudioInputBackend backend;
        bool failed = false;
        platform::AudioInputBackend::StreamOptions options;
        options.onFailure = [&](const QString&) { failed = true; };
        QString error;
        auto stream = backend.open(
            *backend.defaultInputDevice(), [](const std::int16_t*, qsizetype) {}, options, &error);
        QVERIFY2(stream, qPrintable(error));
        // The stream is closed before the flag is read, so a report raised by the closing itself
        // is caught too.
        stream.reset();
        QVERIFY(!failed);
    }
};

QTEST_GUILESS_MAIN(MicrophoneCaptureDesktopTest)
#include "tst_microphone_capture_desktop.moc"
