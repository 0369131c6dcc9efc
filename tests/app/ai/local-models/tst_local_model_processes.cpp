// The real kestrelon-ml and kestrelon-ml-llama, started by the supervisor from a private install
// folder, with random-weight models from kestrelon-model-maker and a loopback download peer.
#include "DialSocket.h"
#include "FloodPrograms.h"
#include "MLSupervisor.h"
#include "ModelDownloadProgressMonitor.h"
#include "ProcessStatus.h"
#include "SpeechModelDamage.h"
#include "TestFiles.h"
#include "WhisperModelPreference.h"
#include "core/Clock.h"
#include "core/FileIdentity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Damage = std::function<void(QByteArray&)>;
Q_DECLARE_METATYPE(Damage)

namespace {

// Serves GET <path> with a body of the configured size, in slices, so a download takes a while.
class DownloadPeer : public QObject
{
public:
    qint64 bodyBytes = 0;
    int slices = 20;
    int sliceDelayMs = 100;
    QStringList paths;

    DownloadPeer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            m_request[socket] += socket->readAll();
            if (!m_request[socket].contains("\r\n\r\n"))
                return;
            paths << QString::fromLatin1(m_request[socket].split(' ').value(1));
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          QByteArray::number(bodyBytes) + "\r\nConnection: close\r\n\r\n");
            auto sent = std::make_shared<qint64>(0);
            auto timer = new QTimer(socket);
            const qint64 slice = std::max<qint64>(1, bodyBytes / slices + 1);
            connect(timer, &QTimer::timeout, socket, [socket, timer, sent, slice, this] {
                const qint64 n = std::min(slice, bodyBytes - *sent);
                if (n > 0)
                    socket->write(QByteArray(int(n), '\x5a'));
                *sent += n;
                if (*sent >= bodyBytes) {
                    timer->stop();
                    socket->disconnectFromHost();
                }
            });
            timer->start(sliceDelayMs);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_request;
};

QByteArray wav(int seconds)
{
    QByteArray pcm;
    for (int i = 0; i < 16000 * seconds; ++i) {
        const qint16 s = qint16(6000 * std::sin(2 * M_PI * 330 * i / 16000.0) * ((i / 4000) % 2 ? 1.0 : 0.1));
        pcm.append(reinterpret_cast<const char*>(&s), 2);
    }
    QByteArray header("RIFF");
    auto u32 = [&](quint32 v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](quint16 v) { header.append(reinterpret_cast<const char*>(&v), 2); };
    u32(quint32(36 + pcm.size()));
    header.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    header.append("data");
    u32(quint32(pcm.size()));
    return header + pcm;
}

// Waits for fn's result while the main thread keeps delivering (progress callbacks, the peer).
template <typename F> auto waitFor(F fn, int timeoutMs = 240000)
{
    auto future = std::async(std::launch::async, fn);
    QElapsedTimer timer;
    timer.start();
    while (future.wait_for(10ms) != std::future_status::ready && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return future.get();
}

// One raw request line, for what the supervisor never sends.
QByteArray rawExchange(const QString& path, const QByteArray& line)
{
    const int fd = dialUnixSocket(path);
    if (fd < 0)
        return {};
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t r = ::send(fd, line.constData() + done, size_t(line.size() - done), MSG_NOSIGNAL);
        if (r <= 0)
            break;
        done += r;
    }
    QByteArray reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        reply.append(c);
    ::close(fd);
    return reply;
}

// LD_PRELOAD for a model process with the batch fault; a sanitizer build's runtime must come first.
QByteArray batchFaultPreload()
{
    QByteArray preload;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libasan.so"))
                *static_cast<QByteArray*>(data) = QByteArray(info->dlpi_name) + ':';
            return 0;
        },
        &preload);
    return preload + BATCH_FAULT;
}

} // namespace

class LocalModelProcessesTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime{QStringLiteral("/tmp/kml-XXXXXX")};
    QString m_prefix;
    QString m_container;
    QString m_models;
    QString m_tinyModel;
    QString m_toyModel;
    DownloadPeer m_peer;
    std::unique_ptr<MLSupervisor> m_whisper;
    std::unique_ptr<MLSupervisor> m_llama;

    MLTranscribeRequest transcribeRequest(const QString& audio) const
    {
        MLTranscribeRequest r;
        r.audio_path = audio;
        r.model_path = m_tinyModel;
        r.initial_prompt = QStringLiteral("Meeting transcript.");
        return r;
    }

    MLGenerateRequest generateRequest(qint64 maxTokens, quint32 seed) const
    {
        MLGenerateRequest r;
        r.model_path = m_toyModel;
        r.prompt = QStringLiteral("<|im_start|>user\nWhat is next?<|im_end|>\n<|im_start|>assistant\n");
        r.max_tokens = maxTokens;
        r.temperature = 0.7f;
        r.min_p = 0.05f;
        r.seed = seed;
        r.n_ctx = 16384;
        return r;
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        return writeTestFile(m_dir.path() + u'/' + name, bytes);
    }

    void expectError(const std::function<void()>& request, const QString& contains)
    {
        try {
            request();
            QFAIL("a bad request was served");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorCase(), MLSupervisorError::Case::rpcReturnedError);
            QVERIFY2(error.message().contains(contains), qPrintable(error.message()));
        }
    }

    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString writeModel(const QString& name, const QByteArray& bytes)
    {
        return writeTestFile(m_models + QStringLiteral("/test/") + name, bytes);
    }

    // Threads of a process, from /proc.
    static int threadsOf(qint64 pid)
    {
        return int(QDir(QStringLiteral("/proc/%1/task").arg(pid))
                       .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                       .size());
    }

    MLTranscribeStreamResponse liveWindow(const QString& session, const QString& audio, double timeout = 30)
    {
        MLTranscribeStreamRequest r;
        r.session_id = session;
        r.audio_path = audio;
        r.model_path = m_tinyModel;
        return m_whisper->sendRequest<MLTranscribeStreamResponse>(QStringLiteral("transcribe_stream"), r,
                                                                  timeout);
    }

    // A model process of its own in a runtime folder of its own, started by a supervisor as the
    // application starts it (so this test is its application). Ended with the supervisor. Sets
    // XDG_RUNTIME_DIR to runtime (the caller restores it), so a process the supervisor starts
    // again listens there too.
    [[nodiscard]] std::unique_ptr<MLSupervisor> ownProcess(MLSupervisor::Binary binary,
                                                           const QString& runtime, LocalModelStops* stops)
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        MLSupervisor::Options options;
        options.executableDirectory = m_prefix + QStringLiteral("/libexec/kestrelon");
        const QString container = runtime + QStringLiteral("/kestrelon");
        options.container = [container] { return std::optional<QString>(container); };
        options.stops = stops;
        auto supervisor = std::make_unique<MLSupervisor>(binary, options);
        supervisor->ensureRunning();
        return supervisor;
    }

    // A request line as another program would send it.
    static QByteArray requestLine(const QString& kind, const QJsonObject& payload)
    {
        return "{\"request_id\":\"other\",\"kind\":\"" + kind.toLatin1() + "\",\"payload\":\"" +
               QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64() + "\"}\n";
    }

    // A random-weight model of kestrelon-model-maker's kind in the test models, made once.
    QString madeModel(const QString& kind, const QString& file)
    {
        const QString path = m_models + QStringLiteral("/test/") + file;
        if (!QFile::exists(path) && QProcess::execute(QStringLiteral(MODEL_MAKER), {kind, path}) != 0)
            QTest::qFail(qPrintable(QStringLiteral("kestrelon-model-maker %1 failed").arg(kind)), __FILE__,
                         __LINE__);
        return path;
    }

    // The out-of-memory killer ends the process three times while a whole recording of ours holds
    // the engine and a live window of ours on a second model waits its turn: each death counts
    // against the recording's model only, which is then stopped (refused at once, nothing started
    // for it), while the second model is served.
    void ourRequestsDieWithTheProcess(MLSupervisor& supervisor, LocalModelStops& stops, const QString& folder,
                                      const std::function<QString(const QString&)>& window)
    {
        const QString recording = writeTestFile(folder + QStringLiteral("/recording.wav"), wav(120));
        const QString second = m_models + QStringLiteral("/test/ggml-tiny-second.bin");
        if (!QFile::exists(second))
            QVERIFY(QFile::copy(m_tinyModel, second));
        const QString mark = QFileInfo(*supervisor.socketPath()).path() + QStringLiteral("/ml.serving");
        // A restarted process checks and loads the model before it serves: on a loaded machine that
        // may take most of the request's own time.
        constexpr int wholeSeconds = 120;
        const auto whole = [&]() -> QString {
            try {
                supervisor.sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"),
                                                             transcribeRequest(recording), wholeSeconds);
                return QStringLiteral("answered");
            } catch (const MLSupervisorError& error) {
                return error.errorDescription();
            }
        };
        for (int round = 0; round < LocalModelStops::crashLimit; ++round) {
            const qint64 serving = supervisor.heldProcessID();
            // A restarted process keeps its predecessor's mark until it serves.
            const QByteArray before = readAll(mark);
            auto served = std::async(std::launch::async, whole);
            // The process marks the request its engine serves: ours, the only one there.
            const auto marked = [&] {
                const QByteArray now = readAll(mark);
                return !now.trimmed().isEmpty() && now != before;
            };
            const auto ended = [&] {
                return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            };
            QTRY_VERIFY2_WITH_TIMEOUT(marked() || ended(),
                                      qPrintable(QStringLiteral("round %1: the mark still reads \"%2\"")
                                                     .arg(round)
                                                     .arg(QString::fromUtf8(readAll(mark).trimmed()))),
                                      wholeSeconds * 1000);
            if (!marked())
                QFAIL(qPrintable(QStringLiteral("round %1 ended unserved: ").arg(round) + served.get()));
            const QByteArray ours = readAll(mark);
            const qsizetype connections = processSockets(serving);
            auto waiting = std::async(std::launch::async, [&] { return window(second); });
            QTRY_VERIFY_WITH_TIMEOUT(processSockets(serving) > connections, 10000); // accepted, unserved
            QCOMPARE(readAll(mark), ours);
            QCOMPARE(::kill(pid_t(serving), SIGKILL), 0);
            QVERIFY(waitFor([&] { return served.get(); }).contains(QStringLiteral("EOF")));
            // Reset when its line was still unread.
            const QString cut = waitFor([&] { return waiting.get(); });
            QVERIFY2(cut.contains(QStringLiteral("EOF")) || cut.contains(QStringLiteral("reset")),
                     qPrintable(cut));
            QTRY_VERIFY_WITH_TIMEOUT(supervisor.heldProcessID() != serving, 5000);
            // Started again once the restart back-off has passed.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    try {
                        supervisor.ensureRunning();
                    } catch (const MLSupervisorError&) {
                    }
                    return supervisor.heldProcessID() > 0;
                }(),
                10000);
        }
        const std::optional<LocalModelStops::Stop> stop = stops.stopFor(m_tinyModel);
        QVERIFY(stop);
        QCOMPARE(stop->crashes, LocalModelStops::crashLimit);
        QCOMPARE(stop->signal, QStringLiteral("SIGKILL"));
        QVERIFY(!stops.stopFor(second));
        const qint64 running = supervisor.heldProcessID();
        const QString refused = whole();
        QVERIFY2(
            refused.startsWith(QStringLiteral("ML binary stopped for this model: kestrelon-ml was killed "
                                              "by SIGKILL 3 times in a row on this model")),
            qPrintable(refused));
        QCOMPARE(waitFor([&] { return window(second); }), QStringLiteral("answered"));
        QCOMPARE(supervisor.heldProcessID(), running);
    }

    // Another program's whole recording while our live windows come every 5 s, as the live driver
    // sends them: ours are answered in time, and the recording finishes too, its work kept over
    // the turns it gives our windows.
    void aWholeRecordingFinishesBesideOurWindows(const QString& lineFile, const QString& socket,
                                                 const std::function<QString()>& window)
    {
        QProcess other;
        other.start(QStringLiteral(SOCKET_FLOOD),
                    {socket, QStringLiteral("1"), QStringLiteral("one-request"), lineFile});
        QVERIFY(other.waitForStarted(10000));
        const auto stop = qScopeGuard([&] {
            other.kill();
            other.waitForFinished(5000);
        });
        QStringList outcomes;
        QElapsedTimer all;
        all.start();
        while (other.state() != QProcess::NotRunning && all.elapsed() < 240000) {
            QElapsedTimer took;
            took.start();
            const QString outcome = waitFor(window);
            outcomes << outcome + QStringLiteral(" in %1 ms").arg(took.elapsed());
            while (took.elapsed() < 5000 && other.state() != QProcess::NotRunning)
                QTest::qWait(50);
        }
        qInfo().noquote() << "the recording took" << all.elapsed()
                          << "ms; our windows:" << outcomes.join(u',');
        QVERIFY2(
            other.state() == QProcess::NotRunning,
            qPrintable(QStringLiteral("the recording was not transcribed within %1 ms").arg(all.elapsed())));
        const QByteArray reply = other.readAllStandardOutput().trimmed();
        QVERIFY2(QJsonDocument::fromJson(reply).object().value(QStringLiteral("ok")).toBool(),
                 reply.constData());
        QVERIFY2(outcomes.filter(QRegularExpression(QStringLiteral("^answered in"))).size() ==
                     outcomes.size(),
                 qPrintable(outcomes.join(u'\n')));
    }

    void expectStillServing()
    {
        QVERIFY(m_whisper->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid > 0);
        QVERIFY(m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid > 0);
    }

private slots:
    void initTestCase()
    {
        // A private installation: the processes find their bundle information (with the loopback
        // download base) two folders above their own.
        m_prefix = m_dir.path() + QStringLiteral("/prefix");
        const QString libexec = m_prefix + QStringLiteral("/libexec/kestrelon");
        QDir().mkpath(libexec);
        QDir().mkpath(m_prefix + QStringLiteral("/share/kestrelon"));
        for (const QFileInfo& item :
             QDir(QStringLiteral(STAGE_LIBEXEC)).entryInfoList(QDir::Files | QDir::System)) {
            if (item.fileName().startsWith(QLatin1String("kestrelon-ml")))
                QVERIFY(QFile::copy(item.absoluteFilePath(), libexec + u'/' + item.fileName()));
            else if (item.fileName().contains(QLatin1String(".so")))
                QVERIFY(QFile::link(item.absoluteFilePath(), libexec + u'/' + item.fileName()));
        }
        QFile info(m_prefix + QStringLiteral("/share/kestrelon/Info.json"));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(QJsonDocument(QJsonObject{{"CFBundleShortVersionString", "0.1.0"},
                                             {"KestrelonModelsBaseURL",
                                              QStringLiteral("http://127.0.0.1:%1/").arg(m_peer.port())}})
                       .toJson());
        info.close();

        // A long home folder (as many users have) with the usual short runtime folder: the
        // sockets must not depend on how deep the home lies.
        const QString data =
            m_dir.path() + QStringLiteral("/home/christopher.montgomery.example/.local/share");
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        const QString runtime = m_runtime.path();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        qputenv("KESTRELON_TEST_ALLOW_LOOPBACK_HTTP", "1");
        qputenv("KESTRELON_ML_THREADS", "2");
        m_container = runtime + QStringLiteral("/kestrelon");
        m_models = data + QStringLiteral("/kestrelon/models");
        QDir().mkpath(m_models + QStringLiteral("/test"));
        m_tinyModel = m_models + QStringLiteral("/test/ggml-tiny.en.bin");
        m_toyModel = m_models + QStringLiteral("/test/toy.gguf");
        QCOMPARE(
            QProcess::execute(QStringLiteral(MODEL_MAKER), {QStringLiteral("whisper-tiny"), m_tinyModel}), 0);
        QCOMPARE(QProcess::execute(QStringLiteral(MODEL_MAKER), {QStringLiteral("toy"), m_toyModel}), 0);

        MLSupervisor::Options options;
        options.executableDirectory = libexec;
        m_whisper = std::make_unique<MLSupervisor>(MLSupervisor::Binary::whisper, options);
        m_llama = std::make_unique<MLSupervisor>(MLSupervisor::Binary::llama, options);
        m_whisper->ensureRunning();
        m_llama->ensureRunning();
    }

    void cleanupTestCase()
    {
        m_whisper.reset();
        m_llama.reset();
    }

    void pingAndPrivateSocket()
    {
        const auto whisper =
            m_whisper->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10);
        const auto llama = m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10);
        QCOMPARE(whisper.pid, m_whisper->heldProcessID());
        QCOMPARE(llama.pid, m_llama->heldProcessID());
        QCOMPARE(whisper.version, QStringLiteral("0.1.0"));
        QCOMPARE(QFileInfo(m_container + QStringLiteral("/ml.sock")).permissions() & 0x0077, 0);
        QCOMPARE(QFileInfo(m_container).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ExeOwner | QFile::ReadUser |
                                                           QFile::WriteUser | QFile::ExeUser);
    }

    void otherUsersAreNotServed()
    {
        // The peer switches to another user and reports whether the server closed on it unanswered.
        const int code = QProcess::execute(QStringLiteral(FOREIGN_USER_PEER),
                                           {m_container + QStringLiteral("/ml-llama.sock")});
        if (code == 77)
            QSKIP("cannot switch users here");
        QCOMPARE(code, 0);
        expectStillServing();
    }

    void missingModelIsUnavailable()
    {
        const auto status = m_whisper->sendRequest<MLModelStatusResponse>(
            QStringLiteral("model_status"), MLModelStatusRequest{QStringLiteral("whisper-medium-en-q5_0")},
            15);
        QCOMPARE(status.model_id, QStringLiteral("whisper-medium-en-q5_0"));
        QVERIFY(!status.available);
        QVERIFY(!status.usablePath());
        expectError(
            [&] {
                m_llama->sendRequest<MLModelStatusResponse>(
                    QStringLiteral("model_status"), MLModelStatusRequest{QStringLiteral("../../etc")}, 15);
            },
            QStringLiteral("unknown model_id"));
    }

    void downloadGrowsPartialFileAndRenamesIt()
    {
        const auto model = WhisperModelPreference::small;
        const QString id = WhisperModelPreference::rawValue(model);
        const QString path = m_models + u'/' + id + u'/' + WhisperModelPreference::modelFile(model);
        m_peer.bodyBytes = WhisperModelPreference::downloadBytes(model);
        m_peer.slices = 30;
        QList<double> fractions;
        auto monitor = ModelDownloadProgressMonitor::create(
            path + QStringLiteral(".partial"), m_peer.bodyBytes, [&](double f) { fractions << f; });
        monitor->start();
        const auto reply = waitFor([&] {
            return m_whisper->sendRequest<MLModelDownloadResponse>(QStringLiteral("model_download"),
                                                                   MLModelDownloadRequest{id}, 3600);
        });
        monitor->stop();
        QCOMPARE(reply.primary_path, path);
        QCOMPARE(reply.bytes_downloaded, m_peer.bodyBytes);
        QCOMPARE(QFileInfo(path).size(), m_peer.bodyBytes);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".partial")));
        QCOMPARE(m_peer.paths.last(),
                 QStringLiteral("/ggerganov/whisper.cpp/resolve/main/ggml-small.en-q5_1.bin"));
        // The monitor saw the file grow: at least two distinct fractions between 0 and 1, rising.
        QList<double> seen;
        for (double f : fractions)
            if (f > 0 && f < 1 && (seen.isEmpty() || f != seen.last()))
                seen << f;
        QVERIFY2(seen.size() >= 2, qPrintable(QString::number(fractions.size())));
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));

        const auto status = m_whisper->sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"),
                                                                          MLModelStatusRequest{id}, 15);
        QCOMPARE(status.usablePath().value(), path);
    }

    void downloadOfWrongSizeIsRefused_data()
    {
        QTest::addColumn<bool>("speech");
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("short") << false << QStringLiteral("qwen-2.5-3b-instruct-q4_k_m") << qint64(4096)
                               << QStringLiteral("downloaded 4096 bytes, expected 2104932768");
        QTest::newRow("long") << true << QStringLiteral("whisper-small-en-q5_1") << qint64(190098681 + 1000)
                              << QStringLiteral("larger than 190098681");
    }

    void downloadOfWrongSizeIsRefused()
    {
        QFETCH(bool, speech);
        QFETCH(QString, id);
        QFETCH(qint64, bytes);
        QFETCH(QString, message);
        MLSupervisor& supervisor = speech ? *m_whisper : *m_llama;
        const QStringList before = QDir(m_models + u'/' + id).entryList(QDir::Files | QDir::Hidden);
        m_peer.bodyBytes = bytes;
        m_peer.slices = 4;
        m_peer.sliceDelayMs = 10;
        try {
            waitFor([&] {
                return supervisor.sendRequest<MLModelDownloadResponse>(QStringLiteral("model_download"),
                                                                       MLModelDownloadRequest{id}, 60);
            });
            QFAIL("a download of the wrong size was accepted");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorCase(), MLSupervisorError::Case::rpcReturnedError);
            QVERIFY2(error.message().contains(message), qPrintable(error.message()));
        }
        // The partial file is gone; a model downloaded before stays as it was.
        QCOMPARE(QDir(m_models + u'/' + id).entryList(QDir::Files | QDir::Hidden), before);
        m_peer.sliceDelayMs = 100;
    }

    void warmEngineLoadsOnce()
    {
        const auto first = m_whisper->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                                        MLWarmEngineRequest{m_tinyModel}, 60);
        const auto second = m_whisper->sendRequest<MLWarmEngineResponse>(
            QStringLiteral("warm_engine"), MLWarmEngineRequest{m_tinyModel}, 60);
        QVERIFY(!first.already_loaded);
        QVERIFY(first.load_elapsed_ms >= 0);
        QVERIFY(second.already_loaded);
        QCOMPARE(second.load_elapsed_ms, 0);
    }

    void transcribeAudioGivesOrderedSegmentsWithinTheAudio()
    {
        const QString audio = writeFile(QStringLiteral("three-seconds.wav"), wav(3));
        const auto reply = waitFor([&] {
            return m_whisper->sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"),
                                                                transcribeRequest(audio), 1800);
        });
        QVERIFY(!reply.segments.empty());
        QCOMPARE(reply.language, QStringLiteral("en")); // an English-only model
        qint64 previous = 0;
        for (const MLTranscribeSegment& s : reply.segments) {
            QVERIFY(s.start_ms >= previous);
            QVERIFY(s.end_ms >= s.start_ms);
            QVERIFY(s.end_ms <= 3000);
            previous = s.start_ms;
        }
        QVERIFY(reply.elapsed_ms >= 0);
    }

    void streamSessionsAreKeptEndedAndEvicted()
    {
        const QString audio = writeFile(QStringLiteral("one-second.wav"), wav(1));
        auto window = [&](const QString& session, bool final) {
            MLTranscribeStreamRequest r;
            r.session_id = session;
            r.audio_path = audio;
            r.model_path = m_tinyModel;
            r.final = final;
            return waitFor([&] {
                return m_whisper->sendRequest<MLTranscribeStreamResponse>(QStringLiteral("transcribe_stream"),
                                                                          r, 30);
            });
        };
        const auto first = window(QStringLiteral("A"), false);
        QCOMPARE(first.session_id, QStringLiteral("A"));
        QVERIFY(!first.session_evicted.value_or(false));
        QVERIFY(!window(QStringLiteral("A"), false).session_evicted.value_or(false));
        // Four more sessions: A, the least recently used, makes room for the fifth.
        for (const QString& id :
             {QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D"), QStringLiteral("E")})
            QVERIFY(!window(id, false).session_evicted.value_or(false));
        QCOMPARE(window(QStringLiteral("A"), false).session_evicted, std::optional<bool>(true));
        // A final window ends its session; the id starts afresh without an eviction report.
        QVERIFY(!window(QStringLiteral("E"), true).session_evicted.value_or(false));
        QVERIFY(!window(QStringLiteral("E"), false).session_evicted.value_or(false));
    }

    void generateHonoursMaxTokensSeedAndStop()
    {
        const auto a = waitFor([&] {
            return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"),
                                                            generateRequest(24, 7), 120);
        });
        const auto b = waitFor([&] {
            return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"),
                                                            generateRequest(24, 7), 120);
        });
        const auto c = waitFor([&] {
            return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"),
                                                            generateRequest(24, 8), 120);
        });
        QCOMPARE(a.token_count, 24);
        QCOMPARE(a.text, b.text);
        QVERIFY(a.text != c.text);
        QVERIFY(!a.text.isEmpty());

        // A stop string taken from the middle of the text: the reply ends right before it.
        const QByteArray text = a.text.toUtf8();
        qsizetype at = -1;
        QByteArray stop;
        for (qsizetype i = text.size() / 3; i + 3 <= text.size() && at < 0; ++i) {
            const QByteArray candidate = text.mid(i, 3);
            bool ascii = true;
            for (char ch : candidate)
                ascii = ascii && ch > ' ' && ch < 0x7f;
            if (ascii && text.indexOf(candidate) > 0) {
                stop = candidate;
                at = text.indexOf(candidate);
            }
        }
        QVERIFY2(at > 0, text.constData());
        MLGenerateRequest stopped = generateRequest(24, 7);
        stopped.stop = {QStringLiteral("never-in-the-text"), QString::fromUtf8(stop)};
        const auto cut = waitFor([&] {
            return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), stopped, 120);
        });
        QCOMPARE(cut.text.toUtf8(), text.left(at));
        QVERIFY(cut.token_count < 24);
    }

    void badRequestsGetAnErrorAndTheProcessKeepsServing()
    {
        const QString llamaSocket = m_container + QStringLiteral("/ml-llama.sock");
        const QString whisperSocket = m_container + QStringLiteral("/ml.sock");

        // A 100 MB request line: refused after the cap, answered once the line has ended.
        QByteArray huge = "{\"request_id\":\"X\",\"kind\":\"generate\",\"payload\":\"";
        huge.append(QByteArray(100 * 1024 * 1024, 'A'));
        huge.append("\"}\n");
        const QByteArray hugeReply = rawExchange(llamaSocket, huge);
        huge.clear();
        const QJsonObject tooLong = QJsonDocument::fromJson(hugeReply).object();
        QCOMPARE(tooLong.value("ok").toBool(true), false);
        QVERIFY2(tooLong.value("error").toString().contains(QStringLiteral("longer than")),
                 hugeReply.constData());
        QVERIFY(tooLong.contains("final"));

        const QJsonObject badBase64 =
            QJsonDocument::fromJson(rawExchange(whisperSocket,
                                                "{\"request_id\":\"Y\",\"kind\":\"warm_engine\","
                                                "\"payload\":\"***\"}\n"))
                .object();
        QCOMPARE(badBase64.value("ok").toBool(true), false);
        QCOMPARE(badBase64.value("request_id").toString(), QStringLiteral("Y"));
        QVERIFY(badBase64.value("error").toString().contains(QStringLiteral("base64")));

        const QJsonObject notJSON = QJsonDocument::fromJson(rawExchange(whisperSocket, "hello\n")).object();
        QCOMPARE(notJSON.value("ok").toBool(true), false);
        expectStillServing();

        // A model outside the models folder, also through a link inside it.
        const QString outside = writeFile(QStringLiteral("outside.gguf"), QByteArray("GGUF"));
        QFile::link(outside, m_models + QStringLiteral("/test/link.gguf"));
        for (const QString& path : {outside, m_models + QStringLiteral("/test/link.gguf"),
                                    m_models + QStringLiteral("/test/") +
                                        QDir(m_models + QStringLiteral("/test")).relativeFilePath(outside)}) {
            MLGenerateRequest request = generateRequest(4, 1);
            request.model_path = path;
            expectError(
                [&] { m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 30); },
                QStringLiteral("outside the models folder"));
        }

        // Broken audio: a WAV whose data chunk runs past the end, and one of another rate.
        QByteArray broken = wav(1);
        broken.truncate(200);
        const QString brokenPath = writeFile(QStringLiteral("broken.wav"), broken);
        expectError(
            [&] {
                m_whisper->sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"),
                                                             transcribeRequest(brokenPath), 60);
            },
            QStringLiteral("broken WAV"));
        QByteArray otherRate = wav(1);
        qToLittleEndian<quint32>(44100, otherRate.data() + 24);
        const QString otherRatePath = writeFile(QStringLiteral("44k.wav"), otherRate);
        expectError(
            [&] {
                m_whisper->sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"),
                                                             transcribeRequest(otherRatePath), 60);
            },
            QStringLiteral("sample rate"));
        expectError(
            [&] {
                m_whisper->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), generateRequest(1, 1),
                                                           10);
            },
            QStringLiteral("unsupported kind"));
        expectStillServing();
    }

    // A damaged model is refused with an error and the process serves on with the same pid.
    void damagedModelsAreRefusedAndTheProcessesServeOn()
    {
        QFile toy(m_toyModel);
        QVERIFY(toy.open(QIODevice::ReadOnly));
        QByteArray bytes = toy.readAll();
        // One changed byte makes two vocabulary entries equal, which the engine's loader asserts on.
        const QByteArray token("\x04\0\0\0\0\0\0\0x508", 12);
        const qsizetype at = bytes.indexOf(token);
        QVERIFY(at > 0);
        bytes[at + 11] = '7';
        const QString damaged = m_models + QStringLiteral("/test/damaged.gguf");
        QFile out(damaged);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        out.close();

        const qint64 llamaPID =
            m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;
        MLGenerateRequest request = generateRequest(4, 1);
        request.model_path = damaged;
        expectError(
            [&] { m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 60); },
            QStringLiteral("the model file is damaged"));
        QCOMPARE(m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid,
                 llamaPID);
        const auto answer =
            m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), generateRequest(4, 1), 60);
        QVERIFY(answer.token_count > 0);

        // The speech process says what is wrong with a model file it cannot read.
        QFile tiny(m_tinyModel);
        QVERIFY(tiny.open(QIODevice::ReadOnly));
        const QByteArray whisper = tiny.readAll();
        QByteArray zeroLayers = whisper;
        qToLittleEndian<qint32>(0, zeroLayers.data() + 4 * 5);
        const std::pair<QByteArray, QString> files[] = {
            {QByteArray(), QStringLiteral("the model file is empty")},
            {whisper.left(4), QStringLiteral("end inside the header")},
            {bytes, QStringLiteral("not a speech model")},
            {zeroLayers, QStringLiteral("n_audio_layer is 0")},
            {whisper.left(200), QStringLiteral("end inside the mel filters")},
        };
        const qint64 whisperPID =
            m_whisper->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;
        for (const auto& [content, complaint] : files) {
            const QString path = m_models + QStringLiteral("/test/broken-speech.bin");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
            file.close();
            expectError(
                [&] {
                    m_whisper->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                                 MLWarmEngineRequest{path}, 60);
                },
                complaint);
        }
        QCOMPARE(m_whisper->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid,
                 whisperPID);
    }

    // Damage in the places the engine's reader trusts: the process answers that the file is damaged
    // and serves the next window with the same pid.
    void damagedSpeechModelsAreRefusedAndTheNextWindowServed_data()
    {
        using namespace SpeechModelDamage;
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("seven attention heads")
            << Damage([](QByteArray& b) { setWord(b, headerWord(audioHeadWord), 7); })
            << QStringLiteral("damaged");
        QTest::newRow("unknown weight type")
            << Damage([](QByteArray& b) { setWord(b, headerWord(weightTypeWord), 5); })
            << QStringLiteral("damaged");
        QTest::newRow("huge vocabulary count")
            << Damage([](QByteArray& b) { setWord(b, vocabularyAt(b), 0x7fffffff); })
            << QStringLiteral("damaged");
        QTest::newRow("huge first token")
            << Damage([](QByteArray& b) { setWord(b, vocabularyAt(b) + 4, 0x7fffffff); })
            << QStringLiteral("damaged");
        QTest::newRow("absurd first weight name")
            << Damage([](QByteArray& b) { setWord(b, firstWeightAt(b) + 4, 1 << 30); })
            << QStringLiteral("damaged");
        QTest::newRow("three bytes of a dimension")
            << Damage([](QByteArray& b) { b.replace(firstWeightAt(b) + 16, 3, "\x7f\x7f\x7f"); })
            << QStringLiteral("damaged");
        QTest::newRow("a weight the engine does not know")
            << Damage([](QByteArray& b) { b[weightNameAt(b, weightAt(b, 2)) + 8] = 'X'; })
            << QStringLiteral("damaged");
        QTest::newRow("cut inside the vocabulary")
            << Damage([](QByteArray& b) { b.truncate(vocabularyAt(b) + 100000); })
            << QStringLiteral("cut short");
    }

    void damagedSpeechModelsAreRefusedAndTheNextWindowServed()
    {
        QFETCH(Damage, damage);
        QFETCH(QString, complaint);
        QByteArray bytes = readAll(m_tinyModel);
        damage(bytes);
        const QString damaged = writeModel(QStringLiteral("damaged-speech.bin"), bytes);
        const QString audio = writeFile(QStringLiteral("one-second.wav"), wav(1));
        const qint64 pid =
            m_whisper->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;
        expectError(
            [&] {
                waitFor([&] {
                    return m_whisper->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                                        MLWarmEngineRequest{damaged}, 60);
                });
            },
            complaint);
        QVERIFY(waitFor([&] { return liveWindow(QStringLiteral("good"), audio); }).elapsed_ms >= 0);
        QCOMPARE(m_whisper->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid,
                 pid);
    }

    // The check child alone, on a file whose first token sends the engine's reader allocating 2 GiB
    // and reading on past the end: the address-space bound ends it instead of the machine's memory.
    void theCheckChildIsBoundInMemory()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The check sets no address-space bound there (the sanitizer reserves more than any
        // bound), so the reader runs on as long as the sanitizer's allocator lets it.
        QSKIP("the model check has no address-space bound in a sanitizer build");
#endif
        QByteArray bytes = readAll(m_tinyModel);
        SpeechModelDamage::setWord(bytes, SpeechModelDamage::vocabularyAt(bytes) + 4, 0x7fffffff);
        const QString path = writeModel(QStringLiteral("huge-token.bin"), bytes);
        QProcess child;
        child.start(m_prefix + QStringLiteral("/libexec/kestrelon/kestrelon-ml"),
                    {QStringLiteral("--check-model"), path});
        const bool ended = child.waitForFinished(180000);
        if (!ended)
            child.kill();
        QVERIFY(ended);
        QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0,
                 qPrintable(QString::number(child.exitCode())));
    }

    // The loader accepts a layer-norm epsilon that is not a number; the first decode asserts on it.
    void languageModelFailingItsFirstDecodeIsRefused()
    {
        QByteArray bytes = readAll(m_toyModel);
        const QByteArray key("qwen2.attention.layer_norm_rms_epsilon");
        const qsizetype at = bytes.indexOf(key);
        QVERIFY(at > 0);
        QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + at + key.size()), 6u); // a float32
        qToLittleEndian<quint32>(0x7fc00000u, bytes.data() + at + key.size() + 4);
        MLGenerateRequest request = generateRequest(4, 1);
        request.model_path = writeModel(QStringLiteral("nan-epsilon.gguf"), bytes);

        const qint64 pid =
            m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;
        expectError(
            [&] {
                waitFor([&] {
                    return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 60);
                });
            },
            QStringLiteral("the model file is damaged"));
        QCOMPARE(m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid, pid);
        QVERIFY(waitFor([&] {
                    return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"),
                                                                    generateRequest(4, 1), 60);
                }).token_count > 0);
    }

    // An engine that dies only on what requests run (a batch of prompt tokens, a whole audio
    // window), as ggml's AMX kernels did: the model check runs that too, so the model is refused
    // with the reason and the process serves on, instead of dying on every request.
    void anEngineThatDiesOnItsFirstRealRunIsRefusedAtTheCheck_data()
    {
        QTest::addColumn<bool>("speech");
        QTest::addColumn<QByteArray>("rows");
        QTest::newRow("language model, a prompt of tokens") << false << QByteArray("2");
        QTest::newRow("speech model, a whole window") << true << QByteArray("1000");
    }

    void anEngineThatDiesOnItsFirstRealRunIsRefusedAtTheCheck()
    {
        QFETCH(bool, speech);
        QFETCH(QByteArray, rows);
        // A process of its own: the fault reaches it and its check child through the environment.
        QTemporaryDir runtime(QStringLiteral("/tmp/kmc-XXXXXX"));
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
            qunsetenv("LD_PRELOAD");
            qunsetenv("KESTRELON_TEST_FAULT_ROWS");
        });
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        qputenv("LD_PRELOAD", batchFaultPreload());
        qputenv("KESTRELON_TEST_FAULT_ROWS", rows);
        MLSupervisor::Options options;
        options.executableDirectory = m_prefix + QStringLiteral("/libexec/kestrelon");
        const QString container = runtime.path() + QStringLiteral("/kestrelon");
        options.container = [container] { return std::optional<QString>(container); };
        MLSupervisor supervisor(speech ? MLSupervisor::Binary::whisper : MLSupervisor::Binary::llama,
                                options);
        supervisor.ensureRunning();
        const qint64 pid =
            supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;

        try {
            waitFor([&] {
                if (speech)
                    supervisor.sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                                 MLWarmEngineRequest{m_tinyModel}, 120);
                else
                    supervisor.sendRequest<MLGenerateResponse>(QStringLiteral("generate"),
                                                               generateRequest(4, 1), 120);
                return 0;
            });
            QFAIL("a model that kills the engine was accepted");
        } catch (const MLSupervisorError& error) {
            QCOMPARE(error.errorCase(), MLSupervisorError::Case::rpcReturnedError);
            QCOMPARE(error.message(),
                     QStringLiteral("the model cannot run on this processor: running it killed "
                                    "the engine (SIGILL), which would end this process on "
                                    "every request"));
        }
        QCOMPARE(supervisor.sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid,
                 pid);
    }

    // Other programs of the user send the model processes what they cannot serve, or more than
    // their share: a device that streams without end, a fifo nobody writes, a folder, recordings of
    // the longest length, a header followed by nothing but zeros, whole files from a program that
    // forks a process per request (also from twelve deleted copies of it, which together take
    // every connection), requests naming a second speech model, a generation as long
    // as the language model allows, four programs' generations each on a model of its own (one
    // of their models in memory at a time, however often they give way to ours), a whole recording
    // beside our live windows (it finishes); or another program listens on the socket, before the
    // application starts its process, once it runs, or binding it again and again (our process takes
    // its name back; the other is sent nothing). The process stays within bounded memory, our live
    // windows (30 s, the live driver's time-out) and generations are answered in time, our pings at
    // once, and our model is not stopped. Last, the out-of-memory killer ends the process while one
    // of our requests is served and another waits its turn, three times: only the served request's
    // model is stopped.
    void theProcessesHoldWhateverOtherProgramsSend_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<int>("children");
        QTest::addColumn<QString>("refusal"); // what our own request naming the same audio gets
        QTest::newRow("/dev/zero") << QStringLiteral("/dev/zero") << 8
                                   << QStringLiteral("audio_path is not a regular file");
        QTest::newRow("fifo nobody writes")
            << QStringLiteral("fifo") << 64 // every connection the process takes
            << QStringLiteral("audio_path is not a regular file");
        QTest::newRow("folder") << QStringLiteral("folder") << 8
                                << QStringLiteral("audio_path is not a regular file");
        QTest::newRow("922 MB recording") << QStringLiteral("longest") << 3 << QString();
        QTest::newRow("922 MB of zeros after a RIFF header")
            << QStringLiteral("zeros") << 8
            << QStringLiteral("broken WAV file: the chunk at byte 12 has no name");
        QTest::newRow("forking client") << QStringLiteral("forking") << 7 << QString();
        QTest::newRow("forking programs from deleted copies")
            << QStringLiteral("deleted copies") << 72 << QString(); // more than the process takes
        QTest::newRow("a second speech model") << QStringLiteral("second model") << 3 << QString();
        QTest::newRow("the longest generation") << QStringLiteral("long generate") << 1 << QString();
        QTest::newRow("another listener at the socket") << QStringLiteral("stranger") << 0 << QString();
        QTest::newRow("a program binding the socket again and again")
            << QStringLiteral("rebinding") << 0 << QString();
        QTest::newRow("four other programs' generations, each on a model of its own")
            << QStringLiteral("four clients") << 4 << QString();
        QTest::newRow("another program's whole recording beside our live windows")
            << QStringLiteral("whole file") << 0 << QString();
        QTest::newRow("deaths while ours is served and another of ours waits")
            << QStringLiteral("death") << 0 << QString();
    }

    void theProcessesHoldWhateverOtherProgramsSend()
    {
        QFETCH(QString, attack);
        QFETCH(int, children);
        QFETCH(QString, refusal);
        QTemporaryDir runtime(QStringLiteral("/tmp/kmh-XXXXXX"));
        QTemporaryDir files(m_dir.path() + QStringLiteral("/attack-XXXXXX"));
        const auto restoreRuntime =
            qScopeGuard([saved = qgetenv("XDG_RUNTIME_DIR")] { qputenv("XDG_RUNTIME_DIR", saved); });
        const bool speech =
            attack != QLatin1String("long generate") && attack != QLatin1String("four clients");
        const QString container = runtime.path() + QStringLiteral("/kestrelon");

        // Another program listening where our process listens: it must be sent nothing of ours.
        std::vector<std::unique_ptr<QProcess>> strangers;
        const QString strangerLog = files.filePath(QStringLiteral("stranger.log"));
        const auto stopStrangers = qScopeGuard([&] {
            for (auto& stranger : strangers) {
                stranger->kill();
                stranger->waitForFinished(5000);
            }
        });
        const auto startStranger = [&] {
            QDir().mkpath(files.filePath(QStringLiteral("stranger")));
            QFile::link(QStringLiteral(FAKE_ML), files.filePath(QStringLiteral("stranger/kestrelon-ml")));
            QDir().mkpath(container);
            QFile::setPermissions(container, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("KESTRELON_FAKE_ML_SOCKET_DIR"), container);
            environment.insert(QStringLiteral("KESTRELON_FAKE_ML_LOG"), strangerLog);
            auto stranger = std::make_unique<QProcess>();
            stranger->setProcessEnvironment(environment);
            stranger->start(files.filePath(QStringLiteral("stranger/kestrelon-ml")));
            const qint64 pid = stranger->waitForStarted() ? stranger->processId() : 0;
            strangers.push_back(std::move(stranger));
            return pid;
        };
        const auto strangerListens = [&](qint64 pid) {
            return readAll(strangerLog).contains("start " + QByteArray::number(pid)) &&
                   MLSupervisor::isSocketAlive(container + QStringLiteral("/ml.sock"));
        };
        if (attack == QLatin1String("stranger") || attack == QLatin1String("rebinding")) {
            const qint64 first = startStranger();
            QTRY_VERIFY_WITH_TIMEOUT(strangerListens(first), 10000);
        }

        LocalModelStops stops;
        auto supervisor = ownProcess(speech ? MLSupervisor::Binary::whisper : MLSupervisor::Binary::llama,
                                     runtime.path(), &stops);
        const QString socket = *supervisor->socketPath();

        // What the other program sends, again and again, from each of its processes.
        QString audio = attack;
        if (attack == QLatin1String("fifo")) {
            audio = files.filePath(QStringLiteral("fifo"));
            QCOMPARE(::mkfifo(QFile::encodeName(audio).constData(), 0600), 0);
        } else if (attack == QLatin1String("folder")) {
            audio = files.filePath(QStringLiteral("folder"));
            QVERIFY(QDir().mkpath(audio));
        } else if (attack == QLatin1String("longest") || attack == QLatin1String("zeros")) {
            // The longest recording accepted, silent and sparse: nothing of it is on the disk. Or
            // the same size of zeros after "RIFF....WAVE", as if a file of empty chunks.
            QByteArray header = wav(0);
            const quint32 data = 921600000 - 44; // four hours of 16 kHz stereo, the whole file
            qToLittleEndian<quint32>(quint32(36 + data), header.data() + 4);
            qToLittleEndian<quint32>(data, header.data() + 40);
            if (attack == QLatin1String("zeros"))
                header = header.left(12) + QByteArray(32, '\0');
            audio = files.filePath(QStringLiteral("longest.wav"));
            QFile file(audio);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(header) == 44 && file.resize(44 + data));
        } else if (attack != QLatin1String("/dev/zero")) {
            audio = files.filePath(QStringLiteral("whole.wav"));
            QFile file(audio);
            // A whole recording of a minute: two pieces, each longer to transcribe than the time
            // our windows leave between them.
            const int seconds = attack == QLatin1String("second model") ? 5
                                : attack == QLatin1String("whole file") ? 60
                                                                        : 120;
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(wav(seconds)) > 0);
        }
        // One request line, or with four programs each one's own (a copy of the model of its own).
        const int lineCount = attack == QLatin1String("four clients") ? 4 : 1;
        QStringList lineFiles;
        qint64 otherModelBytes = 0;
        for (int i = 0; i < lineCount; ++i) {
            QByteArray line;
            if (!speech) {
                MLGenerateRequest r = generateRequest(65536, 3);
                r.model_path = madeModel(QStringLiteral("qwen-0.5b"), QStringLiteral("qwen-0.5b.gguf"));
                r.stop = {};
                if (lineCount > 1) {
                    const QString copy =
                        m_models + QStringLiteral("/test/qwen-0.5b-of-program-%1.gguf").arg(i);
                    QVERIFY(QFile::exists(copy) || QFile::copy(r.model_path, copy));
                    r.model_path = copy;
                    r.n_ctx = 2048; // the programs' models, not their contexts, are what is counted
                }
                otherModelBytes = QFileInfo(r.model_path).size();
                line = requestLine(QStringLiteral("generate"), r.toJson());
            } else {
                MLTranscribeRequest r = transcribeRequest(audio);
                if (attack == QLatin1String("second model") || attack == QLatin1String("whole file"))
                    r.model_path =
                        madeModel(QStringLiteral("whisper-base"), QStringLiteral("ggml-base.en.bin"));
                line = requestLine(QStringLiteral("transcribe_audio"), r.toJson());
            }
            lineFiles << files.filePath(QStringLiteral("request-%1.line").arg(i));
            QFile file(lineFiles.back());
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(line) == line.size());
        }

        // Ours: a ten-second live window, or a short generation, each with 30 s.
        const QString window = files.filePath(QStringLiteral("window.wav"));
        {
            QFile file(window);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(wav(10)) > 0);
        }
        const auto ourRequest = [&](const QString& model) -> QString {
            try {
                if (!speech) {
                    supervisor->sendRequest<MLGenerateResponse>(QStringLiteral("generate"),
                                                                generateRequest(4, 1), 30);
                    return QStringLiteral("answered");
                }
                MLTranscribeStreamRequest r;
                r.session_id = QStringLiteral("ours");
                r.audio_path = window;
                r.model_path = model;
                supervisor->sendRequest<MLTranscribeStreamResponse>(QStringLiteral("transcribe_stream"), r,
                                                                    30);
                return QStringLiteral("answered");
            } catch (const MLSupervisorError& error) {
                return error.errorDescription();
            }
        };
        const auto ourWindow = [&] { return ourRequest(m_tinyModel); };
        QCOMPARE(waitFor(ourWindow), QStringLiteral("answered")); // the model is loaded
        qint64 pid = supervisor->heldProcessID();
        QVERIFY(pid > 0);
        const qint64 idleKiB = processStatusKiB(pid, "VmRSS");
        QVERIFY(idleKiB > 0);
        if (attack == QLatin1String("stranger")) {
            // Another one takes the socket file over from our running process: ours takes its name
            // back, keeping the other's socket aside, and answers the next request (not started
            // again).
            const platform::FileIdentity ours = platform::FileIdentity::of(socket);
            const qint64 later = startStranger();
            QTRY_VERIFY_WITH_TIMEOUT(strangerListens(later) && platform::FileIdentity::of(socket) != ours,
                                     10000);
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(container + QStringLiteral("/ml.unusable.sock")),
                                     10000);
            QCOMPARE(
                supervisor->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid,
                pid);
        }

        std::vector<std::unique_ptr<QProcess>> peers;
        const auto stopPeers = qScopeGuard([&] {
            for (auto& peer : peers) {
                peer->kill();
                peer->waitForFinished(5000);
            }
        });
        // One program, or several, each run from a copy deleted once it runs: with twelve, six
        // processes each, as many as one program may have waiting, so that together they take every
        // connection.
        const QStringList programs =
            attack == QLatin1String("deleted copies")
                ? floodPrograms(QStringLiteral(SOCKET_FLOOD), files.filePath(QStringLiteral("copies")), 12)
            : lineCount > 1 ? floodPrograms(QStringLiteral(SOCKET_FLOOD),
                                            files.filePath(QStringLiteral("copies")), lineCount)
                            : QStringList{QStringLiteral(SOCKET_FLOOD)};
        for (int i = 0; i < int(programs.size()) && children > 0; ++i) {
            peers.push_back(std::make_unique<QProcess>());
            // Its children ask again the moment they are answered: at the machine's usual priority,
            // dozens of them would take a busy machine's processors from ours, which is not what
            // the rows measure (the connections and the memory the process keeps for us).
            peers.back()->setChildProcessModifier([] { (void)::nice(10); });
            peers.back()->start(programs[i],
                                {socket, QString::number(children / int(programs.size())),
                                 QStringLiteral("forked-request"), lineFiles.value(i, lineFiles[0])});
            QVERIFY(peers.back()->waitForReadyRead(10000) && peers.back()->readAll().contains("ready"));
            if (programs.size() > 1)
                QVERIFY(QFile::remove(programs[i]));
        }
        if (attack == QLatin1String("whole file")) {
            aWholeRecordingFinishesBesideOurWindows(lineFiles[0], socket, ourWindow);
            return;
        }

        if (attack == QLatin1String("death")) {
            ourRequestsDieWithTheProcess(*supervisor, stops, files.path(), ourRequest);
            return;
        }

        if (attack == QLatin1String("deleted copies")) // every connection other programs may have
            QTRY_VERIFY_WITH_TIMEOUT(processSockets(pid) > 64, 10000);
        if (!speech) // the other program's generation holds the engine
            QTRY_COMPARE_WITH_TIMEOUT(readAll(container + QStringLiteral("/ml-llama.serving")).trimmed(),
                                      QByteArray("other"), 30000);
        // Ours, meanwhile, three windows one after the other (more generations among four programs,
        // each of which gives way to one); the process's memory is watched throughout (and the
        // attack ended at once should it pass the bound).
        const int ours = attack == QLatin1String("four clients") ? 8 : 3;
        auto windows = std::async(std::launch::async, [&] {
            QStringList outcomes;
            for (int i = 0; i < ours; ++i) {
                QElapsedTimer took;
                took.start();
                const QString outcome = ourWindow();
                outcomes << outcome + QStringLiteral(" in %1 ms").arg(took.elapsed());
                // As the live driver spaces its windows; among four programs, time for the next of
                // theirs to take its turn (and its model) before ours comes again.
                if (attack == QLatin1String("rebinding"))
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(std::max<qint64>(0, 5000 - took.elapsed())));
                else if (attack == QLatin1String("four clients"))
                    std::this_thread::sleep_for(2s);
            }
            return outcomes;
        });
#if defined(__SANITIZE_ADDRESS__)
        qint64 boundKiB = 3 * 1024 * 1024; // its allocator keeps what is freed, and adds its own
#else
        qint64 boundKiB = 512 * 1024;
#endif
        // Four programs' models: one in memory at a time beside ours, with its context.
        if (lineCount > 1) {
#if defined(__SANITIZE_ADDRESS__)
            boundKiB = 3 * otherModelBytes / 1024;
#else
            boundKiB = 2 * otherModelBytes / 1024;
#endif
        }
        qint64 peakKiB = idleKiB;
        QElapsedTimer sinceRebound;
        sinceRebound.start();
        while (windows.wait_for(50ms) != std::future_status::ready) {
            QCoreApplication::processEvents();
            if (attack == QLatin1String("rebinding") && sinceRebound.elapsed() > 3000) {
                startStranger(); // takes the name from our process once it listens
                sinceRebound.restart();
            }
            if (!speech && lineCount == 1)
                continue; // the other program's model and context are its own business
            peakKiB = std::max(peakKiB, processStatusKiB(pid, "VmRSS"));
            if (peakKiB - idleKiB > boundKiB) {
                // Past the bound: ended before it takes the machine's memory.
                for (auto& peer : peers)
                    peer->kill();
                ::kill(pid_t(pid), SIGKILL);
            }
        }
        const QStringList outcomes = windows.get();
        qInfo().noquote() << "our windows:" << outcomes.join(QStringLiteral(", ")) << "; peak"
                          << (peakKiB - idleKiB) / 1024 << "MiB over the idle" << idleKiB / 1024 << "MiB";
        QVERIFY2(peakKiB - idleKiB <= boundKiB, qPrintable(QStringLiteral("%1 MiB over the idle %2 MiB")
                                                               .arg((peakKiB - idleKiB) / 1024)
                                                               .arg(idleKiB / 1024)));
        QVERIFY2(outcomes.filter(QRegularExpression(QStringLiteral("^answered in"))).size() == ours,
                 qPrintable(outcomes.join(u'\n')));
        if (attack == QLatin1String("stranger") || attack == QLatin1String("rebinding")) {
            // Neither stranger was sent a request: they logged their starts and connections that
            // named no kind (probes whether anything listens).
            for (const QByteArray& logged : readAll(strangerLog).split('\n'))
                QVERIFY2(logged.isEmpty() || logged.startsWith("start ") || logged.startsWith(' '),
                         logged.constData());
        }
        QCOMPARE(supervisor->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid,
                 pid);
        if (attack == QLatin1String("second model")) {
            // Our model stayed loaded while the other program's was loaded for it.
            const auto warm = [&](const QString& model) {
                return waitFor([&] {
                    return supervisor->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                                         MLWarmEngineRequest{model}, 30);
                });
            };
            QVERIFY(warm(m_tinyModel).already_loaded);
            QVERIFY(warm(madeModel(QStringLiteral("whisper-base"), QStringLiteral("ggml-base.en.bin")))
                        .already_loaded);
        }
        if (!refusal.isEmpty()) {
            try {
                waitFor([&] {
                    return supervisor->sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"),
                                                                         transcribeRequest(audio), 10);
                });
                QFAIL("audio that is no recording was transcribed");
            } catch (const MLSupervisorError& error) {
                QCOMPARE(error.errorCase(), MLSupervisorError::Case::rpcReturnedError);
                QCOMPARE(error.message(), refusal);
            }
        }
        QVERIFY(!stops.stopFor(m_tinyModel));
    }

    // A model check still running when the process that waits for it is killed ends with it,
    // rather than running on for its whole time bound.
    void aModelCheckEndsWithItsProcess()
    {
        QTemporaryDir runtime(QStringLiteral("/tmp/kmk-XXXXXX"));
        const auto restore = qScopeGuard([saved = qgetenv("XDG_RUNTIME_DIR")] {
            qputenv("XDG_RUNTIME_DIR", saved);
            qunsetenv("LD_PRELOAD");
            qunsetenv("KESTRELON_TEST_FAULT_STALL");
        });
        qputenv("LD_PRELOAD", batchFaultPreload());
        qputenv("KESTRELON_TEST_FAULT_STALL", "1"); // the check's first computation never ends
        LocalModelStops stops;
        auto supervisor = ownProcess(MLSupervisor::Binary::whisper, runtime.path(), &stops);
        const qint64 pid =
            supervisor->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;
        auto warming = std::async(std::launch::async, [&] {
            try {
                supervisor->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                              MLWarmEngineRequest{m_tinyModel}, 120);
                return QStringLiteral("answered");
            } catch (const MLSupervisorError& error) {
                return error.errorDescription();
            }
        });
        const auto checkChild = [pid]() -> qint64 {
            for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                bool number = false;
                const qint64 candidate = entry.toLongLong(&number);
                if (!number)
                    continue;
                QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(candidate));
                if (processStatFields(candidate).value(1).toLongLong() == pid &&
                    cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--check-model"))
                    return candidate;
            }
            return 0;
        };
        qint64 checker = 0;
        QTRY_VERIFY_WITH_TIMEOUT((checker = checkChild()) > 0, 30000);
        const auto endChecker = qScopeGuard([&] { ::kill(pid_t(checker), SIGKILL); });
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(waitFor([&] { return warming.get(); }).contains(QStringLiteral("EOF")));
        const auto running = [checker] {
            const QList<QByteArray> fields = processStatFields(checker);
            return !fields.isEmpty() && fields[0] != "Z";
        };
        QTRY_VERIFY_WITH_TIMEOUT(!running(), 5000);
    }

    // A model file replaced while loaded, rewritten in place (cp) or moved over (mv): the process
    // notices, checks the new file and answers with it, and never dies of a file changed under it.
    void aModelFileReplacedWhileLoadedIsCheckedAndUsed_data()
    {
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("rewritten in place") << true;
        QTest::newRow("moved over") << false;
    }

    void aModelFileReplacedWhileLoadedIsCheckedAndUsed()
    {
        QFETCH(bool, inPlace);
        const QString other = madeModel(QStringLiteral("toy-small"), QStringLiteral("toy-small.gguf"));
        const QByteArray otherBytes = readAll(other);
        const QString loaded = writeModel(QStringLiteral("replaced.gguf"), readAll(m_toyModel));
        const auto answer = [&](const QString& model) {
            MLGenerateRequest request = generateRequest(12, 3);
            request.model_path = model;
            return waitFor([&] {
                return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), request, 60).text;
            });
        };
        const QString expected = answer(other);
        const QString before = answer(loaded);
        QVERIFY(before != expected);
        const qint64 pid =
            m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid;

        if (inPlace) {
            QFile file(loaded);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(otherBytes), otherBytes.size());
        } else {
            QFile file(loaded + QStringLiteral(".new"));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(otherBytes) == otherBytes.size());
            file.close();
            QCOMPARE(::rename(QFile::encodeName(file.fileName()).constData(),
                              QFile::encodeName(loaded).constData()),
                     0);
        }
        try {
            QCOMPARE(answer(loaded), expected);
        } catch (const MLSupervisorError& error) {
            QFAIL(qPrintable(error.errorDescription()));
        }
        QCOMPARE(m_llama->sendRequest<MLPingResponse>(QStringLiteral("ping"), MLEmptyRequest(), 10).pid, pid);
    }

    // What model_status calls downloaded is what the loading requests accept.
    void aLinkLeadingOutOfTheModelsFolderIsNoModel()
    {
        const auto model = WhisperModelPreference::medium;
        const QString id = WhisperModelPreference::rawValue(model);
        const QString place = m_models + u'/' + id + u'/' + WhisperModelPreference::modelFile(model);
        QDir().mkpath(QFileInfo(place).path());
        QFile outside(m_dir.path() + QStringLiteral("/elsewhere.bin"));
        QVERIFY(outside.open(QIODevice::WriteOnly) &&
                outside.resize(WhisperModelPreference::downloadBytes(model)));
        outside.close();
        QFile::remove(place);
        QVERIFY(QFile::link(outside.fileName(), place));
        const auto status = m_whisper->sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"),
                                                                          MLModelStatusRequest{id}, 15);
        QVERIFY(!status.available);
        expectError(
            [&] {
                m_whisper->sendRequest<MLWarmEngineResponse>(QStringLiteral("warm_engine"),
                                                             MLWarmEngineRequest{place}, 60);
            },
            QStringLiteral("outside the models folder"));

        // A link that stays inside the folder leads to a file the requests load: it counts.
        const QString inside = m_models + QStringLiteral("/test/kept-here.bin");
        QVERIFY(QFile::copy(outside.fileName(), inside));
        QFile::remove(place);
        QVERIFY(QFile::link(inside, place));
        QVERIFY(m_whisper
                    ->sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"),
                                                         MLModelStatusRequest{id}, 15)
                    .available);
        QFile::remove(place);
        QFile::remove(inside);
    }

    // Windows whose clients gave up are not computed to the end: the next live window is answered
    // in its own time, and the threads the waiting requests held are given back.
    void abandonedWorkIsDroppedAndWaitingIsBounded()
    {
        const QString longAudio = writeFile(QStringLiteral("long.wav"), wav(120));
        const QString audio = writeFile(QStringLiteral("one-second.wav"), wav(1));
        waitFor([&] { return liveWindow(QStringLiteral("warm"), audio); }); // the model is loaded
        const qint64 pid = m_whisper->heldProcessID();
        QVERIFY(pid > 0);
        const int idle = threadsOf(pid);

        // A flood of long recordings from callers that give up after 8 s, time enough for all of
        // them to arrive while the first is being transcribed.
        std::vector<std::future<QString>> callers;
        for (int i = 0; i < 12; ++i) {
            callers.push_back(std::async(std::launch::async, [&] {
                try {
                    m_whisper->sendRequest<MLTranscribeResponse>(QStringLiteral("transcribe_audio"),
                                                                 transcribeRequest(longAudio), 8);
                    return QStringLiteral("answered");
                } catch (const MLSupervisorError& error) {
                    return error.errorDescription();
                }
            }));
        }
        QStringList outcomes;
        for (auto& caller : callers)
            outcomes << waitFor([&] { return caller.get(); });
        // One is transcribed, six wait, the rest are turned away at once.
        QVERIFY2(outcomes.filter(QStringLiteral("is busy")).size() >= 12 - 1 - 6,
                 qPrintable(outcomes.join(u'\n')));

        const auto next = waitFor([&] { return liveWindow(QStringLiteral("after-flood"), audio, 30); });
        QVERIFY(next.elapsed_ms >= 0);
        QTRY_VERIFY2_WITH_TIMEOUT(threadsOf(pid) <= idle, qPrintable(QString::number(threadsOf(pid))), 10000);
    }

    void outOfRangeNumbersAreRefused()
    {
        const QByteArray payload = QJsonDocument(QJsonObject{{"audio_path", "/nonexistent.wav"},
                                                             {"model_path", m_tinyModel},
                                                             {"sample_rate", 1e300},
                                                             {"channels", 1},
                                                             {"format", "pcm_int16"}})
                                       .toJson(QJsonDocument::Compact)
                                       .toBase64();
        const QJsonObject reply =
            QJsonDocument::fromJson(
                rawExchange(m_container + QStringLiteral("/ml.sock"),
                            "{\"request_id\":\"Z\",\"kind\":\"transcribe_audio\",\"payload\":\"" + payload +
                                "\"}\n"))
                .object();
        QCOMPARE(reply.value("ok").toBool(true), false);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("sample_rate is out of range"));
        expectStillServing();
    }

    // The language process killed in the middle of a generation: the callers that give up while
    // its successor loads leave no work behind, and the next generate is answered within seconds.
    void aRestartedLanguageProcessAnswersTheNextGenerate()
    {
        const QString slowModel = madeModel(QStringLiteral("qwen-0.5b"), QStringLiteral("qwen-0.5b.gguf"));
        auto longGenerate = [&] {
            MLGenerateRequest r = generateRequest(8000, 3);
            r.model_path = slowModel;
            r.stop = {};
            return r;
        };
        const qint64 killed = m_llama->heldProcessID();
        QVERIFY(killed > 0);
        const int idle = threadsOf(killed);
        auto running = std::async(std::launch::async, [&] {
            try {
                m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), longGenerate(), 600);
                return QStringLiteral("answered");
            } catch (const MLSupervisorError& error) {
                return error.errorDescription();
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(threadsOf(killed) > idle, 10000); // the request is being served
        QCOMPARE(::kill(pid_t(killed), SIGKILL), 0);
        // Closed, or reset when bytes of the request were still unread: both the process's end.
        const QString cut = waitFor([&] { return running.get(); });
        QVERIFY2(cut.contains(QStringLiteral("EOF")) || cut.contains(QStringLiteral("reset")),
                 qPrintable(cut));

        // The callers of the next minutes give up after 3 s each, as the analysis passes would.
        for (int i = 0; i < 3; ++i) {
            try {
                waitFor([&] {
                    m_llama->ensureRunning();
                    return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"),
                                                                    longGenerate(), 3);
                });
                QFAIL("a long generation was answered within 3 s");
            } catch (const MLSupervisorError& error) {
                QCOMPARE(error.errorCase(), MLSupervisorError::Case::rpcDecodeFailed);
            }
        }
        QVERIFY(m_llama->heldProcessID() != killed);
        MLGenerateRequest next = generateRequest(8, 5);
        next.model_path = slowModel;
        try {
            const auto reply = waitFor([&] {
                m_llama->ensureRunning();
                return m_llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), next, 20);
            });
            QCOMPARE(reply.token_count, 8);
        } catch (const MLSupervisorError& error) {
            QFAIL(qPrintable(error.errorDescription()));
        }
    }
};

QTEST_GUILESS_MAIN(LocalModelProcessesTest)
#include "tst_local_model_processes.moc"
