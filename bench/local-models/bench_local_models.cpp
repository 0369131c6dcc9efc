// Real-time factor of "transcribe_audio" (base-shaped speech model, 1 and 4 threads) and tokens
// per second of "generate" (Qwen2.5-0.5B-shaped model, 1 and 4 threads), on random-weight models.
// Each figure is printed beside a reference measured in the same run: the time to stream the
// model's weights through memory once (the floor under every decoded token). Last, how long the
// application's live window takes while another program transcribes whole recordings, beside
// the same window with the engine to itself.
#include "MLSupervisor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray wav(int seconds)
{
    QByteArray pcm;
    for (int i = 0; i < 16000 * seconds; ++i) {
        const qint16 s = qint16(6000 * std::sin(2 * M_PI * (220 + (i / 8000) % 5 * 60) * i / 16000.0));
        pcm.append(reinterpret_cast<const char*>(&s), 2);
    }
    QByteArray h("RIFF");
    auto u32 = [&](quint32 v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](quint16 v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    u32(quint32(36 + pcm.size()));
    h.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    h.append("data");
    u32(quint32(pcm.size()));
    return h + pcm;
}

// Milliseconds to read every byte of the file once from memory (after it is cached).
double streamMs(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    std::vector<char> copy(size_t(bytes.size()));
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        std::memcpy(copy.data(), bytes.constData(), copy.size());
        best = std::min(best, double(t.nsecsElapsed()) / 1e6);
    }
    return best;
}

std::unique_ptr<MLSupervisor> start(MLSupervisor::Binary binary, const QString& libexec, int threads)
{
    qputenv("KESTRELON_ML_THREADS", QByteArray::number(threads));
    // The socket folder is the supervisor's own choice, the one the processes listen in.
    MLSupervisor::Options options;
    options.executableDirectory = libexec;
    auto supervisor = std::make_unique<MLSupervisor>(binary, options);
    supervisor->ensureRunning();
    return supervisor;
}

// "bench_local_models --other-program SOCKET LINE": another program of the user, sending the
// request line again and again, each on a connection of its own, until it is killed.
int otherProgram(const char* socket, const char* lineFile)
{
    QFile file(QString::fromLocal8Bit(lineFile));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray line = file.readAll();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket, sizeof address.sun_path - 1);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size()) {
            char reply[4096];
            for (ssize_t n = ::recv(fd, reply, sizeof reply, 0);
                 n > 0 && !std::memchr(reply, '\n', size_t(n)); n = ::recv(fd, reply, sizeof reply, 0)) {
            }
        }
        ::close(fd);
        ::usleep(5000);
    }
}

// The median of a few live windows' round trips, in milliseconds.
double windowMs(MLSupervisor& whisper, const QString& audio, const QString& model)
{
    MLTranscribeStreamRequest request;
    request.session_id = QStringLiteral("bench");
    request.audio_path = audio;
    request.model_path = model;
    std::vector<double> took;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        whisper.sendRequest<MLTranscribeStreamResponse>(QStringLiteral("transcribe_stream"), request, 600);
        took.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--other-program") == 0)
        return otherProgram(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QStringLiteral("/tmp/kmb-XXXXXX"));
    const QString data = dir.path() + QStringLiteral("/data");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    // A private runtime folder, so the run neither meets nor replaces the user's own processes.
    const QString runtime = dir.path() + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString models = data + QStringLiteral("/kestrelon/models/bench");
    QDir().mkpath(models);
    const QString speechModel = models + QStringLiteral("/ggml-base.en.bin");
    const QString languageModel = models + QStringLiteral("/qwen2.5-0.5b.gguf");
    if (QProcess::execute(QStringLiteral(MODEL_MAKER), {QStringLiteral("whisper-base"), speechModel}) != 0 ||
        QProcess::execute(QStringLiteral(MODEL_MAKER), {QStringLiteral("qwen-0.5b"), languageModel}) != 0) {
        std::fprintf(stderr, "cannot make the models\n");
        return 1;
    }
    // Random weights decode every window to its length limit through every temperature retry:
    // the worst case of real speech, so a short recording keeps the run bearable.
    const int audioSeconds = 10;
    const QString audio = dir.path() + QStringLiteral("/recording.wav");
    {
        QFile f(audio);
        f.open(QIODevice::WriteOnly);
        f.write(wav(audioSeconds));
    }
    // Another build's programs may be measured in the same run conditions: bench_local_models [LIBEXEC].
    const QString libexec = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(STAGE_LIBEXEC);

    std::printf("reference: one pass over the weights in memory: speech %.1f ms, language %.1f ms\n",
                streamMs(speechModel), streamMs(languageModel));
    std::fflush(stdout);

    MLGenerateRequest request;
    request.model_path = languageModel;
    request.prompt =
        QStringLiteral("<|im_start|>user\nList the action items.<|im_end|>\n<|im_start|>assistant\n");
    request.temperature = 0.7f;
    request.min_p = 0.05f;
    request.n_ctx = 4096;
    for (int threads : {1, 4}) {
        auto llama = start(MLSupervisor::Binary::llama, libexec, threads);
        auto timed = [&](qint64 tokens) {
            request.max_tokens = tokens;
            const auto reply =
                llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 600);
            return std::make_pair(reply.token_count, double(reply.elapsed_ms));
        };
        timed(4); // loads the model
        // The difference of a long and a short run: decoding alone, without the prompt.
        double best = 0;
        for (int run = 0; run < 3; ++run) {
            const auto [shortTokens, shortMs] = timed(16);
            const auto [longTokens, longMs] = timed(144);
            if (longMs > shortMs)
                best = std::max(best, double(longTokens - shortTokens) / ((longMs - shortMs) / 1000.0));
        }
        std::printf("generate, 0.5B-shaped model, %d thread%s: %.1f tokens/s (reference before this work: "
                    "%s)\n",
                    threads, threads == 1 ? "" : "s", best, threads == 1 ? "40-48" : "none");
        std::fflush(stdout);
        const QString socket = llama->socketPath().value_or(QString());
        llama.reset();
        QFile::remove(socket);
    }

    for (int threads : {1, 4}) {
        auto whisper = start(MLSupervisor::Binary::whisper, libexec, threads);
        MLTranscribeRequest request;
        request.audio_path = audio;
        request.model_path = speechModel;
        request.initial_prompt = QStringLiteral("Recording of a business or engineering meeting.");
        whisper->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                   MLWarmEngineRequest{speechModel}, 60);
        const auto reply =
            whisper->sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"), request, 3600);
        const double factor = double(reply.elapsed_ms) / (audioSeconds * 1000.0);
        std::printf("transcribe_audio, base-shaped model, %d thread%s: real-time factor %.3f "
                    "(%d s of audio; reference before this work: %s)\n",
                    threads, threads == 1 ? "" : "s", factor, audioSeconds, threads == 1 ? "0.26" : "0.08");
        std::fflush(stdout);
        const QString socket = whisper->socketPath().value_or(QString());
        whisper.reset();
        QFile::remove(socket);
    }

    {
        // Another program sends a two-minute recording again and again while the application's
        // ten-second windows come.
        auto whisper = start(MLSupervisor::Binary::whisper, libexec, 4);
        const QString socket = whisper->socketPath().value_or(QString());
        const QString recording = dir.path() + QStringLiteral("/long.wav");
        QFile longFile(recording);
        longFile.open(QIODevice::WriteOnly);
        longFile.write(wav(120));
        longFile.close();
        MLTranscribeRequest other;
        other.audio_path = recording;
        other.model_path = speechModel;
        const QString lineFile = dir.path() + QStringLiteral("/other.line");
        QFile line(lineFile);
        line.open(QIODevice::WriteOnly);
        line.write(LocalModelProtocol::encodeRequestLine(QStringLiteral("transcribe_audio"), other.toJson()));
        line.close();
        whisper->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                   MLWarmEngineRequest{speechModel}, 60);
        const double alone = windowMs(*whisper, audio, speechModel);
        QProcess program;
        program.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--other-program"), socket, lineFile});
        program.waitForStarted();
        QThread::msleep(2000); // its first recording is under way
        const double shared = windowMs(*whisper, audio, speechModel);
        program.kill();
        program.waitForFinished();
        std::printf("live window (10 s), base-shaped model, 4 threads, while another program transcribes "
                    "whole recordings: %.0f ms (reference, the same window alone: %.0f ms)\n",
                    shared, alone);
        std::fflush(stdout);
        whisper.reset();
        QFile::remove(socket);
    }

    return 0;
}
