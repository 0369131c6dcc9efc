#include "SpeechEngine.h"

#include "LineServer.h"
#include "ProcessMain.h"
#include "WavReader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QtEndian>
#include <algorithm>
#include <whisper.h>

namespace {

QString stringField(const QJsonObject& o, const char* key, bool required = true)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    if (required || !v.isUndefined())
        throw RequestError(QStringLiteral("%1 must be a string").arg(QLatin1String(key)));
    return {};
}

qint64 integerField(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble() || v.toDouble() != double(qint64(v.toDouble())))
        throw RequestError(QStringLiteral("%1 must be an integer").arg(QLatin1String(key)));
    return qint64(v.toDouble());
}

// What the engine's loader would trip over in a ggml speech model's header, said in words; its own
// reading goes on unchecked past a short or damaged header (garbage sizes, "map::at").
void checkSpeechModelHeader(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RequestError(QStringLiteral("the model file cannot be opened"));
    const qint64 size = file.size();
    if (size == 0)
        throw RequestError(QStringLiteral("the model file is empty"));
    constexpr int headerWords = 1 + 11 + 2; // mark, model sizes, mel filter sizes
    const QByteArray header = file.read(headerWords * 4);
    const auto word = [&header](int i) { return qFromLittleEndian<qint32>(header.constData() + 4 * i); };
    if (header.size() < 4 || quint32(word(0)) != 0x67676d6cu)
        throw RequestError(QStringLiteral("the model file is not a speech model: it does not begin with the "
                                          "ggml mark"));
    if (header.size() < headerWords * 4)
        throw RequestError(
            QStringLiteral("the model file is cut short: its %1 bytes end inside the header").arg(size));
    static const char* const names[] = {"n_vocab",       "n_audio_ctx", "n_audio_state", "n_audio_head",
                                        "n_audio_layer", "n_text_ctx",  "n_text_state",  "n_text_head",
                                        "n_text_layer",  "n_mels"};
    for (int i = 0; i < 10; ++i) {
        const qint32 value = word(1 + i);
        if (value <= 0 || value > (1 << 20))
            throw RequestError(QStringLiteral("the model file's header is damaged: %1 is %2")
                                   .arg(QLatin1String(names[i]))
                                   .arg(value));
    }
    const qint32 nMel = word(12);
    const qint32 nFFT = word(13);
    if (nMel <= 0 || nFFT <= 0 || nMel > 1024 || nFFT > 4096)
        throw RequestError(
            QStringLiteral("the model file's header is damaged: mel filters of %1 x %2").arg(nMel).arg(nFFT));
    if (qint64(headerWords) * 4 + qint64(nMel) * nFFT * 4 >= size)
        throw RequestError(
            QStringLiteral("the model file is cut short: its %1 bytes end inside the mel filters").arg(size));
}

} // namespace

SpeechEngine::SpeechEngine() = default;

SpeechEngine::~SpeechEngine()
{
    if (m_context)
        whisper_free(m_context);
}

QJsonObject SpeechEngine::handle(const QString& kind, const QJsonObject& payload)
{
    if (kind == QLatin1String("ping"))
        return pingReply();
    if (kind == QLatin1String("warm_engine"))
        return warm(payload);
    if (kind == QLatin1String("model_status"))
        return m_store.status(payload);
    if (kind == QLatin1String("model_download"))
        return m_store.download(payload);
    if (kind == QLatin1String("transcribe_audio"))
        return transcribe(payload, false);
    if (kind == QLatin1String("transcribe_stream"))
        return transcribe(payload, true);
    throw RequestError(QStringLiteral("unsupported kind for the speech process"));
}

whisper_context* SpeechEngine::contextFor(const QString& canonicalPath, bool* alreadyLoaded, qint64* loadMs)
{
    *alreadyLoaded = m_context && m_loadedPath == canonicalPath;
    *loadMs = 0;
    if (*alreadyLoaded)
        return m_context;
    QElapsedTimer timer;
    timer.start();
    if (m_context) {
        whisper_free(m_context);
        m_context = nullptr;
        m_loadedPath.clear();
    }
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    checkSpeechModelHeader(canonicalPath);
    try {
        m_context = whisper_init_from_file_with_params(canonicalPath.toLocal8Bit().constData(), params);
    } catch (const std::exception&) {
        throw RequestError(QStringLiteral("the model file is damaged: the engine stopped reading it"));
    }
    if (!m_context)
        throw RequestError(QStringLiteral("the model file could not be loaded"));
    m_loadedPath = canonicalPath;
    *loadMs = timer.elapsed();
    return m_context;
}

QJsonObject SpeechEngine::warm(const QJsonObject& payload)
{
    const QString path = m_store.resolveModelPath(stringField(payload, "model_path"));
    std::lock_guard lock(m_engineMutex);
    bool already = false;
    qint64 loadMs = 0;
    contextFor(path, &already, &loadMs);
    return {{QStringLiteral("already_loaded"), already}, {QStringLiteral("load_elapsed_ms"), loadMs}};
}

QJsonObject SpeechEngine::transcribe(const QJsonObject& payload, bool stream)
{
    QElapsedTimer timer;
    timer.start();
    const QString sessionID = stream ? stringField(payload, "session_id") : QString();
    const bool final = stream && payload.value(QStringLiteral("final")).toBool(false);
    if (stream && sessionID.isEmpty())
        throw RequestError(QStringLiteral("session_id must not be empty"));
    // A live session names its model on its first window only; later windows send it empty.
    QString requestedModel = stringField(payload, "model_path");
    if (stream && requestedModel.isEmpty()) {
        std::lock_guard lock(m_sessionMutex);
        if (const auto it = m_sessions.find(sessionID); it != m_sessions.end())
            requestedModel = it->second.modelPath;
    }
    const QString modelPath = m_store.resolveModelPath(requestedModel);
    const qint64 sampleRate = integerField(payload, "sample_rate");
    if (sampleRate != WHISPER_SAMPLE_RATE)
        throw RequestError(QStringLiteral("sample_rate must be %1").arg(WHISPER_SAMPLE_RATE));
    const qint64 channels = integerField(payload, "channels");
    const PCMAudio audio = WavReader::read(stringField(payload, "audio_path"), int(sampleRate), int(channels),
                                           stringField(payload, "format"));
    QString language = stringField(payload, "language", false);
    QString prompt = stringField(payload, "initial_prompt", false);

    // The live session: its previous window is context for this one.
    bool evicted = false;
    if (stream) {
        std::lock_guard lock(m_sessionMutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (now - it->second.lastUsed > sessionIdleLimit) {
                m_evicted.push_back(it->first);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        auto found = m_sessions.find(sessionID);
        if (found == m_sessions.end()) {
            const auto wasEvicted = std::find(m_evicted.begin(), m_evicted.end(), sessionID);
            if (wasEvicted != m_evicted.end()) {
                evicted = true;
                m_evicted.erase(wasEvicted);
            }
            if (m_sessions.size() >= maxSessions) {
                auto oldest =
                    std::min_element(m_sessions.begin(), m_sessions.end(), [](const auto& a, const auto& b) {
                        return a.second.lastUsed < b.second.lastUsed;
                    });
                m_evicted.push_back(oldest->first);
                m_sessions.erase(oldest);
            }
            found = m_sessions.emplace(sessionID, Session{QString(), now, modelPath}).first;
        }
        found->second.lastUsed = now;
        found->second.modelPath = modelPath;
        while (m_evicted.size() > 64)
            m_evicted.pop_front();
        if (!found->second.previousText.isEmpty())
            prompt =
                prompt.isEmpty() ? found->second.previousText : prompt + u' ' + found->second.previousText;
    }

    QJsonArray segments;
    QString text;
    QString detected;
    {
        std::lock_guard lock(m_engineMutex);
        bool already = false;
        qint64 loadMs = 0;
        whisper_context* ctx = contextFor(modelPath, &already, &loadMs);
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = engineThreads();
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.print_special = false;
        // English-only models get their language said explicitly; others detect it when not given.
        if (!whisper_is_multilingual(ctx))
            language = QStringLiteral("en");
        const QByteArray languageBytes = language.isEmpty() ? QByteArray("auto") : language.toUtf8();
        if (whisper_lang_id(languageBytes.constData()) < 0 && languageBytes != "auto")
            throw RequestError(QStringLiteral("unknown language"));
        params.language = languageBytes.constData();
        params.detect_language = false;
        const QByteArray promptBytes = prompt.left(2000).toUtf8();
        params.initial_prompt = promptBytes.isEmpty() ? nullptr : promptBytes.constData();
        if (stream) {
            // A live window gets one pass: no retries at higher temperatures that would stall the feed.
            params.temperature_inc = 0.0f;
            params.no_context = true;
        }
        if (whisper_full(ctx, params, audio.samples.data(), int(audio.samples.size())) != 0)
            throw RequestError(QStringLiteral("transcription failed"));
        const qint64 audioMs = qint64(audio.samples.size()) * 1000 / audio.sampleRate;
        struct Seg
        {
            qint64 start, end;
            QString text;
        };
        std::vector<Seg> found;
        const int n = whisper_full_n_segments(ctx);
        for (int i = 0; i < n; ++i) {
            // The engine counts in 10 ms steps; times stay inside the audio and in order.
            const qint64 t0 = std::clamp<qint64>(whisper_full_get_segment_t0(ctx, i) * 10, 0, audioMs);
            const qint64 t1 = std::clamp<qint64>(whisper_full_get_segment_t1(ctx, i) * 10, t0, audioMs);
            found.push_back({t0, t1, QString::fromUtf8(whisper_full_get_segment_text(ctx, i)).trimmed()});
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Seg& a, const Seg& b) { return a.start < b.start; });
        QStringList parts;
        for (const Seg& s : found) {
            segments.append(QJsonObject{{QStringLiteral("start_ms"), s.start},
                                        {QStringLiteral("end_ms"), s.end},
                                        {QStringLiteral("text"), s.text}});
            if (!s.text.isEmpty())
                parts << s.text;
        }
        text = parts.join(u' ');
        const int languageID = whisper_full_lang_id(ctx);
        detected = languageID >= 0 ? QString::fromUtf8(whisper_lang_str(languageID)) : language;
    }

    QJsonObject reply{{QStringLiteral("text"), text},
                      {QStringLiteral("segments"), segments},
                      {QStringLiteral("language"), detected},
                      {QStringLiteral("elapsed_ms"), timer.elapsed()}};
    if (stream) {
        std::lock_guard lock(m_sessionMutex);
        if (final)
            m_sessions.erase(sessionID);
        else if (auto it = m_sessions.find(sessionID); it != m_sessions.end())
            it->second.previousText = text.right(500);
        reply.insert(QStringLiteral("session_id"), sessionID);
        if (evicted)
            reply.insert(QStringLiteral("session_evicted"), true);
    }
    return reply;
}
