#include "LanguageEngine.h"

#include "LineServer.h"
#include "ModelCheck.h"
#include "ProcessMain.h"
#include "RequestFields.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <algorithm>
#include <llama.h>
#include <memory>
#include <vector>

namespace {

using RequestFields::number;
using RequestFields::string;

struct ContextDeleter
{
    void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter
{
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

llama_model_params modelParams()
{
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    return params;
}

} // namespace

int LanguageEngine::checkModel(const char* path)
{
    ModelCheck::limitChild(path);
    llama_backend_init();
    llama_model* model = llama_model_load_from_file(path, modelParams());
    bool readable = model != nullptr;
    if (model) {
        // The first decode too: some metadata the loader accepts (a layer-norm epsilon that is not
        // a number) only trips the engine once it computes.
        llama_context_params cparams = llama_context_default_params();
        cparams.n_ctx = 256;
        cparams.n_batch = 256;
        cparams.n_ubatch = 256;
        cparams.n_threads = std::min(engineThreads(), ModelCheck::maxThreads);
        cparams.n_threads_batch = cparams.n_threads;
        cparams.no_perf = true;
        llama_context* ctx = llama_init_from_model(model, cparams);
        llama_token token = 0;
        readable = ctx && llama_vocab_n_tokens(llama_model_get_vocab(model)) > 0 &&
                   llama_decode(ctx, llama_batch_get_one(&token, 1)) == 0;
        if (ctx)
            llama_free(ctx);
        llama_model_free(model);
    }
    llama_backend_free();
    return readable ? ModelCheck::modelReadable : ModelCheck::modelUnreadable;
}

LanguageEngine::LanguageEngine() : m_gate(QStringLiteral("language engine"), maxWaiting)
{
    llama_backend_init();
}

LanguageEngine::~LanguageEngine()
{
    if (m_model)
        llama_model_free(m_model);
    llama_backend_free();
}

QJsonObject LanguageEngine::handle(const QString& kind, const QJsonObject& payload)
{
    if (kind == QLatin1String("ping"))
        return pingReply();
    if (kind == QLatin1String("model_status"))
        return m_store.status(payload);
    if (kind == QLatin1String("model_download"))
        return m_store.download(payload);
    if (kind == QLatin1String("generate"))
        return generate(payload);
    throw RequestError(QStringLiteral("unsupported kind for the language-model process"));
}

llama_model* LanguageEngine::modelFor(const QString& canonicalPath)
{
    if (m_model && m_loadedPath == canonicalPath)
        return m_model;
    // Checked before the loaded model is let go: a refused file leaves it in place.
    ModelCheck::runChild(canonicalPath);
    if (m_model) {
        llama_model_free(m_model);
        m_model = nullptr;
        m_loadedPath.clear();
    }
    m_model = llama_model_load_from_file(canonicalPath.toLocal8Bit().constData(), modelParams());
    if (!m_model)
        throw RequestError(QStringLiteral("the model file could not be loaded"));
    m_loadedPath = canonicalPath;
    return m_model;
}

QJsonObject LanguageEngine::generate(const QJsonObject& payload)
{
    QElapsedTimer timer;
    timer.start();
    const QString path = m_store.resolveModelPath(string(payload, "model_path"));
    const QByteArray prompt = string(payload, "prompt").toUtf8();
    const qint64 maxTokens = qint64(number(payload, "max_tokens", 1, 65536, true));
    const float temperature = float(number(payload, "temperature", 0, 10, false));
    const float minP = float(number(payload, "min_p", 0, 1, false));
    const quint32 seed = quint32(number(payload, "seed", 0, 4294967295.0, true));
    quint32 nCtx = quint32(number(payload, "n_ctx", 0, 4294967295.0, true));
    const QJsonValue stopValue = payload.value(QStringLiteral("stop"));
    if (!stopValue.isArray())
        throw RequestError(QStringLiteral("stop must be an array of strings"));
    std::vector<QByteArray> stops;
    for (const QJsonValue& s : stopValue.toArray()) {
        if (!s.isString())
            throw RequestError(QStringLiteral("stop must be an array of strings"));
        if (!s.toString().isEmpty())
            stops.push_back(s.toString().toUtf8());
    }

    ClientWatch watch;
    const EngineGate::Turn turn = m_gate.enter(watch);
    llama_model* model = modelFor(path);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const quint32 trained = quint32(std::max(0, llama_model_n_ctx_train(model)));
    nCtx = std::clamp<quint32>(nCtx, 512, std::min(maxContext, trained > 0 ? trained : maxContext));

    std::vector<llama_token> tokens(size_t(prompt.size()) + 16);
    int count = llama_tokenize(vocab, prompt.constData(), int(prompt.size()), tokens.data(),
                               int(tokens.size()), true, true);
    if (count < 0) {
        tokens.resize(size_t(-count));
        count = llama_tokenize(vocab, prompt.constData(), int(prompt.size()), tokens.data(),
                               int(tokens.size()), true, true);
    }
    if (count <= 0)
        throw RequestError(QStringLiteral("the prompt gives no tokens"));
    tokens.resize(size_t(count));
    if (tokens.size() >= nCtx)
        throw RequestError(QStringLiteral("the prompt is longer than the context (%1 tokens)").arg(nCtx));

    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = nCtx;
    cparams.n_batch = 512;
    cparams.n_ubatch = 512;
    cparams.n_threads = engineThreads();
    cparams.n_threads_batch = engineThreads();
    cparams.no_perf = true;
    // A generation whose client has gone stops at the next step instead of delaying the next one.
    cparams.abort_callback = &ClientWatch::abortCallback;
    cparams.abort_callback_data = &watch;
    std::unique_ptr<llama_context, ContextDeleter> ctx(llama_init_from_model(model, cparams));
    if (!ctx)
        throw RequestError(QStringLiteral("cannot create a context of %1 tokens").arg(nCtx));

    std::unique_ptr<llama_sampler, SamplerDeleter> sampler(
        llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (temperature <= 0) {
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
    } else {
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_min_p(minP, 1));
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(temperature));
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(seed));
    }

    for (size_t at = 0; at < tokens.size(); at += cparams.n_batch) {
        const int n = int(std::min<size_t>(cparams.n_batch, tokens.size() - at));
        if (llama_decode(ctx.get(), llama_batch_get_one(tokens.data() + at, n)) != 0) {
            if (watch.abandoned())
                ClientWatch::throwAbandoned();
            throw RequestError(QStringLiteral("evaluating the prompt failed"));
        }
    }

    QByteArray text;
    qint64 generated = 0;
    qsizetype cut = -1;
    size_t used = tokens.size();
    while (generated < maxTokens && used < nCtx) {
        llama_token token = llama_sampler_sample(sampler.get(), ctx.get(), -1);
        if (llama_vocab_is_eog(vocab, token))
            break;
        ++generated;
        char piece[256];
        const int n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
        if (n > 0)
            text.append(piece, n);
        // The text ends before the first stop string, wherever it began.
        for (const QByteArray& stop : stops) {
            const qsizetype found = text.indexOf(stop, std::max<qsizetype>(0, text.size() - n - stop.size()));
            if (found >= 0 && (cut < 0 || found < cut))
                cut = found;
        }
        if (cut >= 0)
            break;
        if (llama_decode(ctx.get(), llama_batch_get_one(&token, 1)) != 0) {
            if (watch.abandoned())
                ClientWatch::throwAbandoned();
            throw RequestError(QStringLiteral("generation failed"));
        }
        ++used;
    }
    if (cut >= 0)
        text.truncate(cut);
    return {{QStringLiteral("text"), QString::fromUtf8(text)},
            {QStringLiteral("token_count"), generated},
            {QStringLiteral("elapsed_ms"), timer.elapsed()}};
}
