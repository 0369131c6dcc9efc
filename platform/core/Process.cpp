#include "Process.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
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

// Everything a child needs is prepared before the fork: between fork and exec only
// async-signal-safe calls are allowed.
struct ArgumentList
{
    QList<QByteArray> encoded;
    std::vector<char*> argv;

    ArgumentList(const QString& program, const QStringList& arguments) : encoded{QFile::encodeName(program)}
    {
        for (const QString& argument : arguments)
            encoded.append(argument.toLocal8Bit());
        for (QByteArray& item : encoded)
            argv.push_back(item.data());
        argv.push_back(nullptr);
    }
};

// Forks with a pipe the child reports on (report[1]) and the parent reads (report[0]);
// close-on-exec makes a successful exec read as end of file. -1 with a reason when it could not.
pid_t forkReporting(int report[2], QString* error)
{
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failed(error, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int why = errno;
        ::close(report[0]);
        ::close(report[1]);
        failed(error, QString::fromLocal8Bit(std::strerror(why)));
    }
    return child;
}

// In a freshly forked child: input and output on /dev/null, none of our other descriptors (pipes,
// logs, sockets) but report, then the program. An exec that fails writes its errno to report.
[[noreturn]] void execDetached(char* const* argv, int report)
{
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd)
            if (fd != report)
                ::close(fd);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv);
    const int why = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report, &why, sizeof why);
    ::_exit(127);
}

} // namespace

bool startDaemon(const QString& program, const QStringList& arguments, qint64* pid, QString* error)
{
    ArgumentList list(program, arguments);

    // The grandchild reports its pid, then its exec error if exec fails.
    int report[2];
    const pid_t intermediate = forkReporting(report, error);
    if (intermediate < 0)
        return false;
    if (intermediate == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon != 0)
            ::_exit(daemon < 0 ? 1 : 0);
        const pid_t self = ::getpid();
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &self, sizeof self);
        execDetached(list.argv.data(), report[1]);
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

bool startWatched(const QString& program, const QStringList& arguments, QObject* context,
                  std::function<void(int exitCode, bool crashed)> finished, QString* error)
{
    ArgumentList list(program, arguments);
    // The child reports its exec error if exec fails.
    int report[2];
    const pid_t child = forkReporting(report, error);
    if (child < 0)
        return false;
    if (child == 0) {
        ::setsid();
        execDetached(list.argv.data(), report[1]);
    }
    ::close(report[1]);
    int execError = 0;
    const bool execFailed = readFully(report[0], &execError, sizeof execError) == sizeof execError;
    ::close(report[0]);
    if (execFailed) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failed(error, QString::fromLocal8Bit(std::strerror(execError)));
    }

    // Reaped when it ends, never waited for: its pidfd becomes readable then.
    const int pidfd = int(::syscall(SYS_pidfd_open, child, 0));
    auto reap = [child, finished = std::move(finished)](bool wait) {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(child, &status, wait ? 0 : WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done != child)
            return false;
        if (finished)
            finished(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), WIFSIGNALED(status));
        return true;
    };
    if (pidfd >= 0) {
        auto* notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, context);
        QObject::connect(notifier, &QObject::destroyed, [pidfd] { ::close(pidfd); });
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, reap] {
            notifier->setEnabled(false);
            reap(true);
            notifier->deleteLater();
        });
        return true;
    }
    // A kernel without pidfds: looked at now and then.
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, reap] {
        if (reap(false)) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(250);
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
