#include "SystemAudioSelfTest.h"

#include "MeetingPreference.h"
#include "SystemAudioCapture.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "text/PlainText.h"

#include <QDir>
#include <QMessageBox>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"),
                                      QStringLiteral("DiagnosticChecks"));
    return log;
}

SystemAudioSelfTest::Environment& currentEnvironment()
{
    static SystemAudioSelfTest::Environment environment;
    return environment;
}

std::vector<std::unique_ptr<SystemAudioSelfTest>>& pendingTests()
{
    static std::vector<std::unique_ptr<SystemAudioSelfTest>> tests;
    return tests;
}

platform::Clock& testClock()
{
    platform::Clock* c = currentEnvironment().clock;
    return c ? *c : platform::Clock::system();
}

void showMessageBox(const SystemAudioTestAlert& alert)
{
    QMessageBox box;
    box.setIcon(alert.warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setText(platform::text::escapedIfMarkup(alert.message));
    box.setInformativeText(platform::text::escapedIfMarkup(alert.informativeText));
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void appendLE16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void appendLE32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

} // namespace

void SystemAudioSelfTest::setEnvironment(Environment environment)
{
    currentEnvironment() = std::move(environment);
}

const SystemAudioSelfTest::Environment& SystemAudioSelfTest::environment()
{
    return currentEnvironment();
}

SystemAudioSelfTest::SystemAudioSelfTest(bool earlierSwitchState) : m_earlierSwitchState(earlierSwitchState)
{
    SystemAudioCapture::Options options;
    options.backend = currentEnvironment().backend;
    options.clock = currentEnvironment().clock;
    m_capture = std::make_unique<SystemAudioCapture>(options);
}

SystemAudioSelfTest::~SystemAudioSelfTest()
{
    m_timer.cancel();
}

SystemAudioSelfTest* SystemAudioSelfTest::start()
{
    const bool earlier = MeetingPreference::systemAudioCaptureEnabled();
    if (!earlier)
        MeetingPreference::setSystemAudioCaptureEnabled(true);
    auto test = std::unique_ptr<SystemAudioSelfTest>(new SystemAudioSelfTest(earlier));
    SystemAudioSelfTest* raw = test.get();
    // A fresh capture starts with an empty buffer; nothing shared is emptied.
    raw->m_capture->start();
    raw->m_timer = platform::MainQueue::asyncAfter(
        std::chrono::milliseconds(qint64(duration * 1000)), [raw] { raw->finish(); }, testClock());
    pendingTests().push_back(std::move(test));
    return raw;
}

int SystemAudioSelfTest::pendingCount()
{
    return int(pendingTests().size());
}

SystemAudioSelfTest* SystemAudioSelfTest::pendingTest(int index)
{
    auto& tests = pendingTests();
    return index >= 0 && index < int(tests.size()) ? tests[std::size_t(index)].get() : nullptr;
}

qint64 SystemAudioSelfTest::recordedBytes() const
{
    return m_capture ? m_capture->audioBuffer().byteCount() : 0;
}

QByteArray SystemAudioSelfTest::recordedAudio() const
{
    return m_capture ? m_capture->audioBuffer().snapshot() : QByteArray();
}

void SystemAudioSelfTest::finish()
{
    // One hold of the buffer's lock: the count, the RMS and the WAV all cover the same bytes.
    const QByteArray pcm = m_capture->audioBuffer().snapshot();
    const qint64 bytes = pcm.size();
    const double rms = DiagnosticChecks::computeRMS(pcm);
    const std::optional<QString> wav = DiagnosticChecks::writeWAV(pcm, 16000);
    m_capture.reset(); // stops its stream
    if (!m_earlierSwitchState)
        MeetingPreference::setSystemAudioCaptureEnabled(false);
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    defaults.setValue(lastTestBytesKey, bytes);
    defaults.setValue(lastTestAtKey, double(testClock().now().toMSecsSinceEpoch()) / 1000.0);
    logger().notice(QStringLiteral("audio.system-capture self-test: %1B after %2s rms=%3 wav=%4")
                        .arg(bytes)
                        .arg(QString::number(duration, 'f', 6), QString::number(rms, 'f', 6),
                             wav ? *wav : QStringLiteral("<failed>")));
    emit finished(bytes, rms, wav.value_or(QString()));

    const SystemAudioTestAlert alert = DiagnosticChecks::systemAudioTestAlert(bytes, rms, duration, wav);
    if (currentEnvironment().presentAlert)
        currentEnvironment().presentAlert(alert);
    else
        showMessageBox(alert);

    // The alert may have run other tests' finishes in its own event loop: look this one up again.
    auto& tests = pendingTests();
    const auto it =
        std::find_if(tests.begin(), tests.end(), [this](const auto& t) { return t.get() == this; });
    if (it != tests.end()) {
        it->release();
        tests.erase(it);
        deleteLater();
    }
}

namespace DiagnosticChecks {

bool runSystemAudioCaptureTest()
{
    SystemAudioSelfTest::start();
    return true;
}

double computeRMS(const QByteArray& pcm)
{
    const qsizetype n = pcm.size() / 2;
    if (n < 1)
        return 0;
    const char* data = pcm.constData();
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const double sample = qFromLittleEndian<qint16>(data + 2 * i);
        sum += sample * sample;
    }
    return std::sqrt(sum / double(n));
}

QByteArray wavFileData(const QByteArray& pcm, int sampleRate)
{
    const auto dataSize = quint32(pcm.size());
    QByteArray out;
    out.reserve(44 + pcm.size());
    out.append("RIFF", 4);
    appendLE32(out, 36 + dataSize);
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    appendLE32(out, 16);
    appendLE16(out, 1); // integer PCM
    appendLE16(out, 1); // mono
    appendLE32(out, quint32(sampleRate));
    appendLE32(out, quint32(sampleRate) * 2);
    appendLE16(out, 2);
    appendLE16(out, 16);
    out.append("data", 4);
    appendLE32(out, dataSize);
    out.append(pcm);
    return out;
}

std::optional<QString> writeWAV(const QByteArray& pcm, int sampleRate)
{
    const auto& provider = SystemAudioSelfTest::environment().desktopDirectory;
    const QString desktop = provider ? provider() : platform::paths::desktopDirectory();
    if (desktop.isEmpty())
        return std::nullopt;
    // The 32-bit size fields cannot describe more.
    if (pcm.size() > qsizetype(0xFFFFFFFFu - 36)) {
        logger().error(QStringLiteral("WAV write failed: %1 bytes do not fit a WAV file").arg(pcm.size()));
        return std::nullopt;
    }
    // Desktops without a Desktop folder get one: the user was told to look there.
    QDir().mkpath(desktop);
    const QString path = QDir(desktop).filePath(SystemAudioSelfTest::wavFileName);
    QString error;
    if (!platform::writeFileAtomically(path, wavFileData(pcm, sampleRate), &error)) {
        logger().error(QStringLiteral("WAV write failed: %1").arg(error));
        return std::nullopt;
    }
    return path;
}

SystemAudioTestAlert systemAudioTestAlert(qint64 bytes, double rms, double duration,
                                          const std::optional<QString>& wavPath)
{
    SystemAudioTestAlert alert;
    if (bytes == 0) {
        alert.warning = true;
        alert.message = QStringLiteral("System audio capture returned 0 bytes");
        alert.informativeText =
            QStringList{
                QStringLiteral(
                    "The capture of the output's monitor ran but no samples landed in the buffer."),
                QString(),
                QStringLiteral("Possible causes:"),
                QStringLiteral("• No audio was playing during the test."),
                QStringLiteral("• The sound server offers no monitor of the default output (see the log)."),
                QStringLiteral("• A different process is holding an exclusive audio session."),
                QString(),
                QStringLiteral("Play music or a video and re-run the test."),
            }
                .join(u'\n');
        return alert;
    }
    const auto r = qint64(std::trunc(rms));
    const QString verdict =
        rms < 50    ? QStringLiteral("SILENT (RMS %1 — bytes flowing but no audio content)").arg(r)
        : rms < 500 ? QStringLiteral("very quiet (RMS %1 — borderline)").arg(r)
                    : QStringLiteral("real audio (RMS %1)").arg(r);
    alert.warning = rms < 50;
    alert.message = QStringLiteral("System audio capture: ") + verdict;
    QStringList lines{
        QStringLiteral("Captured %1 bytes (%2s) over %3s of capture.")
            .arg(bytes)
            .arg(QString::number(double(bytes) / 32000.0, 'f', 1))
            .arg(qint64(duration)),
        QString(),
        QStringLiteral(
            "RMS = %1 (Int16 max is 32767). Below 50 means we captured valid bytes but the content "
            "is silence — usually a channel-layout / downmix issue.")
            .arg(r),
    };
    if (wavPath)
        lines << QString() << QStringLiteral("Saved a WAV copy to Desktop:") << *wavPath << QString()
              << QStringLiteral("Double-click to listen and confirm by ear whether real audio was captured.");
    alert.informativeText = lines.join(u'\n');
    return alert;
}

} // namespace DiagnosticChecks
