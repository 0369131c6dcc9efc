#include "Process.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

void dieWithParent(qint64 expectedParent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != pid_t(expectedParent))
        ::_exit(127);
}

Process::Process(QObject* parent) : QObject(parent), m_process(this), m_killTimer(this)
{
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.setInputChannelMode(QProcess::ForwardedInputChannel);
    m_process.setChildProcessModifier([parent = qint64(::getpid())] {
        dieWithParent(parent);
        // Leave the terminal's process group, so a Ctrl-C meant for us is not delivered twice.
        ::setpgid(0, 0);
    });
    m_killTimer.setSingleShot(true);
    connect(&m_killTimer, &QTimer::timeout, this, [this] { killGroup(); });
    connect(&m_process, &QProcess::finished, this, &Process::handleFinished);
}

Process::~Process()
{
    if (m_process.state() != QProcess::NotRunning) {
        // No callbacks from a dying object.
        onTerminated = nullptr;
        stopAndWait();
    }
}

bool Process::start(const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& environment, QString* error)
{
    if (m_process.state() != QProcess::NotRunning) {
        if (error)
            *error = QStringLiteral("already running");
        return false;
    }
    m_process.setProgram(program);
    m_process.setArguments(arguments);
    m_process.setProcessEnvironment(environment);
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        if (error)
            *error = m_process.errorString();
        return false;
    }
    return true;
}

bool Process::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

qint64 Process::pid() const
{
    return m_process.processId();
}

void Process::stop(std::chrono::milliseconds grace)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    m_killTimer.start(int(grace.count()));
}

bool Process::stopAndWait(std::chrono::milliseconds grace)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    m_process.terminate();
    if (m_process.waitForFinished(int(grace.count())))
        return true;
    killGroup();
    return m_process.waitForFinished(2000);
}

void Process::killGroup()
{
    // The child leads its own process group; take whatever it started along with it.
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (const qint64 pid = m_process.processId(); pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    m_process.kill();
}

void Process::handleFinished(int exitCode, QProcess::ExitStatus status)
{
    m_killTimer.stop();
    if (onTerminated)
        onTerminated(exitCode, status == QProcess::CrashExit);
}

} // namespace platform
