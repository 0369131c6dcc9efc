#include "LanguageEngine.h"

#include "LineServer.h"
#include "ProcessMain.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <llama.h>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

QString stringField(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        throw RequestError(QStringLiteral("%1 must be a string").arg(QLatin1String(key)));
    return v.toString();
}

double numberField(const QJsonObject& o, const char* key, double low, double high, bool whole)
{
    const QJsonValue v = o.value(QLatin1String(key));
    const double d = v.toDouble(std::nan(""));
    if (!v.isDouble() || !std::isfinite(d) || d < low || d > high || (whole && std::trunc(d) != d))
        throw RequestError(QStringLiteral("%1 is out of range").arg(QLatin1String(key)));
    return d;
}

struct ContextDeleter
{
    void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter
{
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// The engine ends the whole process on some damaged files (an assertion in its loader) instead of
// failing the load: a new model is loaded once in a child process of this program first.
void checkModelInChildProcess(const QString& canonicalPath)
{
    QByteArray path = canonicalPath.toLocal8Bit();
    char name[] = "kestrelon-ml-llama";
    char option[] = "--check-model";
    char* argv[] = {name, option, path.data(), nullptr};
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
        error != 0)
        throw RequestError(QStringLiteral("cannot check the model file: %1")
                               .arg(QString::fromLocal8Bit(std::strerror(error))));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            throw RequestError(QStringLiteral("cannot check the model file"));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == LanguageEngine::modelReadable)
        return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == LanguageEngine::modelUnreadable)
        throw RequestError(QStringLiteral("the model file could not be loaded"));
    throw RequestError(QStringLiteral("the model file is damaged: the engine stopped reading it (%1)")
                           .arg(WIFSIGNALED(status)
                                    ? QString::fromLocal8Bit(strsignal(WTERMSIG(status)))
                                    : QStringLiteral("exit status %1").arg(WEXITSTATUS(status))));
}

llama_model_params modelParams()
{
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    return params;
}

} // namespace

int LanguageEngine::checkModel(const char* path)
{
    // An assertion here is expected for a damaged file: no backtrace, no core file.
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    llama_backend_init();
    llama_model* model = llama_model_load_from_file(path, modelParams());
    const bool loaded = model != nullptr;
    if (model)
        llama_model_free(model);
    llama_backend_free();
    return loaded ? modelReadable : modelUnreadable;
}

LanguageEngine::LanguageEngine()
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
    if (m_model) {
        llama_model_free(m_model);
        m_model = nullptr;
        m_loadedPath.clear();
    }
    checkModelInChildProcess(canonicalPath);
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
    const QString path = m_store.resolveModelPath(stringField(payload, "model_path"));
    const QByteArray prompt = stringField(payload, "prompt").toUtf8();
    const qint64 maxTokens = qint64(numberField(payload, "max_tokens", 1, 65536, true));
    const float temperature = float(numberField(payload, "temperature", 0, 10, false));
    const float minP = float(numberField(payload, "min_p", 0, 1, false));
    const quint32 seed = quint32(numberField(payload, "seed", 0, 4294967295.0, true));
    quint32 nCtx = quint32(numberField(payload, "n_ctx", 0, 4294967295.0, true));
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

    std::lock_guard lock(m_engineMutex);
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
        if (llama_decode(ctx.get(), llama_batch_get_one(tokens.data() + at, n)) != 0)
            throw RequestError(QStringLiteral("evaluating the prompt failed"));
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
        if (llama_decode(ctx.get(), llama_batch_get_one(&token, 1)) != 0)
            throw RequestError(QStringLiteral("generation failed"));
        ++used;
    }
    if (cut >= 0)
        text.truncate(cut);
    return {{QStringLiteral("text"), QString::fromUtf8(text)},
            {QStringLiteral("token_count"), generated},
            {QStringLiteral("elapsed_ms"), timer.elapsed()}};
}
