// The system-audio self-test on the test desktop's sound server: a tone played into the default
// output "ci_sink" lands in the WAV on the Desktop and in the verdict, while a meeting's capture
// of the same output keeps running with everything it recorded.
#include "../camera-control/ScreenshotSupport.h"
#include "MeetingPreference.h"
#include "SystemAudioCapture.h"
#include "SystemAudioSelfTest.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QtEndian>
#include <cmath>

using namespace std::chrono_literals;

namespace {

// seconds of a 440 Hz sine at 16 kHz mono s16le.
QByteArray sine(double seconds, double amplitude)
{
    const int n = int(seconds * 16000);
    QByteArray out(2 * n, '\0');
    for (int i = 0; i < n; ++i)
        qToLittleEndian<qint16>(qint16(amplitude * std::sin(2 * M_PI * 440 * i / 16000.0)),
                                out.data() + 2 * i);
    return out;
}

bool play(const QByteArray& pcm)
{
    QProcess pacat;
    pacat.start("pacat",
                {"--playback", "--device=ci_sink", "--format=s16le", "--rate=16000", "--channels=1"});
    if (!pacat.waitForStarted())
        return false;
    pacat.write(pcm);
    pacat.closeWriteChannel();
    return pacat.waitForFinished(20000) && pacat.exitCode() == 0;
}

// Samples of the buffer whose magnitude shows the tone (silence reads as 0).
qsizetype loudSamples(const QByteArray& bytes)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        n += std::abs(qFromLittleEndian<qint16>(bytes.constData() + i)) > 4000;
    return n;
}

} // namespace

class SystemAudioSelfTestDesktopTest : public QObject
{
    Q_OBJECT

    platform::ManualClock m_clock;

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("KESTRELON_SESSION_DIR"), "runs inside tests/env/session");
        SystemAudioSelfTest::Environment env;
        env.clock = &m_clock; // the real sound server and the real alert
        SystemAudioSelfTest::setEnvironment(env);
    }
    void cleanupTestCase()
    {
        SystemAudioSelfTest::setEnvironment({});
        SystemAudioCapture::shared().stop();
    }

    void aPlayedToneReachesTheWAVAndTheVerdictWhileTheMeetingKeepsRecording()
    {
        MeetingPreference::setSystemAudioCaptureEnabled(false);
        // The meeting's capture of the same output runs and has recorded something already.
        SystemAudioCapture& meeting = SystemAudioCapture::shared();
        meeting.start();
        QVERIFY(meeting.isCapturing());
        QVERIFY(play(sine(1.0, 12000)));
        QTRY_VERIFY2_WITH_TIMEOUT(loudSamples(meeting.audioBuffer().snapshot()) > 8000,
                                  qPrintable(QString::number(loudSamples(meeting.audioBuffer().snapshot()))),
                                  10000);
        const QByteArray meetingBefore = meeting.audioBuffer().snapshot();
        const quint64 resets = meeting.audioBuffer().resetCount();

        SystemAudioSelfTest* test = SystemAudioSelfTest::start();
        QVERIFY(MeetingPreference::systemAudioCaptureEnabled());
        QVERIFY(play(sine(2.0, 12000)));
        QTRY_VERIFY_WITH_TIMEOUT(loudSamples(test->recordedAudio()) > 16000, 10000);

        // The verdict comes as a modal alert: look at it, keep its texts, close it.
        QString message, informative;
        bool warning = true;
        QTimer closer;
        closer.setInterval(50);
        connect(&closer, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            closer.stop();
            QTest::qWait(200); // mapped and painted
            saveScreenshot(box, QStringLiteral("system_audio_self_test_verdict"));
            message = box->text();
            informative = box->informativeText();
            warning = box->icon() == QMessageBox::Warning;
            box->button(QMessageBox::Ok)->click();
        });
        closer.start();
        m_clock.advance(5s); // returns once the alert was closed
        QVERIFY(!message.isEmpty());

        const qint64 bytes =
            platform::UserDefaults::standard().integerForKey("kestrelonSystemAudioLastTestBytes");
        QVERIFY2(bytes >= 32000, qPrintable(QString::number(bytes)));
        QFile wav(QDir::homePath() + QStringLiteral("/Desktop/kestrelon-audio-test.wav"));
        QVERIFY(wav.open(QIODevice::ReadOnly));
        const QByteArray file = wav.readAll();
        QCOMPARE(file.size(), 44 + bytes);
        // Most of the two seconds of tone are in it, resampled twice by the server and by us.
        QVERIFY2(loudSamples(file.mid(44)) > 16000, qPrintable(QString::number(loudSamples(file.mid(44)))));
        QVERIFY2(message.startsWith(QStringLiteral("System audio capture: real audio (RMS ")),
                 qPrintable(message));
        QVERIFY(!warning);
        QVERIFY(informative.startsWith(QStringLiteral("Captured %1 bytes (").arg(bytes)));
        QVERIFY(informative.contains(wav.fileName()));
        QCOMPARE(MeetingPreference::systemAudioCaptureEnabled(), false);

        // The meeting's capture still runs, kept what it had and heard the tone too.
        QVERIFY(meeting.isRunning());
        QVERIFY(meeting.isCapturing());
        QCOMPARE(meeting.audioBuffer().resetCount(), resets);
        QVERIFY(meeting.audioBuffer().snapshot().startsWith(meetingBefore));
        const qint64 grown = meeting.audioBuffer().byteCount();
        QVERIFY(loudSamples(meeting.audioBuffer().snapshot().mid(meetingBefore.size())) > 16000);
        QVERIFY(play(sine(0.5, 12000)));
        QTRY_VERIFY_WITH_TIMEOUT(meeting.audioBuffer().byteCount() > grown, 10000);
    }
};

QTEST_MAIN(SystemAudioSelfTestDesktopTest)
#include "tst_system_audio_self_test_desktop.moc"
