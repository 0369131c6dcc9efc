#pragma once

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <chrono>
#include <functional>

namespace platform {

// For a freshly forked child, before exec: SIGTERM once the parent ends, and an immediate exit
// when the parent (expectedParent, taken before the fork) has already ended, which the request
// alone would miss. Async-signal-safe.
void dieWithParent(qint64 expectedParent);

// "SIGILL", "SIGSEGV", ...: how a process that died of a signal is named in logs and reports;
// "signal N" for a number the system has no name for.
QString signalName(int signal);

// Starts a program that outlives us, as a service manager would: a session of its own, its input
// and output on /dev/null and none of our other descriptors, so it never holds the terminal or
// the output pipe of whoever started us (a shell's $(...), a test runner). Returns false when
// the program could not be started.
bool startDaemon(const QString& program, const QStringList& arguments, qint64* pid, QString* error = nullptr);

// Starts a program that may outlive us (a link opener that runs the browser it starts) as
// startDaemon does, but stays its parent, so finished runs on context's thread with how it ended
// (the exit code, or the signal with crashed). Nothing ever stops it: when we end first, it goes
// on. Returns false when the program could not be started.
bool startWatched(const QString& program, const QStringList& arguments, QObject* context,
                  std::function<void(int exitCode, bool crashed)> finished, QString* error = nullptr);

// A child program started with an argument list (never through a shell) and an explicit
// environment. It lives on the thread that created it, which needs an event loop. The child
// gets SIGTERM when that thread ends, so it cannot outlive a crashed parent.
class Process : public QObject
{
    Q_OBJECT
public:
    explicit Process(QObject* parent = nullptr);
    ~Process() override; // stops the child (SIGTERM, then SIGKILL after 2 s)

    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
               QString* error = nullptr);
    bool isRunning() const;
    qint64 pid() const;

    // SIGTERM now, SIGKILL (to the child's whole process group) once grace has passed; the
    // termination callback runs as usual.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // The same, waiting until the child is gone. Returns false if it could not be reaped.
    bool stopAndWait(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    // Called on this object's thread with the exit code and whether the child died of a signal.
    std::function<void(int exitCode, bool crashed)> onTerminated;

private:
    void handleFinished(int exitCode, QProcess::ExitStatus status);
    void killGroup();
    QProcess m_process;
    QTimer m_killTimer;
};

} // namespace platform
