#include "MLSupervisor.h"

#include "SharedProtocol.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "ipc/PeerCredentials.h"
#include "ipc/Server.h"
#include "ipc/SocketPath.h"
#include "ipc/UniqueFd.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const platform::Logger mlLogger(QStringLiteral("com.kestrelon.app"), QStringLiteral("MLSupervisor"));

QString errnoText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// The error that stopped models fail with (its text says why and until when).
constexpr qint64 modelStoppedCode = -6;
// The error of a cancelled request.
constexpr qint64 cancelledCode = -7;
// The error of a request that found another program listening on the socket, never ours.
constexpr qint64 foreignListenerCode = -8;
// How long a request waits for the process we started to take its socket's name back from
// another program that took it (the process looks every LineServer keep interval).
constexpr std::chrono::milliseconds nameBackWait{2000};

MLSupervisorError cancelledError()
{
    return MLSupervisorError(MLSupervisorError::Case::rpcDecodeFailed,
                             MLUnderlyingError::supervisor(cancelledCode, QStringLiteral("cancelled")));
}

// The supervisors alive, for a quit that cancels them all.
std::mutex& supervisorsMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
std::vector<MLSupervisor*>& supervisors()
{
    static std::vector<MLSupervisor*>* all = new std::vector<MLSupervisor*>;
    return *all;
}

// Closes the descriptor on every path out of a request.
bool fillAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray bytes = QFile::encodeName(path);
    if (!platform::fitsSocketPath(path))
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    return true;
}

void setTimeouts(int fd, double seconds)
{
    timeval tv{};
    tv.tv_sec = time_t(std::trunc(seconds));
    tv.tv_usec = suseconds_t((seconds - std::floor(seconds)) * 1000000.0);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Frees the socket's name for a process started here: whoever else listens there (another
// program, a process left by an older build, one we let go) and anything that is no socket (a
// folder, fifo or link) is kept aside, a dead socket removed.
void clearName(const QString& path)
{
    QString error;
    if (!platform::clearSocketPath(path, &error, [](const platform::PeerCredentials&) { return false; }))
        mlLogger.error(QStringLiteral("cannot free the socket's name: %1").arg(error));
}

// The file at path, to notice when another takes its place.
std::pair<dev_t, ino_t> fileAt(const QString& path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

} // namespace

void MLCancellation::cancel()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    // Wakes a read or write under way; the request closes the descriptor itself.
    for (int connection : m_connections)
        ::shutdown(connection, SHUT_RDWR);
}

bool MLCancellation::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool MLCancellation::attach(int connection)
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled)
        return false;
    m_connections.push_back(connection);
    return true;
}

void MLCancellation::detach(int connection)
{
    std::lock_guard lock(m_mutex);
    m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection), m_connections.end());
}

MLUnderlyingError MLUnderlyingError::posix(int errorNumber)
{
    return {QStringLiteral("POSIX"), errorNumber, errnoText(errorNumber)};
}

MLUnderlyingError MLUnderlyingError::supervisor(qint64 code, const QString& description)
{
    return {QStringLiteral("MLSupervisor"), code, description};
}

MLSupervisorError::MLSupervisorError(Case c, std::optional<MLUnderlyingError> underlying, QString message)
    : m_case(c), m_underlying(std::move(underlying)), m_message(std::move(message)),
      m_what(errorDescription().toStdString())
{
}

bool MLSupervisorError::isCancelled() const
{
    return m_case == Case::rpcDecodeFailed && m_underlying &&
           m_underlying->domain == QLatin1String("MLSupervisor") && m_underlying->code == cancelledCode;
}

bool MLSupervisorError::isModelStopped() const
{
    return m_case == Case::spawnFailed && m_underlying &&
           m_underlying->domain == QLatin1String("MLSupervisor") && m_underlying->code == modelStoppedCode;
}

QString MLSupervisorError::errorDescription() const
{
    const QString desc = m_underlying ? m_underlying->localizedDescription : QString();
    if (isCancelled())
        return QStringLiteral("ML request cancelled");
    switch (m_case) {
    case Case::spawnFailed:
        if (isModelStopped())
            return QStringLiteral("ML binary stopped for this model: ") + desc;
        return QStringLiteral("ML binary failed to spawn: ") + desc;
    case Case::socketConnectFailed:
        return QStringLiteral("ML socket connect failed: ") + desc;
    case Case::rpcEncodeFailed:
        return QStringLiteral("ML RPC encode/write failed: ") + desc;
    case Case::rpcDecodeFailed:
        return QStringLiteral("ML RPC decode/read failed: ") + desc;
    case Case::rpcReturnedError:
        return QStringLiteral("ML server: ") + m_message;
    case Case::binaryMissing:
        return QStringLiteral("ML binary missing — run a Release build to bundle it");
    case Case::readyTimeout:
        // With an underlying error the process is in its restart back-off and the error says why.
        if (m_underlying)
            return QStringLiteral("ML binary is restarting: ") + desc;
        return QStringLiteral("ML binary didn't become ready within 5s");
    }
    return {};
}

// A counting semaphore that starts at 0, signalled by the readiness poll or the wait's deadline.
struct MLSupervisor::Readiness
{
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    bool pending = true; // the poll is still running
    platform::TimerHandle poll;

    void signal()
    {
        {
            std::lock_guard lock(mutex);
            signalled = true;
        }
        changed.notify_all();
    }
};

MLSupervisor& MLSupervisor::whisper()
{
    // Never destroyed: the children end with the process (they get SIGTERM when it goes).
    static MLSupervisor* shared = new MLSupervisor(Binary::whisper, Options());
    return *shared;
}

MLSupervisor& MLSupervisor::llama()
{
    static MLSupervisor* shared = new MLSupervisor(Binary::llama, Options());
    return *shared;
}

MLSupervisor::MLSupervisor(Binary binary, Options options)
    : m_binary(binary), m_options(std::move(options)),
      m_clock(m_options.clock ? *m_options.clock : platform::Clock::system()),
      m_stops(m_options.stops ? *m_options.stops : LocalModelStops::shared()),
      m_queue(QStringLiteral("com.kestrelon.app.MLSupervisor.") + name(binary), m_clock)
{
    if (!m_options.container)
        m_options.container = [] { return std::optional<QString>(platform::paths::runtimeDirectory()); };
    std::lock_guard lock(supervisorsMutex());
    supervisors().push_back(this);
}

MLSupervisor::~MLSupervisor()
{
    {
        std::lock_guard lock(supervisorsMutex());
        std::erase(supervisors(), this);
    }
    m_queue.sync([this] {
        if (m_pendingReadiness)
            m_pendingReadiness->poll.cancel();
        m_process.reset();
        m_retired.clear();
    });
}

QString MLSupervisor::name(Binary binary)
{
    return binary == Binary::whisper ? QStringLiteral("kestrelon-ml") : QStringLiteral("kestrelon-ml-llama");
}

QString MLSupervisor::socketFileName(Binary binary)
{
    // Short, so that the path fits a socket address under an 80-byte runtime folder.
    return binary == Binary::whisper ? QStringLiteral("ml.sock") : QStringLiteral("ml-llama.sock");
}

std::optional<QString> MLSupervisor::socketPath() const
{
    const std::optional<QString> container = m_options.container();
    if (!container || container->isEmpty())
        return std::nullopt;
    return *container + u'/' + socketFileName(m_binary);
}

std::optional<QString> MLSupervisor::bundledBinaryURL() const
{
    const QString dir = m_options.executableDirectory ? *m_options.executableDirectory
                                                      : platform::paths::applicationExecutableDirectory();
    const QString path = dir + u'/' + name();
    const QFileInfo info(path);
    if (info.isFile() && info.isExecutable())
        return path;
    return std::nullopt;
}

qint64 MLSupervisor::heldProcessID() const
{
    return m_heldPID.load();
}

std::optional<QString> MLSupervisor::stoppedModelMessage(const MLSupervisorError& error,
                                                         const QString& modelPath)
{
    if (!error.isModelStopped())
        return std::nullopt;
    if (const std::optional<LocalModelStops::Stop> stop = stopFor(modelPath))
        return stop->userMessage();
    return std::nullopt;
}

bool MLSupervisor::isSocketAlive(const QString& path)
{
    const std::optional<platform::PeerCredentials> listener = platform::listenerAt(path);
    return listener && listener->isSameUser();
}

bool MLSupervisor::isOurs(qint64 listenerPID) const
{
    return listenerPID == m_heldPID.load() ||
           (m_options.adoptedListener && listenerPID == *m_options.adoptedListener);
}

void MLSupervisor::cancelEverywhere()
{
    std::lock_guard lock(supervisorsMutex());
    for (MLSupervisor* supervisor : supervisors())
        supervisor->m_quitting.cancel();
}

bool MLSupervisor::isCancelled(const MLCancellation* cancel) const
{
    return m_quitting.isCancelled() || (cancel && cancel->isCancelled());
}

void MLSupervisor::ensureRunning(MLCancellation* cancel)
{
    std::shared_ptr<Readiness> readiness;
    std::exception_ptr failure;
    m_queue.sync([&] {
        try {
            readiness = m_process ? m_pendingReadiness : spawn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    if (!readiness)
        return;
    // Not an error when it runs out: the request that follows finds out whether the process is ready.
    // The poll and the deadline run on the queue: once it has stopped (the process is ending) nothing
    // will signal, so the waiter looks at it now and then rather than wait for ever.
    std::unique_lock lock(readiness->mutex);
    while (!readiness->changed.wait_for(lock, std::chrono::milliseconds(50),
                                        [&] { return readiness->signalled; })) {
        if (m_queue.isStopped() || isCancelled(cancel))
            return;
    }
}

std::shared_ptr<MLSupervisor::Readiness> MLSupervisor::spawn()
{
    if (m_process)
        return nullptr;
    const QString n = name();
    const std::optional<QString> path = socketPath();
    if (path && (QFileInfo::exists(*path) || QFileInfo(*path).isSymLink())) {
        // Transcripts and prompts go only to the process started here: that one is held, warmed
        // up, counted when it crashes and ends with the application. Whoever else listens there
        // (another program, a process left by an older build) is kept aside, as is anything at
        // the name that is no socket.
        const std::optional<platform::PeerCredentials> listener = platform::listenerAt(*path);
        if (listener && listener->isSameUser() && m_options.adoptedListener &&
            listener->pid == *m_options.adoptedListener)
            return nullptr;
        if (listener)
            mlLogger.notice(QStringLiteral("[%1] socket at %2 is not the process we started — keeping it "
                                           "aside + spawning our own")
                                .arg(n, *path));
        else
            mlLogger.notice(
                QStringLiteral("[%1] stale socket at %2 (no listener) — clearing + spawning fresh")
                    .arg(n, *path));
        clearName(*path);
    }
    const std::optional<QString> executable = bundledBinaryURL();
    if (!executable)
        throw MLSupervisorError(MLSupervisorError::Case::binaryMissing);
    const std::chrono::milliseconds now = m_clock.uptime();
    if (m_lastSpawnAt && now - *m_lastSpawnAt < restartBackoff) {
        mlLogger.notice(
            QStringLiteral("[%1] spawn backoff — recent spawn within %2s").arg(n).arg(3.0, 0, 'f', 6));
        throw MLSupervisorError(MLSupervisorError::Case::readyTimeout,
                                MLUnderlyingError::supervisor(-5, backoffReason(now)));
    }
    m_lastSpawnAt = now;
    m_lastExit.reset();

    auto process = std::make_unique<platform::Process>();
    platform::Process* raw = process.get();
    process->onTerminated = [this, raw](int exitCode, bool crashed) {
        // Read at once: a successor may soon serve and mark its own request.
        handleExit(raw, exitCode, crashed, crashed ? servedRequest() : QString());
    };
    QString error;
    if (!process->start(*executable, {}, QProcessEnvironment::systemEnvironment(), &error)) {
        process->onTerminated = nullptr;
        throw MLSupervisorError(
            MLSupervisorError::Case::spawnFailed,
            MLUnderlyingError::supervisor(0, error.isEmpty() ? QStringLiteral("launch failed") : error));
    }
    m_heldPID = process->pid();
    m_executable = *executable;
    mlLogger.notice(
        QStringLiteral("[%1] process started — pid %2 exec=%3").arg(n).arg(process->pid()).arg(*executable));
    m_process = std::move(process);

    auto readiness = std::make_shared<Readiness>();
    m_pendingReadiness = readiness;
    startReadinessPoll(readiness, path.value_or(QString()));
    // The caller waits at most this long, whatever the poll does.
    m_clock.schedule(readyWait, m_queue.context(), [readiness] { readiness->signal(); });
    return readiness;
}

void MLSupervisor::startReadinessPoll(const std::shared_ptr<Readiness>& readiness, const QString& path)
{
    // Passes every 0.1 s: the socket file exists → ready; the child is gone → stop quietly; after
    // the 50th pass the waiter is released anyway. Readiness means only that the file exists.
    auto passes = std::make_shared<int>(0);
    platform::Process* launched = m_process.get();
    auto pass = [this, readiness, path, passes, launched] {
        if (!readiness->pending)
            return;
        if (*passes > 0 && m_process.get() != launched) {
            // Gone before it listened: the waiter need not sit out the rest of the 5 s.
            readiness->pending = false;
            readiness->poll.cancel();
            readiness->signal();
            return;
        }
        if (!path.isEmpty() && QFileInfo::exists(path)) {
            readiness->pending = false;
            readiness->poll.cancel();
            readiness->signal();
            return;
        }
        // The 50th pass ends with its 0.1 s sleep: the waiter is released 5 s after launch.
        if (++*passes > 50) {
            readiness->pending = false;
            readiness->poll.cancel();
            readiness->signal();
        }
    };
    pass();
    if (readiness->pending)
        readiness->poll = m_clock.scheduleRepeating(std::chrono::milliseconds(100), m_queue.context(), pass);
}

void MLSupervisor::retire(std::unique_ptr<platform::Process> process)
{
    if (!process)
        return;
    // The old child may still hold a model in memory: end it rather than leave it running unseen.
    process->stop();
    m_retired.push_back(std::move(process));
}

QString MLSupervisor::backoffReason(std::chrono::milliseconds now) const
{
    const auto seconds = [](std::chrono::milliseconds span) {
        return QString::number(double(span.count()) / 1000.0, 'f', 1);
    };
    const QString next =
        QStringLiteral("; next start in %1 s").arg(seconds(*m_lastSpawnAt + restartBackoff - now));
    if (!m_lastExit)
        return QStringLiteral("%1 was started %2 s ago and did not answer%3")
            .arg(name(), seconds(now - *m_lastSpawnAt), next);
    const QString after = seconds(m_lastExit->at - *m_lastSpawnAt);
    if (m_lastExit->crashed)
        return QStringLiteral("%1 was killed by %2 %3 s after its start%4")
            .arg(name(), platform::signalName(m_lastExit->status), after, next);
    if (m_lastExit->status == cannotListenExitCode)
        return QStringLiteral("%1 cannot listen on its socket %2%3")
            .arg(name(), socketPath().value_or(QString()), next);
    return QStringLiteral("%1 exited with status %2 %3 s after its start%4")
        .arg(name())
        .arg(m_lastExit->status)
        .arg(after, next);
}

QString MLSupervisor::servedRequest() const
{
    const std::optional<QString> socket = socketPath();
    if (!socket)
        return {};
    const QString suffix = QStringLiteral(".sock");
    const QString mark =
        (socket->endsWith(suffix) ? socket->chopped(suffix.size()) : *socket) + QStringLiteral(".serving");
    return QString::fromUtf8(platform::readFileLimited(mark, 256).value_or(QByteArray())).trimmed();
}

void MLSupervisor::handleExit(platform::Process* exited, int status, bool crashed, const QString& served)
{
    // Runs on the queue (the process lives there). Only the held child's exit clears it.
    m_queue.async([this, exited, status, crashed, served] {
        if (m_process.get() == exited) {
            m_process.reset();
            const qint64 pid = m_heldPID.exchange(0);
            m_lastExit = Exit{m_clock.uptime(), status, crashed};
            if (crashed) {
                // A crash exit's status is the signal.
                mlLogger.error(
                    QStringLiteral("[%1] process killed by %2").arg(name(), platform::signalName(status)));
                noteCrash(pid, platform::signalName(status), served);
            } else if (status == cannotListenExitCode) {
                mlLogger.error(QStringLiteral("[%1] cannot listen on its socket %2")
                                   .arg(name(), socketPath().value_or(QString())));
            } else {
                mlLogger.notice(QStringLiteral("[%1] process exited (status %2)").arg(name()).arg(status));
            }
            return;
        }
        for (auto it = m_retired.begin(); it != m_retired.end(); ++it) {
            if (it->get() == exited) {
                m_retired.erase(it);
                break;
            }
        }
    });
}

std::optional<std::uint64_t> MLSupervisor::beginFlight(const QString& modelPath, const QString& requestID)
{
    const qint64 pid = m_heldPID.load();
    if (modelPath.isEmpty() || pid == 0)
        return std::nullopt; // no model, or the process ended meanwhile
    std::lock_guard lock(m_flightMutex);
    m_flights.push_back({m_nextFlight++, pid, modelPath, requestID});
    return m_flights.back().id;
}

void MLSupervisor::endFlight(std::optional<std::uint64_t> flight, Landing landing)
{
    if (!flight)
        return;
    std::lock_guard lock(m_flightMutex);
    const auto it =
        std::find_if(m_flights.begin(), m_flights.end(), [&](const Flight& f) { return f.id == *flight; });
    if (it == m_flights.end())
        return; // its process's death was counted already
    if (landing == Landing::answered)
        m_crashesInARow.erase(it->modelPath);
    if (landing != Landing::cut) {
        m_flights.erase(it);
        return;
    }
    // Kept until the process's exit is seen: the connection may have ended with the process.
    it->cut = true;
    constexpr std::size_t keptCuts = 64;
    while (std::count_if(m_flights.begin(), m_flights.end(), [](const Flight& f) { return f.cut; }) >
           qsizetype(keptCuts))
        m_flights.erase(
            std::find_if(m_flights.begin(), m_flights.end(), [](const Flight& f) { return f.cut; }));
}

void MLSupervisor::noteCrash(qint64 pid, const QString& signal, const QString& servedRequestID)
{
    std::vector<std::pair<QString, int>> counted;
    {
        std::lock_guard lock(m_flightMutex);
        // Only the request the process was serving can have killed it: the others were waiting
        // their turn, and a death while someone else's work ran (another program's request, a kill
        // from outside) says nothing of their models.
        std::vector<QString> models;
        for (auto it = m_flights.begin(); it != m_flights.end();) {
            if (it->pid != pid) {
                ++it;
                continue;
            }
            if (!servedRequestID.isEmpty() && it->requestID == servedRequestID)
                models.push_back(it->modelPath);
            it = m_flights.erase(it);
        }
        for (const QString& model : models) {
            const int crashes = ++m_crashesInARow[model];
            if (crashes >= LocalModelStops::crashLimit)
                m_crashesInARow.erase(model); // a lifted stop starts counting afresh
            counted.emplace_back(model, crashes);
        }
    }
    for (const auto& [model, crashes] : counted) {
        if (crashes < LocalModelStops::crashLimit) {
            mlLogger.notice(QStringLiteral("[%1] killed by %2 serving %3 (%4 in a row)")
                                .arg(name(), signal, model)
                                .arg(crashes));
            continue;
        }
        LocalModelStops::Stop stop;
        stop.program = name();
        stop.modelPath = model;
        stop.crashes = crashes;
        stop.signal = signal;
        stop.executable = m_executable;
        mlLogger.error(QStringLiteral("[%1] %2 — %3 is stopped until the model file or the program changes")
                           .arg(name(), stop.summary(), model));
        m_stops.stop(stop);
    }
}

QJsonObject MLSupervisor::exchange(const QString& kind, const QString& modelPath,
                                   const std::function<std::optional<QJsonObject>()>& encode, double timeout,
                                   int attempt, MLCancellation* cancel)
{
    const QString n = name();
    if (isCancelled(cancel))
        throw cancelledError();
    // A model the process kept dying on is not given to it again, nor is the process started for it.
    if (const std::optional<LocalModelStops::Stop> stop = m_stops.stopFor(modelPath)) {
        mlLogger.debug(QStringLiteral("[%1] %2 not sent: %3").arg(n, kind, stop->summary()));
        throw MLSupervisorError(MLSupervisorError::Case::spawnFailed,
                                MLUnderlyingError::supervisor(modelStoppedCode, stop->reason()));
    }
    const std::optional<QString> path = socketPath();
    if (!path)
        throw MLSupervisorError(MLSupervisorError::Case::socketConnectFailed,
                                MLUnderlyingError::supervisor(-1, QStringLiteral("no app group container")));
    mlLogger.debug(QStringLiteral("[%1] sendRequest kind=%2 timeout=%3s attempt=%4")
                       .arg(n, kind)
                       .arg(timeout, 0, 'f', 6)
                       .arg(attempt));

    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.isValid()) {
        const int e = errno;
        mlLogger.error(QStringLiteral("[%1] socket() failed errno=%2 (%3)").arg(n).arg(e).arg(errnoText(e)));
        throw MLSupervisorError(MLSupervisorError::Case::socketConnectFailed, MLUnderlyingError::posix(e));
    }
    sockaddr_un address;
    if (!fillAddress(*path, address))
        throw MLSupervisorError(MLSupervisorError::Case::socketConnectFailed,
                                MLUnderlyingError::supervisor(-2, QStringLiteral("socket path too long")));
    const auto respawnAndRetry = [&] {
        m_queue.sync([&] {
            retire(std::move(m_process));
            m_heldPID = 0;
            if (m_pendingReadiness)
                m_pendingReadiness->poll.cancel();
            m_pendingReadiness.reset();
            clearName(*path);
        });
        ensureRunning(cancel);
        sock.reset();
        return exchange(kind, modelPath, encode, timeout, 1, cancel);
    };
    // Another program that takes the name from the process we started is sent nothing; ours takes
    // its name back in moments, and the request goes to it then.
    const auto nameBackBy = std::chrono::steady_clock::now() + nameBackWait;
    for (;;) {
        if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int e = errno;
            mlLogger.error(QStringLiteral("[%1] connect(%2) failed errno=%3 (%4)")
                               .arg(n, *path)
                               .arg(e)
                               .arg(errnoText(e)));
            if ((e == ECONNREFUSED || e == ENOENT) && attempt == 0) {
                mlLogger.notice(
                    QStringLiteral("[%1] connect failed (errno=%2) — forcing respawn + retry").arg(n).arg(e));
                return respawnAndRetry();
            }
            throw MLSupervisorError(MLSupervisorError::Case::socketConnectFailed,
                                    MLUnderlyingError::posix(e));
        }
        const platform::PeerCredentials peer = platform::PeerCredentials::of(sock.get());
        if (!peer.isSameUser()) {
            mlLogger.error(QStringLiteral("[%1] listener at %2 is not of this user — refused").arg(n, *path));
            throw MLSupervisorError(MLSupervisorError::Case::socketConnectFailed,
                                    MLUnderlyingError::posix(EACCES));
        }
        if (isOurs(peer.pid))
            break;
        mlLogger.error(QStringLiteral("[%1] listener at %2 is pid %3, not the process we started")
                           .arg(n, *path)
                           .arg(peer.pid));
        sock.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock.isValid())
            throw MLSupervisorError(MLSupervisorError::Case::socketConnectFailed,
                                    MLUnderlyingError::posix(errno));
        const std::pair<dev_t, ino_t> taken = fileAt(*path);
        bool back = false;
        while (m_heldPID.load() != 0 && std::chrono::steady_clock::now() < nameBackBy) {
            if (isCancelled(cancel))
                throw cancelledError();
            if (fileAt(*path) != taken) {
                back = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (back)
            continue;
        if (attempt == 0) {
            mlLogger.notice(
                QStringLiteral("[%1] keeping the listener aside — forcing respawn + retry").arg(n));
            return respawnAndRetry();
        }
        throw MLSupervisorError(
            MLSupervisorError::Case::socketConnectFailed,
            MLUnderlyingError::supervisor(foreignListenerCode,
                                          QStringLiteral("another process listens on the socket")));
    }
    mlLogger.debug(QStringLiteral("[%1] connect ok kind=%2").arg(n, kind));
    setTimeouts(sock.get(), timeout);
    // Cut off by whichever cancellation comes first; released before the descriptor closes.
    std::vector<MLCancellation*> attached;
    const auto release = qScopeGuard([&] {
        for (MLCancellation* cancellation : attached)
            cancellation->detach(sock.get());
    });
    for (MLCancellation* cancellation : {&m_quitting, cancel}) {
        if (!cancellation)
            continue;
        if (!cancellation->attach(sock.get()))
            throw cancelledError();
        attached.push_back(cancellation);
    }

    const QString requestID = LocalModelProtocol::newRequestID();
    QByteArray line;
    try {
        std::optional<QJsonObject> payload;
        try {
            payload = encode();
        } catch (const MLEncodingError& error) {
            mlLogger.error(QStringLiteral("[%1] encodePayload(kind=%2) failed: %3")
                               .arg(n, kind, error.localizedDescription()));
            throw;
        }
        line = LocalModelProtocol::encodeRequestLine(kind, payload, requestID);
    } catch (const MLEncodingError& error) {
        throw MLSupervisorError(
            MLSupervisorError::Case::rpcEncodeFailed,
            MLUnderlyingError{QStringLiteral("EncodingError"), 0, error.localizedDescription()});
    }

    mlLogger.debug(QStringLiteral("[%1] writing %2 bytes (kind=%3)").arg(n).arg(line.size()).arg(kind));
    const std::optional<std::uint64_t> flight = beginFlight(modelPath, requestID);
    QByteArray reply;
    try {
        writeLine(sock.get(), kind, line);
        reply = readLine(sock.get());
    } catch (const MLSupervisorError& error) {
        if (isCancelled(cancel)) {
            endFlight(flight, Landing::failed);
            throw cancelledError();
        }
        // A connection that ended without a reply may have ended with the process.
        const auto& u = error.underlying();
        const bool cut =
            u && ((u->domain == QLatin1String("MLSupervisor") && u->code == -3) ||
                  (u->domain == QLatin1String("POSIX") && (u->code == ECONNRESET || u->code == EPIPE)));
        endFlight(flight, cut ? Landing::cut : Landing::failed);
        throw;
    }
    endFlight(flight, Landing::answered);
    const MLResponseEnvelope envelope = MLResponseEnvelope::fromJson(reply);
    if (!envelope.ok)
        throw MLSupervisorError(MLSupervisorError::Case::rpcReturnedError, std::nullopt,
                                envelope.error.value_or(LocalModelProtocol::noErrorMessage));
    return decodePayload(envelope);
}

void MLSupervisor::writeLine(int fd, const QString& kind, const QByteArray& line) const
{
    const QString n = name();
    qsizetype written = 0;
    while (written < line.size()) {
        // No SIGPIPE when the process has closed already: the write fails with EPIPE instead.
        const ssize_t r = ::send(fd, line.constData() + written, size_t(line.size() - written), MSG_NOSIGNAL);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            const int e = r < 0 ? errno : EPIPE;
            mlLogger.error(QStringLiteral("[%1] write(kind=%2) returned %3 errno=%4 (%5) after %6/%7 bytes")
                               .arg(n, kind)
                               .arg(qint64(r))
                               .arg(e)
                               .arg(errnoText(e))
                               .arg(written)
                               .arg(line.size()));
            throw MLSupervisorError(MLSupervisorError::Case::rpcEncodeFailed, MLUnderlyingError::posix(e));
        }
        written += r;
    }
    mlLogger.debug(QStringLiteral("[%1] write complete (kind=%2) — awaiting response").arg(n, kind));
}

QByteArray MLSupervisor::readLine(int fd) const
{
    QByteArray buffer;
    for (;;) {
        char byte;
        const ssize_t r = ::read(fd, &byte, 1);
        if (r == 1) {
            if (byte == '\n')
                return buffer;
            buffer.append(byte);
            continue;
        }
        if (r == 0) {
            mlLogger.error(QStringLiteral("[%1] read returned EOF after %2 bytes — server closed connection")
                               .arg(name())
                               .arg(buffer.size()));
            throw MLSupervisorError(
                MLSupervisorError::Case::rpcDecodeFailed,
                MLUnderlyingError::supervisor(
                    -3, QStringLiteral("unexpected EOF after %1 bytes").arg(buffer.size())));
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        mlLogger.error(QStringLiteral("[%1] read returned %2 errno=%3 (%4) after %5 bytes")
                           .arg(name())
                           .arg(qint64(r))
                           .arg(e)
                           .arg(errnoText(e))
                           .arg(buffer.size()));
        throw MLSupervisorError(MLSupervisorError::Case::rpcDecodeFailed, MLUnderlyingError::posix(e));
    }
}

QJsonObject MLSupervisor::decodePayload(const MLResponseEnvelope& envelope) const
{
    const QByteArray bytes =
        envelope.payload ? QByteArray::fromBase64(envelope.payload->toLatin1()) : QByteArray();
    if (bytes.isEmpty())
        throw MLSupervisorError(MLSupervisorError::Case::rpcDecodeFailed,
                                MLUnderlyingError::supervisor(-4, QStringLiteral("empty payload")));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw MLSupervisorError(
            MLSupervisorError::Case::rpcDecodeFailed,
            MLUnderlyingError{
                QStringLiteral("DecodingError"), 0,
                QStringLiteral("The data couldn't be read because it isn't in the correct format.")});
    return document.object();
}
