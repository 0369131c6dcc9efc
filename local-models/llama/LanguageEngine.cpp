#include "LanguageEngine.h"

#include "LineServer.h"
#include "ModelCheck.h"
#include "ProcessMain.h"
#include "RequestFields.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <algorithm>
#include <functional>
#include <llama.h>
#include <memory>
#include <optional>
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

// The serving process reads the model into memory: a file rewritten in place under a mapping
// would kill it with SIGBUS on the next page it reads. The check child may map it (sharing the
// page cache with the load that follows); a file rewritten under it is rightly refused.
llama_model_params modelParams(bool mapped)
{
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    params.use_mmap = mapped;
    return params;
}

struct Completion
{
    QByteArray prompt;
    qint64 maxTokens = 1;
    float temperature = 0;
    float minP = 0;
    quint32 seed = 0;
    quint32 nCtx = 512;
    std::vector<QByteArray> stops;
};

struct Completed
{
    QByteArray text;
    qint64 tokens = 0;
};

// The context length a request gets: its own, within what the model was trained for.
quint32 contextFor(const llama_model* model, quint32 requested)
{
    const quint32 trained = quint32(std::max(0, llama_model_n_ctx_train(model)));
    const quint32 upper =
        std::min(LanguageEngine::maxContext, trained > 0 ? trained : LanguageEngine::maxContext);
    return std::clamp<quint32>(requested, std::min<quint32>(512, upper), upper);
}

// The prompt in batches, then one token at a time until max tokens, an end of turn or a stop
// string: what every generate request runs, and what the model check runs on a short prompt
// (without stop). A step stopped to give way calls giveWay, which returns in the request's next
// turn, and is run again: an aborted step leaves the context as it was before it. Throws
// RequestError.
Completed complete(llama_model* model, const Completion& request, int threads, StopWhen* stop,
                   const std::function<void()>& giveWay)
{
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const QByteArray& prompt = request.prompt;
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
    const quint32 nCtx = contextFor(model, request.nCtx);
    if (tokens.size() >= nCtx)
        throw RequestError(QStringLiteral("the prompt is longer than the context (%1 tokens)").arg(nCtx));

    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = nCtx;
    cparams.n_batch = 512;
    cparams.n_ubatch = 512;
    cparams.n_threads = threads;
    cparams.n_threads_batch = threads;
    cparams.no_perf = true;
    if (stop) {
        // A generation whose client has gone stops at the next step instead of delaying the next
        // one, and another program's gives way to the application's requests.
        cparams.abort_callback = &StopWhen::callback;
        cparams.abort_callback_data = stop;
    }
    std::unique_ptr<llama_context, ContextDeleter> ctx(llama_init_from_model(model, cparams));
    if (!ctx)
        throw RequestError(QStringLiteral("cannot create a context of %1 tokens").arg(nCtx));

    std::unique_ptr<llama_sampler, SamplerDeleter> sampler(
        llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (request.temperature <= 0) {
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
    } else {
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_min_p(request.minP, 1));
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(request.temperature));
        llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(request.seed));
    }

    // One batch of at most n_ubatch tokens per call, so an aborted call leaves nothing of itself.
    const auto decode = [&](llama_token* batch, int n, const char* failure) {
        for (;;) {
            if (stop)
                stop->gaveWay = false;
            const int result = llama_decode(ctx.get(), llama_batch_get_one(batch, n));
            if (result == 0)
                return;
            if (stop && stop->watch->abandoned())
                ClientWatch::throwAbandoned();
            if (result != 2 || !stop || !stop->gaveWay)
                throw RequestError(QString::fromLatin1(failure));
            giveWay();
        }
    };
    for (size_t at = 0; at < tokens.size(); at += cparams.n_batch) {
        const int n = int(std::min<size_t>(cparams.n_batch, tokens.size() - at));
        decode(tokens.data() + at, n, "evaluating the prompt failed");
    }

    Completed result;
    QByteArray& text = result.text;
    qsizetype cut = -1;
    size_t used = tokens.size();
    while (result.tokens < request.maxTokens && used < nCtx) {
        llama_token token = llama_sampler_sample(sampler.get(), ctx.get(), -1);
        if (llama_vocab_is_eog(vocab, token))
            break;
        ++result.tokens;
        char piece[256];
        const int n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
        if (n > 0)
            text.append(piece, n);
        // The text ends before the first stop string, wherever it began.
        for (const QByteArray& stop : request.stops) {
            const qsizetype found = text.indexOf(stop, std::max<qsizetype>(0, text.size() - n - stop.size()));
            if (found >= 0 && (cut < 0 || found < cut))
                cut = found;
        }
        if (cut >= 0)
            break;
        decode(&token, 1, "generation failed");
        ++used;
    }
    if (cut >= 0)
        text.truncate(cut);
    return result;
}

} // namespace

int LanguageEngine::checkModel(const char* path)
{
    ModelCheck::limitChild(path);
    llama_backend_init();
    llama_model* model = llama_model_load_from_file(path, modelParams(true));
    bool readable = model != nullptr;
    if (model) {
        // What a request runs, not just a load: some metadata the loader accepts (a layer-norm
        // epsilon that is not a number) only trips the engine once it computes, and a batch of
        // tokens takes other kernels than a single one.
        Completion request;
        request.prompt = QByteArrayLiteral(
            "<|im_start|>system\nYou are a meeting assistant. Answer briefly and plainly.<|im_end|>\n"
            "<|im_start|>user\nSummarise what the team decided in this meeting and list the action "
            "items with their owners and due dates.<|im_end|>\n<|im_start|>assistant\n");
        request.maxTokens = 4;
        request.temperature = 0.7f;
        request.minP = 0.05f;
        try {
            complete(model, request, std::min(engineThreads(), ModelCheck::maxThreads), nullptr, {});
        } catch (const RequestError&) {
            readable = false;
        }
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
    m_models.reset(); // before the backend goes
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

LanguageEngine::Model LanguageEngine::modelFor(const QString& canonicalPath, bool application)
{
    return m_models.get(
        canonicalPath, application, [] {},
        [&] {
            return llama_model_load_from_file(canonicalPath.toLocal8Bit().constData(), modelParams(false));
        });
}

QJsonObject LanguageEngine::generate(const QJsonObject& payload)
{
    QElapsedTimer timer;
    timer.start();
    const QString path = m_store.resolveModelPath(string(payload, "model_path"));
    Completion request;
    request.prompt = string(payload, "prompt").toUtf8();
    request.maxTokens = qint64(number(payload, "max_tokens", 1, 65536, true));
    request.temperature = float(number(payload, "temperature", 0, 10, false));
    request.minP = float(number(payload, "min_p", 0, 1, false));
    request.seed = quint32(number(payload, "seed", 0, 4294967295.0, true));
    request.nCtx = quint32(number(payload, "n_ctx", 0, 4294967295.0, true));
    const QJsonValue stopValue = payload.value(QStringLiteral("stop"));
    if (!stopValue.isArray())
        throw RequestError(QStringLiteral("stop must be an array of strings"));
    for (const QJsonValue& s : stopValue.toArray()) {
        if (!s.isString())
            throw RequestError(QStringLiteral("stop must be an array of strings"));
        if (!s.toString().isEmpty())
            request.stops.push_back(s.toString().toUtf8());
    }

    ClientWatch watch;
    m_models.prepare(path, watch.application(), [] {});
    // Another program's generation gives way while one of the application's requests waits.
    StopWhen stop{&watch, watch.application() ? nullptr : &m_gate};
    std::optional<EngineGate::Turn> turn(m_gate.enter(watch));
    const Model model = modelFor(path, watch.application());
    const Completed done = complete(model.get(), request, engineThreads(), &stop, [&] {
        turn.reset();
        turn.emplace(m_gate.enter(watch, EngineGate::Entry::resume));
    });
    return {{QStringLiteral("text"), QString::fromUtf8(done.text)},
            {QStringLiteral("token_count"), done.tokens},
            {QStringLiteral("elapsed_ms"), timer.elapsed()}};
}
