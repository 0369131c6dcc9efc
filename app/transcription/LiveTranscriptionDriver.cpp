#include "LiveTranscriptionDriver.h"

#include "FeatureCounterStore.h"
#include "LocalModelProtocol.h"
#include "MLSupervisor.h"
#include "PCMRingBuffer.h"
#include "TranscriptStore.h"
#include "WhisperModelPreference.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QUuid>

using namespace std::chrono_literals;

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"),
                                      QStringLiteral("LiveTranscription"));
    return log;
}

// The model could not be found: its own line once per session.
struct ModelUnavailable
{
    QString description;
    bool processMissing = false; // the speech process is not installed at all
    bool cancelled = false;      // the driver is ending: nothing to say
};

QString latencyCounter(qint64 elapsedMs)
{
    if (elapsedMs < 5000)
        return QStringLiteral("transcribe_stream_latency_under5s");
    if (elapsedMs < 15000)
        return QStringLiteral("transcribe_stream_latency_5to15s");
    if (elapsedMs < 30000)
        return QStringLiteral("transcribe_stream_latency_15to30s");
    return QStringLiteral("transcribe_stream_latency_over30s");
}

} // namespace

LiveTranscriptionDriver& LiveTranscriptionDriver::shared()
{
    static LiveTranscriptionDriver driver{Options{}};
    return driver;
}

LiveTranscriptionDriver::LiveTranscriptionDriver(Options options)
    : m_supervisor(options.supervisor ? *options.supervisor : MLSupervisor::whisper()),
      m_store(options.store ? *options.store : TranscriptStore::shared()),
      m_counters(options.counters ? *options.counters : FeatureCounterStore::shared()),
      m_clock(options.clock ? *options.clock : platform::Clock::system()),
      // Meeting audio never goes to the shared temporary folder: a private one of this user.
      m_windowDirectory(options.windowDirectory.value_or(platform::paths::privateTemporaryDirectory())),
      m_windowAudioPath(QDir(m_windowDirectory).filePath(QStringLiteral("kestrelon-live-window.pcm"))),
      m_requestTimeout(options.requestTimeout), m_warmTimeout(options.warmTimeout),
      m_modelPath(std::move(options.modelPath)),
      m_queue(QStringLiteral("com.kestrelon.live-transcription"), m_clock)
{
}

LiveTranscriptionDriver::~LiveTranscriptionDriver()
{
    m_cancel.cancel();
    m_queue.sync([this] { m_timer.cancel(); });
}

void LiveTranscriptionDriver::start(std::weak_ptr<PCMRingBuffer> audioSource)
{
    m_queue.async([this, audioSource] { startLocked(audioSource); });
}

void LiveTranscriptionDriver::drainFinal()
{
    m_queue.async([this] {
        const std::shared_ptr<PCMRingBuffer> source = m_audioSource.lock();
        if (!m_sessionID || !source)
            return;
        runOneWindow(source, true);
        stopLocked();
    });
}

void LiveTranscriptionDriver::stop(std::function<void()> stopped)
{
    m_queue.async([this, stopped = std::move(stopped)] {
        stopLocked();
        if (stopped)
            stopped();
    });
}

void LiveTranscriptionDriver::waitUntilIdle() const
{
    m_queue.sync([] {});
}

void LiveTranscriptionDriver::startLocked(std::weak_ptr<PCMRingBuffer> audioSource)
{
    // The same recording starting again (a background/foreground switch) keeps its session:
    // a new one would drop what was said since the last window.
    const bool sameSource =
        !m_audioSource.owner_before(audioSource) && !audioSource.owner_before(m_audioSource);
    if (m_timer.isValid() && m_sessionID && sameSource && !audioSource.expired())
        return;
    if (m_timer.isValid())
        stopLocked();
    m_audioSource = audioSource;
    m_sessionID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m_modelPathResolved = false;
    m_resolvedModelPath.clear();
    m_firstWindowSent = false;
    m_loggedFatalForSession = false;
    m_lastCommittedWindowEnd.reset();
    setProblem(Problem::none);
    logger().notice(
        QStringLiteral("Live transcription session started — sessionID=%1 windowSize=%2s step=%3s")
            .arg(*m_sessionID)
            .arg(windowSize, 0, 'f', 6)
            .arg(windowStep, 0, 'f', 6));
    const auto step = std::chrono::milliseconds(qint64(windowStep * 1000));
    const auto first = std::chrono::milliseconds(qint64(windowSize * 1000));
    m_timer = m_clock.schedule(first, m_queue.context(), [this, step] {
        tick();
        if (m_sessionID)
            m_timer = m_clock.scheduleRepeating(step, m_queue.context(), [this] { tick(); });
    });
    // The model is looked for now, not at the first window: the captions say at once why nothing
    // will come (no model, no recognizer, a stopped model) rather than "Listening…".
    ensureModelPath();
}

void LiveTranscriptionDriver::tick()
{
    const std::shared_ptr<PCMRingBuffer> source = m_audioSource.lock();
    if (!m_sessionID || !source)
        return;
    if (double(source->byteCount()) / double(PCMRingBuffer::bytesPerSecond) < minBufferSeconds)
        return;
    runOneWindow(source, false);
}

void LiveTranscriptionDriver::runOneWindow(const std::shared_ptr<PCMRingBuffer>& source, bool final)
{
    if (!final && m_lastCommittedWindowEnd && source->appendedBytes() == *m_lastCommittedWindowEnd) {
        logger().debug(QStringLiteral("no new audio since the last window — skipped"));
        return;
    }
    qint64 bytes = 0;
    qint64 cutAt = 0;
    try {
        QString error;
        if (!platform::paths::ensurePrivateDirectory(m_windowDirectory, &error))
            throw PCMWriteError(error);
        bytes = source->writeTailToFile(m_windowAudioPath, windowSize, &cutAt);
    } catch (const PCMWriteError& error) {
        logger().error(QStringLiteral("writeTailToFile failed: %1").arg(error.localizedDescription()));
        return;
    }
    const double windowSeconds = double(bytes) / double(PCMRingBuffer::bytesPerSecond);

    if (!ensureModelPath())
        return;
    // A model the process kept dying on: nothing is started or sent for it.
    if (modelStopped(m_resolvedModelPath))
        return;

    MLTranscribeStreamRequest request;
    request.session_id = *m_sessionID;
    request.audio_path = m_windowAudioPath;
    // With every window: a restarted speech process knows no session and would refuse an empty path.
    request.model_path = m_resolvedModelPath;
    request.language = QString();
    request.initial_prompt = initialPrompt;
    request.final = final;
    MLTranscribeStreamResponse response;
    try {
        m_supervisor.ensureRunning(&m_cancel);
        if (!warmNewProcess())
            return;
        response = m_supervisor.sendRequest<MLTranscribeStreamResponse>(QStringLiteral("transcribe_stream"),
                                                                        request, m_requestTimeout, 0, &m_cancel);
    } catch (const MLSupervisorError& error) {
        if (error.isCancelled()) {
            logger().debug(QStringLiteral("transcribe_stream cancelled"));
        } else if (error.isModelStopped()) {
            modelStopped(m_resolvedModelPath);
        } else if (!m_loggedFatalForSession && error.errorCase() == MLSupervisorError::Case::binaryMissing) {
            logger().error(
                QStringLiteral("kestrelon-ml binary missing — live transcription disabled for this "
                               "session (Debug build without bundled binaries?)"));
            m_loggedFatalForSession = true;
            setProblem(Problem::noSpeechProcess);
        } else {
            logger().error(QStringLiteral("transcribe_stream RPC failed (will retry next tick): %1")
                               .arg(error.errorDescription()));
        }
        return;
    } catch (const MLDecodingError& error) {
        logger().error(QStringLiteral("transcribe_stream RPC failed (will retry next tick): %1")
                           .arg(error.localizedDescription()));
        return;
    }

    if (response.session_evicted.value_or(false))
        logger().notice(QStringLiteral("the speech process had dropped this session (restarted or idle) — "
                                       "continuing without the previous window's context"));

    setProblem(Problem::none);
    m_windowCutAt = cutAt;
    dispatchWindow(response, final, windowSeconds);
    m_windowCutAt.reset();

    m_counters.incrementRaw(latencyCounter(response.elapsed_ms));
    m_counters.incrementRaw(WhisperModelPreference::usageCounter(WhisperModelPreference::current()));
    logger().info(QStringLiteral("window text=%1 chars segments=%2 elapsed=%3ms final=%4")
                      .arg(response.text.size())
                      .arg(qsizetype(response.segments.size()))
                      .arg(response.elapsed_ms)
                      .arg(final ? QStringLiteral("true") : QStringLiteral("false")));
}

bool LiveTranscriptionDriver::ensureModelPath()
{
    if (m_modelPathResolved)
        return true;
    // The file the process would name: a stopped model does not even start it to ask.
    if (!m_modelPath) {
        const std::optional<QString> expected =
            WhisperModelPreference::expectedPath(WhisperModelPreference::current());
        if (expected && modelStopped(*expected))
            return false;
    }
    try {
        m_resolvedModelPath = resolveModelPath();
        m_modelPathResolved = true;
        return true;
    } catch (const ModelUnavailable& unavailable) {
        if (unavailable.cancelled)
            return false;
        if (!m_loggedFatalForSession) {
            logger().error(QStringLiteral("Whisper model unavailable for live transcription — giving up for "
                                          "this session: %1")
                               .arg(unavailable.description));
            m_loggedFatalForSession = true;
        }
        setProblem(unavailable.processMissing ? Problem::noSpeechProcess : Problem::noSpeechModel);
        return false;
    }
}

bool LiveTranscriptionDriver::modelStopped(const QString& modelPath)
{
    const std::optional<LocalModelStops::Stop> stop = m_supervisor.stopFor(modelPath);
    if (!stop)
        return false;
    if (!m_loggedFatalForSession) {
        logger().error(QStringLiteral("Whisper model stopped — live transcription sends nothing for it: %1")
                           .arg(stop->reason()));
        m_loggedFatalForSession = true;
    }
    setProblem(Problem::speechModelStopped);
    return true;
}

bool LiveTranscriptionDriver::warmNewProcess()
{
    const qint64 pid = m_supervisor.heldProcessID();
    if (pid == 0 || pid == m_warmedProcess)
        return true; // a listener we did not start, or one that has the model already
    MLWarmEngineRequest request;
    request.model_path = m_resolvedModelPath;
    try {
        const auto reply = m_supervisor.sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                                          request, m_warmTimeout, 0, &m_cancel);
        logger().notice(QStringLiteral("speech process %1 is ready — already_loaded=%2 load=%3ms")
                            .arg(pid)
                            .arg(reply.already_loaded ? QStringLiteral("true") : QStringLiteral("false"))
                            .arg(reply.load_elapsed_ms));
    } catch (const MLSupervisorError& error) {
        if (error.isModelStopped() || error.isCancelled())
            throw;
        logger().error(
            QStringLiteral("loading the model in the speech process failed (will retry next tick): %1")
                .arg(error.errorDescription()));
        return false;
    } catch (const MLDecodingError& error) {
        logger().error(
            QStringLiteral("loading the model in the speech process failed (will retry next tick): %1")
                .arg(error.localizedDescription()));
        return false;
    }
    m_warmedProcess = pid;
    return true;
}

QString LiveTranscriptionDriver::resolveModelPath()
{
    if (m_modelPath) {
        const QString path = m_modelPath();
        if (path.isEmpty())
            throw ModelUnavailable{QStringLiteral("whisper model not downloaded; user must enable + download "
                                                  "from Settings → Privacy")};
        return path;
    }
    MLModelStatusRequest request;
    request.model_id = WhisperModelPreference::rawValue(WhisperModelPreference::current());
    MLModelStatusResponse status;
    try {
        m_supervisor.ensureRunning(&m_cancel);
        status = m_supervisor.sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"), request, 15.0, 0,
                                                                 &m_cancel);
    } catch (const MLSupervisorError& error) {
        throw ModelUnavailable{error.errorDescription(),
                               error.errorCase() == MLSupervisorError::Case::binaryMissing, error.isCancelled()};
    } catch (const MLDecodingError& error) {
        throw ModelUnavailable{error.localizedDescription()};
    }
    if (status.available && status.primary_path && !status.primary_path->isEmpty())
        return *status.primary_path;
    throw ModelUnavailable{
        QStringLiteral("whisper model not downloaded; user must enable + download from Settings → Privacy")};
}

void LiveTranscriptionDriver::dispatchWindow(const MLTranscribeStreamResponse& response, bool final,
                                             double windowSeconds)
{
    const QString text = response.text.trimmed();
    if (text.isEmpty())
        return;

    const auto join = [&](qint64 cutMs) {
        QStringList parts;
        for (const MLTranscribeSegment& segment : response.segments) {
            const QString part = segment.text.trimmed();
            if (segment.start_ms >= cutMs && !part.isEmpty())
                parts << part;
        }
        return parts.join(QLatin1Char(' '));
    };

    if (final) {
        // The last regular window already committed everything up to its own end: commit only
        // what the final window heard after it, so the meeting's last seconds are not doubled.
        QString finalText = text;
        if (m_firstWindowSent && m_lastCommittedWindowEnd && m_windowCutAt) {
            const qint64 sinceMs =
                (*m_windowCutAt - *m_lastCommittedWindowEnd) * 1000 / PCMRingBuffer::bytesPerSecond;
            const qint64 cutMs = qint64(windowSeconds * 1000) - sinceMs;
            if (cutMs > 0)
                finalText = join(cutMs);
        }
        // Nothing new: a pending text left by the last window was committed already, and
        // promoting it at the meeting's end would repeat it.
        m_store.updatePending(finalText, m_clock.now());
        if (finalText.isEmpty())
            return;
        m_store.flushPendingAsFinal(m_clock.now());
        return;
    }

    m_store.updatePending(text, m_clock.now());
    const qint64 cut = m_firstWindowSent ? 5000 : 0;
    const QString committed = join(cut);
    if (!committed.isEmpty())
        m_store.appendFinal(committed, m_clock.now());
    m_firstWindowSent = true;
    if (m_windowCutAt)
        m_lastCommittedWindowEnd = *m_windowCutAt;
}

void LiveTranscriptionDriver::setProblem(Problem problem)
{
    if (m_problem.exchange(problem) != problem)
        platform::NotificationCenter::defaultCenter().post(kestrelonLiveTranscriptionProblemChanged);
}

void LiveTranscriptionDriver::stopLocked()
{
    m_timer.cancel();
    m_timer = platform::TimerHandle();
    m_audioSource.reset();
    m_sessionID.reset();
    m_modelPathResolved = false;
    m_resolvedModelPath.clear();
    m_firstWindowSent = false;
    m_loggedFatalForSession = false;
    m_lastCommittedWindowEnd.reset();
    setProblem(Problem::none);
    QFile::remove(m_windowAudioPath);
    logger().notice(QStringLiteral("Live transcription session stopped"));
}
