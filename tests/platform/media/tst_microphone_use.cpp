// The microphone probe against the test session's sound server: parecord on the pipe microphone
// "ci_mic" counts; recording an output's monitor (or the remapped monitor "ci_system") does not.
#include "media/MicrophoneUse.h"

#include <QProcess>
#include <QTest>

using namespace platform;

namespace {

// Until the server lists parecord's stream; a probe during start-up would race it.
bool streamListed(QProcess& recorder)
{
    // Up to 100 tries with 50 ms between them, so about 5 seconds of pauses plus the time pactl
    // itself takes.
    for (int i = 0; i < 100; ++i) {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
        pactl.waitForFinished(5000);
        // Matched by process id so that another program's stream is not mistaken for this one. The
        // closing quote matters: without it, id 12 would also match 123.
        if (pactl.readAllStandardOutput().contains(
                QStringLiteral("application.process.id = \"%1\"").arg(recorder.processId()).toUtf8()))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// Asks the process to end, kills it if it has not done so in 5 seconds, then waits again so that
// it is gone before the caller's next probe.
void stop(QProcess& recorder)
{
    recorder.terminate();
    if (!recorder.waitForFinished(5000))
        recorder.kill();
    recorder.waitForFinished(2000);
}

} // namespace

class MicrophoneUseTest : public QObject
{
    Q_OBJECT

private slots:
    void recordingTheMicrophoneCounts()
    {
        MicrophoneUseProbe probe;
        QVERIFY(!probe.anyInputRecording());
        // A probe that reaches no server also answers false, so this is what shows that the answer
        // above came from the server.
        QVERIFY(probe.lastCallReachedServer());

        QProcess recorder;
        recorder.start(QStringLiteral("parecord"),
                       {QStringLiteral("--device=ci_mic"), QStringLiteral("/dev/null")});
        QVERIFY(recorder.waitForStarted());
        QVERIFY(streamListed(recorder));
        QVERIFY(probe.anyInputRecording());

        stop(recorder);
        QVERIFY(!probe.anyInputRecording()); // the very next probe
    }

    void recordingAMonitorDoesNotCount_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("output monitor") << QStringLiteral("ci_sink.monitor");
        QTest::newRow("remapped monitor") << QStringLiteral("ci_system");
    }

    void recordingAMonitorDoesNotCount()
    {
        QFETCH(QString, source);
        MicrophoneUseProbe probe;
        QProcess recorder;
        recorder.start(QStringLiteral("parecord"),
                       {QStringLiteral("--device=") + source, QStringLiteral("/dev/null")});
        QVERIFY(recorder.waitForStarted());
        // Without this wait the probe could answer false simply because the stream had not
        // appeared yet.
        QVERIFY(streamListed(recorder));
        QVERIFY(!probe.anyInputRecording());
        QVERIFY(probe.lastCallReachedServer());
        stop(recorder);
    }

    void noSoundServerReadsAsNotRecording()
    {
        const QByteArray saved = qgetenv("PULSE_SERVER");
        // Set before the probe is made, so that it cannot pick up the session's real server.
        qputenv("PULSE_SERVER", "unix:/nonexistent/kestrelon-no-server");
        MicrophoneUseProbe probe;
        const bool recording = probe.anyInputRecording();
        // Put back before the checks: a failing QVERIFY returns at once and would leave later
        // tests with the dead address.
        qputenv("PULSE_SERVER", saved);
        QVERIFY(!recording);
        QVERIFY(!probe.lastCallReachedServer());
    }
};

QTEST_GUILESS_MAIN(MicrophoneUseTest)
#include "tst_microphone_use.moc"
