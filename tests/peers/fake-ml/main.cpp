// A stand-in for the local model processes. Environment:
//   KESTRELON_FAKE_ML_SOCKET_DIR  folder of the socket (ml.sock, ml-llama.sock: the program's
//                                 name without "kestrelon-")
//   KESTRELON_FAKE_ML_LOG         file that gets one line per start ("start <pid>") and per request
//                                 ("<kind> <compact payload JSON>"); a connection that sent nothing
//                                 logs " - {}", one that sent no JSON object " - raw <n> bytes"
//   KESTRELON_FAKE_ML_MODE        normal, socket_late, socket_never, bound_no_listen, exit_at_once,
//                                 ok_false_no_error, ok_false, empty_payload, missing_payload,
//                                 no_final, final_false, bad_base64, wrong_types, partial_line_close,
//                                 extra_bytes, sleep_past_timeout, close_before_read, other_id
//   KESTRELON_FAKE_ML_MODEL_ROOT  where model_download grows <id>/<file>.partial (the model's full size)
//   KESTRELON_FAKE_ML_FAIL_KINDS  comma-separated kinds answered ok:false ("model exploded")
//   KESTRELON_FAKE_ML_GENERATE_TEXT  the text generate answers ("ok" when unset)
//   KESTRELON_FAKE_ML_CRASH_MODELS   comma-separated model paths: a request naming one kills the
//                                 process with SIGILL once its line is read, after writing its
//                                 request id to the serving mark (<socket name>.serving beside
//                                 the socket), as the real processes mark the request they serve
//   KESTRELON_FAKE_ML_LOAD_MS     the first request naming a model in each process waits this long
//                                 before its reply, as a real process checks and loads the model
//   KESTRELON_FAKE_ML_HOLD_KINDS  comma-separated kinds whose reply waits until the file
//   KESTRELON_FAKE_ML_HOLD_UNTIL  exists (the request is logged first), so a test can act while the
//                                 request waits; held requests are not marked as being served
// Transcription replies "hello" unless the request's audio file exists; then every whole second
// of 16 kHz s16 samples whose first sample is v > 0 reads as the word "w<v>" with start_ms =
// second × 1000, and silent seconds read as nothing, so callers can check overlaps and cuts.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray g_mode;
QString g_log;
QByteArray g_markPath;
std::atomic<bool> g_modelLoaded{false};
QString g_modelRoot;
std::mutex g_logMutex;

void logLine(const QByteArray& line)
{
    if (g_log.isEmpty())
        return;
    std::lock_guard lock(g_logMutex);
    QFile file(g_log);
    if (file.open(QIODevice::Append))
        file.write(line + '\n');
}

void writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (r <= 0)
            return;
        done += r;
    }
}

// The models' real sizes: a finished download has exactly this many bytes (a sparse file here).
qint64 sizeFor(const QString& id)
{
    static const QHash<QString, qint64> sizes{
        {"whisper-small-en-q5_1", 190098681},        {"whisper-medium-en-q5_0", 539225533},
        {"whisper-large-v3-q5_0", 1081140203},       {"qwen-2.5-3b-instruct-q4_k_m", 2104932768},
        {"qwen-2.5-7b-instruct-q4_k_m", 4683074240}, {"qwen-2.5-14b-instruct-q4_k_m", 8988110976},
    };
    return sizes.value(id, 10000);
}

QString fileFor(const QString& id)
{
    static const QHash<QString, QString> files{
        {"whisper-small-en-q5_1", "ggml-small.en-q5_1.bin"},
        {"whisper-medium-en-q5_0", "ggml-medium.en-q5_0.bin"},
        {"whisper-large-v3-q5_0", "ggml-large-v3-q5_0.bin"},
        {"qwen-2.5-3b-instruct-q4_k_m", "qwen2.5-3b-instruct-q4_k_m.gguf"},
        {"qwen-2.5-7b-instruct-q4_k_m", "Qwen2.5-7B-Instruct-Q4_K_M.gguf"},
        {"qwen-2.5-14b-instruct-q4_k_m", "Qwen2.5-14B-Instruct-Q4_K_M.gguf"},
    };
    return files.value(id);
}

QJsonObject replyRecord(const QByteArray& kind, const QJsonObject& request)
{
    if (kind == "ping")
        return {{"version", "fake-1"},
                {"go_version", "none"},
                {"goos", "linux"},
                {"goarch", "amd64"},
                {"pid", qint64(::getpid())}};
    if (kind == "warm_engine")
        return {{"already_loaded", false}, {"load_elapsed_ms", 12}};
    if (kind == "model_status") {
        const QString id = request.value("model_id").toString();
        const QString path = g_modelRoot + '/' + id + '/' + fileFor(id);
        QJsonObject o{{"model_id", id}, {"available", QFileInfo::exists(path)}};
        if (QFileInfo::exists(path))
            o.insert("primary_path", path);
        return o;
    }
    if (kind == "model_download") {
        const QString id = request.value("model_id").toString();
        const QString folder = g_modelRoot + '/' + id;
        QDir().mkpath(folder);
        const QString path = folder + '/' + fileFor(id);
        QFile partial(path + ".partial");
        partial.open(QIODevice::WriteOnly);
        for (int i = 0; i < 10; ++i) {
            partial.write(QByteArray(1000, 'x'));
            partial.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        partial.resize(sizeFor(id));
        partial.close();
        QFile::remove(path);
        QFile::rename(path + ".partial", path);
        return {{"model_id", id},
                {"bytes_downloaded", sizeFor(id)},
                {"primary_path", path},
                {"elapsed_ms", 1500}};
    }
    if ((kind == "transcribe_audio" || kind == "transcribe_stream") &&
        QFileInfo::exists(request.value("audio_path").toString())) {
        QFile audio(request.value("audio_path").toString());
        audio.open(QIODevice::ReadOnly);
        const QByteArray pcm = audio.readAll();
        QJsonArray segments;
        QStringList words;
        for (qsizetype second = 0; (second + 1) * 32000 <= pcm.size(); ++second) {
            const auto* at = reinterpret_cast<const uchar*>(pcm.constData() + second * 32000);
            const int value = qint16(at[0] | (at[1] << 8));
            if (value <= 0)
                continue;
            const QString word = QStringLiteral("w%1").arg(value);
            words << word;
            segments.append(QJsonObject{
                {"start_ms", second * 1000}, {"end_ms", second * 1000 + 1000}, {"text", " " + word}});
        }
        QJsonObject o{
            {"text", " " + words.join(' ')}, {"segments", segments}, {"language", "en"}, {"elapsed_ms", 7}};
        if (kind == "transcribe_stream")
            o.insert("session_id", request.value("session_id"));
        return o;
    }
    if (kind == "transcribe_audio" || kind == "transcribe_stream") {
        QJsonObject o{
            {"text", "hello"},
            {"segments", QJsonArray{QJsonObject{{"start_ms", 0}, {"end_ms", 500}, {"text", "hello"}}}},
            {"language", "en"},
            {"elapsed_ms", 3}};
        if (kind == "transcribe_stream")
            o.insert("session_id", request.value("session_id"));
        return o;
    }
    if (kind == "generate") {
        const QByteArray scripted = qgetenv("KESTRELON_FAKE_ML_GENERATE_TEXT");
        return {{"text", scripted.isNull() ? QStringLiteral("ok") : QString::fromUtf8(scripted)},
                {"token_count", 1},
                {"elapsed_ms", 2}};
    }
    return {};
}

void serve(int fd)
{
    if (g_mode == "close_before_read") {
        ::close(fd);
        return;
    }
    QByteArray line;
    char byte;
    while (::read(fd, &byte, 1) == 1 && byte != '\n')
        line.append(byte);
    const QJsonObject envelope = QJsonDocument::fromJson(line).object();
    const QByteArray kind = envelope.value("kind").toString().toUtf8();
    const QByteArray payload = QByteArray::fromBase64(envelope.value("payload").toString().toLatin1());
    if (!line.isEmpty() && envelope.isEmpty()) {
        // Bytes that are no request (another protocol's): logged by count alone.
        logLine(" - raw " + QByteArray::number(line.size()) + " bytes");
        ::close(fd);
        return;
    }
    logLine(kind + ' ' + (envelope.contains("payload") ? payload : QByteArray("-")) + ' ' +
            QJsonDocument(envelope).toJson(QJsonDocument::Compact));
    const QJsonObject request = QJsonDocument::fromJson(payload).object();
    const QString model = request.value("model_path").toString();
    if (!model.isEmpty() &&
        QString::fromLocal8Bit(qgetenv("KESTRELON_FAKE_ML_CRASH_MODELS")).split(',').contains(model)) {
        // As an engine would on an instruction this processor lacks; no core file.
        QFile mark(QString::fromLocal8Bit(g_markPath));
        if (mark.open(QIODevice::WriteOnly | QIODevice::Truncate))
            mark.write(envelope.value("request_id").toString().toUtf8() + '\n');
        mark.close();
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(SIGILL, SIG_DFL);
        std::raise(SIGILL);
    }
    if (!model.isEmpty() && !g_modelLoaded.exchange(true))
        std::this_thread::sleep_for(
            std::chrono::milliseconds(qEnvironmentVariableIntValue("KESTRELON_FAKE_ML_LOAD_MS")));
    const QString holdUntil = QString::fromLocal8Bit(qgetenv("KESTRELON_FAKE_ML_HOLD_UNTIL"));
    const bool held = qgetenv("KESTRELON_FAKE_ML_HOLD_KINDS").split(',').contains(kind);
    while (held && !holdUntil.isEmpty() && !QFileInfo::exists(holdUntil))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    QJsonObject reply{{"request_id", g_mode == "other_id"
                                         ? QStringLiteral("00000000-0000-0000-0000-000000000000")
                                         : envelope.value("request_id").toString()},
                      {"ok", true},
                      {"final", g_mode != "final_false"}};
    const QByteArray record = QJsonDocument(replyRecord(kind, request)).toJson(QJsonDocument::Compact);
    reply.insert("payload", QString::fromLatin1(record.toBase64()));
    QByteArray tail = "\n";
    if (qgetenv("KESTRELON_FAKE_ML_FAIL_KINDS").split(',').contains(kind)) {
        reply = {{"request_id", envelope.value("request_id")},
                 {"ok", false},
                 {"final", true},
                 {"error", "model exploded"}};
    } else if (g_mode == "ok_false_no_error") {
        reply = {{"request_id", "x"}, {"ok", false}, {"final", true}};
    } else if (g_mode == "ok_false") {
        reply = {{"request_id", "x"}, {"ok", false}, {"final", true}, {"error", "model exploded"}};
    } else if (g_mode == "empty_payload") {
        reply.insert("payload", "");
    } else if (g_mode == "missing_payload") {
        reply.remove("payload");
    } else if (g_mode == "no_final") {
        reply.remove("final");
    } else if (g_mode == "bad_base64") {
        reply.insert("payload", "!!not*base64!!");
    } else if (g_mode == "wrong_types") {
        reply.insert("ok", "yes");
    } else if (g_mode == "partial_line_close") {
        writeAll(fd, QByteArray("{\"request_id\""));
        ::close(fd);
        return;
    } else if (g_mode == "extra_bytes") {
        tail = "\n{\"garbage\":true}\nmore";
    } else if (g_mode == "sleep_past_timeout") {
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    writeAll(fd, QJsonDocument(reply).toJson(QJsonDocument::Compact) + tail);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const QString name = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "kestrelon-ml")).fileName();
    g_mode = qgetenv("KESTRELON_FAKE_ML_MODE");
    if (g_mode.isEmpty())
        g_mode = "normal";
    g_log = QString::fromLocal8Bit(qgetenv("KESTRELON_FAKE_ML_LOG"));
    g_modelRoot = QString::fromLocal8Bit(qgetenv("KESTRELON_FAKE_ML_MODEL_ROOT"));
    const QByteArray dir = qgetenv("KESTRELON_FAKE_ML_SOCKET_DIR");
    logLine("start " + QByteArray::number(::getpid()) + ' ' + name.toUtf8());
    if (dir.isEmpty() || g_mode == "socket_never") {
        for (;;)
            ::pause();
    }
    const QString prefix = QStringLiteral("kestrelon-");
    const QByteArray base = dir + '/' + (name.startsWith(prefix) ? name.mid(prefix.size()) : name).toUtf8();
    const QByteArray path = base + ".sock";
    g_markPath = base + ".serving";
    if (g_mode == "socket_late")
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // Bound under a temporary name and renamed once listening, so the file appears ready.
    const bool listens = g_mode != "exit_at_once" && g_mode != "bound_no_listen";
    // No longer than the socket's own name, so a path that fits also fits while binding.
    const QByteArray bindPath = listens ? QByteArray(dir + "/.f" + QByteArray::number(::getpid(), 36)) : path;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // 73: the status of a model process that cannot listen.
    if (size_t(bindPath.size()) >= sizeof address.sun_path)
        return 73;
    std::memcpy(address.sun_path, bindPath.constData(), size_t(bindPath.size()));
    ::unlink(bindPath.constData());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 73;
    if (g_mode == "exit_at_once")
        return 0; // leaves the socket file behind with nobody listening
    if (g_mode == "bound_no_listen") {
        for (;;)
            ::pause();
    }
    ::listen(listener, 16);
    if (::rename(bindPath.constData(), path.constData()) != 0)
        return 2;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread(serve, fd).detach();
    }
}
