#include "Process.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {

void dieWithParent(qint64 expectedParent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != pid_t(expectedParent))
        ::_exit(127);
}

QString signalName(int signal)
{
    if (const char* abbreviation = ::sigabbrev_np(signal))
        return QStringLiteral("SIG") + QLatin1String(abbreviation);
    return QStringLiteral("signal %1").arg(signal);
}

namespace {

bool failed(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return false;
}

// Reads exactly size bytes unless the writer closed first; returns how many arrived.
size_t readFully(int fd, void* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(data) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

} // namespace

bool startDaemon(const QString& program, const QStringList& arguments, qint64* pid, QString* error)
{
    // Everything the children need is prepared here: between fork and exec only
    // async-signal-safe calls are allowed.
    QList<QByteArray> encoded{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        encoded.append(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : encoded)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    // The grandchild reports its pid, then its exec error if exec fails; close-on-exec makes a
    // successful exec read as end of file.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return failed(error, QString::fromLocal8Bit(std::strerror(errno)));
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        const int why = errno;
        ::close(report[0]);
        ::close(report[1]);
        return failed(error, QString::fromLocal8Bit(std::strerror(why)));
    }
    if (intermediate == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon != 0)
            ::_exit(daemon < 0 ? 1 : 0);
        const pid_t self = ::getpid();
        ssize_t ignored = ::write(report[1], &self, sizeof self);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing else we hold (pipes, logs, sockets) may follow the service.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 65536; ++fd)
                if (fd != report[1])
                    ::close(fd);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv.data());
        const int why = errno;
        ignored = ::write(report[1], &why, sizeof why);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t daemon = 0;
    int execError = 0;
    const bool gotPid = readFully(report[0], &daemon, sizeof daemon) == sizeof daemon;
    const bool execFailed = gotPid && readFully(report[0], &execError, sizeof execError) == sizeof execError;
    ::close(report[0]);
    if (!gotPid)
        return failed(error, QStringLiteral("could not start a process for %1").arg(program));
    if (execFailed)
        return failed(error, QString::fromLocal8Bit(std::strerror(execError)));
    if (pid)
        *pid = daemon;
    return true;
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
