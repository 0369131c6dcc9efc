#pragma once

#include "LocalModelProtocol.h"
#include "LocalModelStops.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"

#include <QJsonObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class Process;
}

// An error carried by MLSupervisorError: one the supervisor makes (domain "MLSupervisor"), a
// system call's (domain "POSIX", code errno) or a decoder's.
struct MLUnderlyingError
{
    QString domain;
    qint64 code = 0;
    QString localizedDescription;

    static MLUnderlyingError posix(int errorNumber);
    static MLUnderlyingError supervisor(qint64 code, const QString& description);
};

class MLSupervisorError : public std::exception
{
public:
    enum class Case {
        spawnFailed,
        socketConnectFailed,
        rpcEncodeFailed,
        rpcDecodeFailed,
        rpcReturnedError,
        binaryMissing,
        readyTimeout,
    };

    MLSupervisorError(Case c, std::optional<MLUnderlyingError> underlying = std::nullopt,
                      QString message = {});

    Case errorCase() const { return m_case; }
    const std::optional<MLUnderlyingError>& underlying() const { return m_underlying; }
    const QString& message() const { return m_message; } // rpcReturnedError only
    QString errorDescription() const;
    // The request was not sent: its model is stopped after crashing the process (see
    // LocalModelStops). Trying again does not help until the stop is lifted.
    bool isModelStopped() const;
    // The request was cancelled (MLCancellation, or the application quitting) before its answer.
    bool isCancelled() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Case m_case;
    std::optional<MLUnderlyingError> m_underlying;
    QString m_message;
    std::string m_what;
};

// Ends requests before their answer: the one under way is cut off (its connection closed, its
// wait for the process given up) and later ones fail at once without reaching the process. Any
// thread; a cancellation stays.
class MLCancellation
{
public:
    void cancel();
    bool isCancelled() const;

private:
    friend class MLSupervisor;
    bool attach(int connection); // false, attaching nothing, once cancelled
    void detach(int connection);

    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::vector<int> m_connections;
};

// Starts a local model process on demand and carries requests to it, one Unix-socket connection
// per request, and to no other: another process listening on the socket (another program's, one
// left by an older build) is kept aside and sent nothing, and so is anything at the socket's name
// that is no socket (a folder, fifo or link); one started here listens there instead. A program
// that takes the name from the process started here while it runs is sent nothing either: the
// request waits for our process to take its name back. Requests block the calling thread:
// never call from the main thread. A process that dies of a signal while serving a request of ours
// counts a crash on that request's model (the process marks the request it serves beside its
// socket); after LocalModelStops::crashLimit in a row the model is stopped: its requests fail at
// once, without starting or reaching the process, until the model file or the program changes.
class MLSupervisor
{
public:
    enum class Binary { whisper, llama };

    struct Options
    {
        // Where the executable is looked up; the application's executable folder when none.
        std::optional<QString> executableDirectory;
        // The private folder the socket lives in; platform::paths::runtimeDirectory() when unset
        // (a socket address holds 107 bytes, which a folder below a long home would exceed).
        std::function<std::optional<QString>()> container;
        platform::Clock* clock = nullptr; // the system clock when none
        LocalModelStops* stops = nullptr; // LocalModelStops::shared() when none
        // A process whose listener on the socket is used as it is instead of being replaced: tests
        // that serve the socket from their own process. The application sets none.
        std::optional<qint64> adoptedListener;
    };

    // The two shared supervisors.
    static MLSupervisor& whisper();
    static MLSupervisor& llama();

    MLSupervisor(Binary binary, Options options);
    // Stops a process it started: a model process never outlives the application on Linux.
    ~MLSupervisor();
    MLSupervisor(const MLSupervisor&) = delete;
    MLSupervisor& operator=(const MLSupervisor&) = delete;

    static QString name(Binary binary);           // "kestrelon-ml", "kestrelon-ml-llama"
    static QString socketFileName(Binary binary); // "ml.sock", "ml-llama.sock"
    static constexpr std::chrono::milliseconds restartBackoff{3000};
    static constexpr std::chrono::milliseconds readyWait{5000};
    // The status our model processes exit with when they cannot listen on their socket.
    static constexpr int cannotListenExitCode = 73;

    Binary binary() const { return m_binary; }
    QString name() const { return name(m_binary); }
    std::optional<QString> socketPath() const;
    std::optional<QString> bundledBinaryURL() const;

    // Throws MLSupervisorError. Waits for a newly started process at most readyWait, less once
    // cancel is.
    void ensureRunning(MLCancellation* cancel = nullptr);

    // Cuts off every request of every supervisor under way and fails the later ones: the
    // application is quitting and waits for no model's answer.
    static void cancelEverywhere();

    // The stop on a model the process kept dying on; requests for it fail at once meanwhile.
    std::optional<LocalModelStops::Stop> stopFor(const QString& modelPath)
    {
        return m_stops.stopFor(modelPath);
    }
    // What a window tells the user when error refused a request for modelPath because the model is
    // stopped (trying again would not help); none for any other error.
    std::optional<QString> stoppedModelMessage(const MLSupervisorError& error, const QString& modelPath);

    // Throws MLSupervisorError, or MLDecodingError for a reply line that is not a valid envelope.
    // A cancel given ends the request at once when cancelled (isCancelled()).
    template <typename Response, typename Request = MLEmptyRequest>
    Response sendRequest(const QString& kind, const Request& payload, double timeout, int attempt = 0,
                         MLCancellation* cancel = nullptr)
    {
        QString modelPath;
        if constexpr (requires { payload.model_path; })
            modelPath = payload.model_path;
        const QJsonObject reply = exchange(
            kind, modelPath,
            [&]() -> std::optional<QJsonObject> {
                if (kind == QLatin1String("ping"))
                    return std::nullopt;
                return payload.toJson();
            },
            timeout, attempt, cancel);
        try {
            return Response::fromJson(reply);
        } catch (const MLDecodingError& error) {
            throw MLSupervisorError(
                MLSupervisorError::Case::rpcDecodeFailed,
                MLUnderlyingError{QStringLiteral("DecodingError"), 0, error.localizedDescription()});
        }
    }

    // Whether a process of this user accepts connections on the socket file at path.
    static bool isSocketAlive(const QString& path);

    // For tests: the process this supervisor holds (0 when none).
    qint64 heldProcessID() const;

private:
    struct Readiness;

    // Whether requests may go to the listening process: the one held, or the adopted listener.
    bool isOurs(qint64 listenerPID) const;
    QJsonObject exchange(const QString& kind, const QString& modelPath,
                         const std::function<std::optional<QJsonObject>()>& encode, double timeout,
                         int attempt, MLCancellation* cancel);
    bool isCancelled(const MLCancellation* cancel) const;
    // Requests under way, to tell which model a process died on.
    std::optional<std::uint64_t> beginFlight(const QString& modelPath, const QString& requestID);
    enum class Landing { answered, cut, failed };
    void endFlight(std::optional<std::uint64_t> flight, Landing landing);
    // The id of the request the process marked as being served (empty when none).
    QString servedRequest() const;
    void noteCrash(qint64 pid, const QString& signal, const QString& servedRequestID);
    std::shared_ptr<Readiness> spawn();
    void startReadinessPoll(const std::shared_ptr<Readiness>& readiness, const QString& path);
    void retire(std::unique_ptr<platform::Process> process);
    void handleExit(platform::Process* exited, int status, bool crashed, const QString& served);
    QString backoffReason(std::chrono::milliseconds now) const;
    void writeLine(int fd, const QString& kind, const QByteArray& line) const;
    QByteArray readLine(int fd) const;
    QJsonObject decodePayload(const MLResponseEnvelope& envelope) const;

    Binary m_binary;
    Options m_options;
    platform::Clock& m_clock;

    // Queue-only state.
    std::unique_ptr<platform::Process> m_process;
    std::vector<std::unique_ptr<platform::Process>> m_retired; // told to stop, not yet gone
    std::shared_ptr<Readiness> m_pendingReadiness;
    std::optional<std::chrono::milliseconds> m_lastSpawnAt; // monotonic
    struct Exit
    {
        std::chrono::milliseconds at; // monotonic
        int status = 0;
        bool crashed = false;
    };
    std::optional<Exit> m_lastExit; // of the held process, since the last spawn
    std::atomic<qint64> m_heldPID{0};
    QString m_executable; // of the last spawn

    LocalModelStops& m_stops;
    struct Flight
    {
        std::uint64_t id;
        qint64 pid;
        QString modelPath;
        QString requestID;
        bool cut = false; // its connection ended without a reply
    };
    std::mutex m_flightMutex;
    std::list<Flight> m_flights;
    std::uint64_t m_nextFlight = 0;
    std::map<QString, int> m_crashesInARow; // by model path
    MLCancellation m_quitting; // every request's, cancelled at quit

    // Declared last so it is destroyed first.
    mutable platform::SerialQueue m_queue;
};
