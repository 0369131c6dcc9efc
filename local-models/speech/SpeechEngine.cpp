#include "SpeechEngine.h"

#include "AudioFile.h"
#include "LineServer.h"
#include "ModelCheck.h"
#include "ProcessMain.h"
#include "RequestFields.h"
#include "SpeechModelFile.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <whisper.h>

namespace {

using RequestFields::integer;
using RequestFields::string;

whisper_context_params contextParams()
{
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    return params;
}

// The parameters of one transcription; language and prompt must outlive the run.
whisper_full_params transcriptionParams(const QByteArray& language, const QByteArray& prompt, bool stream,
                                        int threads)
{
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.language = language.constData();
    params.detect_language = false;
    params.initial_prompt = prompt.isEmpty() ? nullptr : prompt.constData();
    if (stream) {
        // A live window gets one pass: no retries at higher temperatures that would stall the feed.
        params.temperature_inc = 0.0f;
        params.no_context = true;
    }
    return params;
}

// The engine's callbacks for one request's work: whether to stop (its client left), and the steps
// where another program's work gives the engine up to the application (before the audio is
// encoded, and between decoded tokens: on the calling threads, no engine thread waiting).
bool stopWhenGone(void* data)
{
    return static_cast<GiveWay*>(data)->abandoned();
}

bool giveWayBeforeEncoding(whisper_context*, whisper_state*, void* data)
{
    auto* giveWay = static_cast<GiveWay*>(data);
    giveWay->atStep();
    return !giveWay->abandoned();
}

void giveWayBetweenTokens(whisper_context*, whisper_state*, const whisper_token_data*, int, float*,
                          void* data)
{
    static_cast<GiveWay*>(data)->atStep();
}

} // namespace

void freeSpeechModel(SpeechModel* model)
{
    if (!model)
        return;
    for (whisper_state* state : {model->application, model->others})
        if (state)
            whisper_free_state(state);
    if (model->context)
        whisper_free(model->context);
    delete model;
}

int SpeechEngine::checkModel(const char* path)
{
    ModelCheck::limitChild(path);
    whisper_context* ctx = whisper_init_from_file_with_params(path, contextParams());
    if (!ctx)
        return ModelCheck::modelUnreadable;
    // What a live window runs on a second of audio, not a shortened pass: some damage only trips
    // the engine once it computes, and the whole window and a prompt of tokens take other
    // kernels than a small one.
    std::vector<float> audio(WHISPER_SAMPLE_RATE);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.1f * std::sin(2.0f * float(M_PI) * 220.0f * float(i) / WHISPER_SAMPLE_RATE);
    const QByteArray language = whisper_is_multilingual(ctx) ? QByteArray("auto") : QByteArray("en");
    const QByteArray prompt("Meeting transcript. Common terms include action items, agenda, follow-up, "
                            "stakeholder, blocker, deliverable.");
    whisper_full_params params =
        transcriptionParams(language, prompt, true, std::min(engineThreads(), ModelCheck::maxThreads));
    params.max_tokens = 8;
    const int result = whisper_full(ctx, params, audio.data(), int(audio.size()));
    whisper_free(ctx);
    return result == 0 ? ModelCheck::modelReadable : ModelCheck::modelUnreadable;
}

SpeechEngine::SpeechEngine() : m_gate(QStringLiteral("speech engine"), maxWaiting) {}

SpeechEngine::~SpeechEngine() = default;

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

void SpeechEngine::prepare(const QString& canonicalPath, const ClientWatch& watch)
{
    m_models.prepare(canonicalPath, watch.application(), [&] { SpeechModelFile::check(canonicalPath); });
}

SpeechEngine::Model SpeechEngine::modelFor(const QString& canonicalPath, const ClientWatch& watch,
                                           bool* alreadyLoaded, qint64* loadMs)
{
    QElapsedTimer timer;
    timer.start();
    Model model = m_models.get(
        canonicalPath, watch.application(), [&] { SpeechModelFile::check(canonicalPath); },
        [&]() -> SpeechModel* {
            try {
                whisper_context* context = whisper_init_from_file_with_params_no_state(
                    canonicalPath.toLocal8Bit().constData(), contextParams());
                return context ? new SpeechModel{context, nullptr, nullptr} : nullptr;
            } catch (const std::exception&) {
                throw RequestError(
                    QStringLiteral("the model file is damaged: the engine stopped reading it"));
            }
        },
        alreadyLoaded);
    stateFor(*model, watch.application());
    *loadMs = *alreadyLoaded ? 0 : timer.elapsed();
    return model;
}

whisper_state* SpeechEngine::stateFor(SpeechModel& model, bool application)
{
    // Made in a turn: no other request makes or uses the same place's state meanwhile.
    whisper_state*& state = application ? model.application : model.others;
    if (!state) {
        try {
            state = whisper_init_state(model.context);
        } catch (const std::exception&) {
            state = nullptr;
        }
        if (!state)
            throw RequestError(QStringLiteral("the engine cannot make its working state for the model"));
    }
    return state;
}

QJsonObject SpeechEngine::warm(const QJsonObject& payload)
{
    const QString path = m_store.resolveModelPath(string(payload, "model_path"));
    ClientWatch watch;
    prepare(path, watch);
    const EngineGate::Turn turn = m_gate.enter(watch);
    bool already = false;
    qint64 loadMs = 0;
    modelFor(path, watch, &already, &loadMs);
    return {{QStringLiteral("already_loaded"), already}, {QStringLiteral("load_elapsed_ms"), loadMs}};
}

QJsonObject SpeechEngine::transcribe(const QJsonObject& payload, bool stream)
{
    QElapsedTimer timer;
    timer.start();
    const QString sessionID = stream ? string(payload, "session_id") : QString();
    const bool final = stream && payload.value(QStringLiteral("final")).toBool(false);
    if (stream && sessionID.isEmpty())
        throw RequestError(QStringLiteral("session_id must not be empty"));
    // A live session names its model on its first window only; later windows send it empty.
    QString requestedModel = string(payload, "model_path");
    if (stream && requestedModel.isEmpty()) {
        std::lock_guard lock(m_sessionMutex);
        if (const auto it = m_sessions.find(sessionID); it != m_sessions.end())
            requestedModel = it->second.modelPath;
    }
    const QString modelPath = m_store.resolveModelPath(requestedModel);
    const qint64 sampleRate = integer(payload, "sample_rate");
    if (sampleRate != WHISPER_SAMPLE_RATE)
        throw RequestError(QStringLiteral("sample_rate must be %1").arg(WHISPER_SAMPLE_RATE));
    const qint64 channels = integer(payload, "channels");
    // Only the kind, size and header now: the samples are read in the request's turn.
    const AudioFile audio(string(payload, "audio_path"), int(sampleRate), int(channels),
                          string(payload, "format"));
    QString language = string(payload, "language", false);
    QString prompt = string(payload, "initial_prompt", false);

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
    QStringList parts;
    QString detected;
    ClientWatch watch;
    prepare(modelPath, watch);
    const bool application = watch.application();
    std::optional<EngineGate::Turn> turn;
    // Another program's work gives way to the application's, which never waits behind it.
    GiveWay giveWay{&watch, application ? nullptr : &m_gate, &turn};
    const qint64 pieceFrames = qint64(pieceSeconds) * audio.sampleRate();
    const qint64 audioMs = audio.frames() * 1000 / audio.sampleRate();
    QString context; // the text so far, a prompt for the next piece
    for (qint64 at = 0; at < audio.frames();) {
        const qint64 count = std::min(pieceFrames, audio.frames() - at);
        const bool lastPiece = at + count >= audio.frames();
        turn.emplace(m_gate.enter(watch, at == 0 ? EngineGate::Entry::fresh : EngineGate::Entry::nextPart));
        const std::vector<float> samples = audio.read(at, count);
        // Taken in each turn and let go before the next: between pieces, another program's model
        // may take its place, and this request holds no copy of its own meanwhile.
        bool already = false;
        qint64 loadMs = 0;
        const Model model = modelFor(modelPath, watch, &already, &loadMs);
        whisper_context* ctx = model->context;
        whisper_state* state = stateFor(*model, application);
        // English-only models get their language said explicitly; others detect it when not given.
        if (!whisper_is_multilingual(ctx))
            language = QStringLiteral("en");
        const QByteArray languageBytes = language.isEmpty() ? QByteArray("auto") : language.toUtf8();
        if (whisper_lang_id(languageBytes.constData()) < 0 && languageBytes != "auto")
            throw RequestError(QStringLiteral("unknown language"));
        const QString piecePrompt = context.isEmpty()  ? prompt
                                    : prompt.isEmpty() ? context.right(500)
                                                       : prompt + u' ' + context.right(500);
        const QByteArray promptBytes = piecePrompt.left(2000).toUtf8();
        whisper_full_params params = transcriptionParams(languageBytes, promptBytes, stream, engineThreads());
        // A window whose client has gone stops at the next step instead of delaying the next one.
        params.abort_callback = &stopWhenGone;
        params.abort_callback_user_data = &giveWay;
        if (!application) {
            params.encoder_begin_callback = &giveWayBeforeEncoding;
            params.encoder_begin_callback_user_data = &giveWay;
            params.logits_filter_callback = &giveWayBetweenTokens;
            params.logits_filter_callback_user_data = &giveWay;
        }
        if (whisper_full_with_state(ctx, state, params, samples.data(), int(samples.size())) != 0) {
            if (giveWay.abandoned())
                ClientWatch::throwAbandoned();
            throw RequestError(QStringLiteral("transcription failed"));
        }
        const qint64 startMs = at * 1000 / audio.sampleRate();
        const qint64 pieceEndMs = (at + count) * 1000 / audio.sampleRate();
        struct Seg
        {
            qint64 start, end;
            QString text;
        };
        std::vector<Seg> found;
        const int n = whisper_full_n_segments_from_state(state);
        for (int i = 0; i < n; ++i) {
            // The engine counts in 10 ms steps; times stay inside the piece and in order.
            const qint64 t0 = std::clamp<qint64>(
                startMs + whisper_full_get_segment_t0_from_state(state, i) * 10, startMs, pieceEndMs);
            const qint64 t1 = std::clamp<qint64>(
                startMs + whisper_full_get_segment_t1_from_state(state, i) * 10, t0, pieceEndMs);
            found.push_back(
                {t0, t1, QString::fromUtf8(whisper_full_get_segment_text_from_state(state, i)).trimmed()});
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Seg& a, const Seg& b) { return a.start < b.start; });
        if (detected.isEmpty()) {
            const int languageID = whisper_full_lang_id_from_state(state);
            detected = languageID >= 0 ? QString::fromUtf8(whisper_lang_str(languageID)) : language;
        }
        qint64 next = at + count;
        // Words at a piece's end may be cut: its last segment is heard again at the next piece's start.
        if (!lastPiece && found.size() >= 2 && found.back().end >= pieceEndMs - 1000 &&
            found.back().start > startMs + 1000) {
            next = found.back().start * audio.sampleRate() / 1000;
            found.pop_back();
        }
        for (const Seg& s : found) {
            segments.append(QJsonObject{{QStringLiteral("start_ms"), std::min(s.start, audioMs)},
                                        {QStringLiteral("end_ms"), std::min(s.end, audioMs)},
                                        {QStringLiteral("text"), s.text}});
            if (!s.text.isEmpty()) {
                parts << s.text;
                context = context.isEmpty() ? s.text : context + u' ' + s.text;
            }
        }
        context = context.right(500);
        at = next;
        turn.reset();
    }
    const QString text = parts.join(u' ');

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
