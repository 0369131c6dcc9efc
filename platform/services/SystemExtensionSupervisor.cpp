/*
 * Supervises one extension program for as long as its registration names that program. start()
 * checks the registration, takes the lock and calls launch(); when the program exits, its handler
 * leads through scheduleRestart() and the timer back to launch(), which reads the registration
 * again. The lock file does two jobs: the lock on it shows that a supervisor is alive, and its
 * content gives the process ids that others need to stop it. m_stopping is set once and not
 * cleared, so a stopped object cannot be used again.
 */
#include "SystemExtensionSupervisor.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {
const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("SystemExtensionSupervisor"));
}

SystemExtensionSupervisor::SystemExtensionSupervisor(QString identifier,
                                                     SystemExtensionDirectories directories, QObject* parent)
    : QObject(parent), m_identifier(std::move(identifier)), m_directories(std::move(directories)),
      m_restartTimer(this)
{
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &SystemExtensionSupervisor::launch);
}

SystemExtensionSupervisor::~SystemExtensionSupervisor()
{
    stop();
}

bool SystemExtensionSupervisor::start(QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!systemextensions::isValidIdentifier(m_identifier))
        return fail(QStringLiteral("invalid extension identifier"));
    const auto registration = systemextensions::registered(m_identifier, m_directories);
    if (!registration)
        return fail(QStringLiteral("%1 is not registered").arg(m_identifier));
    // Only programs of this installation: a registration names its own installation's supervisor.
    const QString programs = QDir(m_directories.programs).canonicalPath();
    // canonicalPath() gives the folder that holds the resolved program, so the program must lie
    // directly in the programs folder and not in a subfolder. The check for an empty path matters
    // because two folders that cannot be resolved would otherwise compare equal.
    if (programs.isEmpty() || QFileInfo(registration->program).canonicalPath() != programs)
        return fail(QStringLiteral("%1 is not a program of this installation").arg(registration->program));
    m_program = registration->program;

    QString dirError;
    if (!paths::ensurePrivateDirectory(m_directories.runtime, &dirError))
        return fail(dirError);
    // What is at the lock's name but is not a regular file of ours (a folder, a link) is kept
    // aside: otherwise the camera could not start until the runtime folder is cleared.
    QString lockError;
    m_lockFd = openOwnFile(systemextensions::lockPath(m_identifier, m_directories), O_RDWR, 0600,
                           m_identifier + QStringLiteral(".unusable.lock"), log, &lockError);
    if (m_lockFd < 0)
        return fail(lockError);
    // The empty braces zero l_pid, as open file description locks require, and l_start and l_len,
    // which makes the lock cover the whole file. F_OFD_SETLK does not wait: a lock held elsewhere
    // makes it fail at once.
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(m_lockFd, F_OFD_SETLK, &lock) != 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
        return fail(QStringLiteral("%1 is already supervised").arg(m_identifier));
    }
    // Program id 0 means that none is running. Writing it before launch() lets stopService() find
    // this supervisor as early as possible.
    writeState(0);
    log.notice(QStringLiteral("supervising %1: %2").arg(m_identifier, m_program));
    launch();
    return true;
}

void SystemExtensionSupervisor::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_restartTimer.stop();
    if (m_process) {
        // The handler is removed first, so this intended exit is not logged as a death and does
        // not schedule a restart.
        m_process->onTerminated = nullptr;
        m_process->stopAndWait();
        m_process.reset();
    }
    if (m_lockFd >= 0) {
        // The file is emptied while the lock is still held, so the state of a next holder cannot
        // be erased. The lock goes last, which tells those who watch it that the program has
        // stopped too.
        [[maybe_unused]] const int truncated = ::ftruncate(m_lockFd, 0);
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

void SystemExtensionSupervisor::writeState(qint64 programPid)
{
    const QByteArray state = QJsonDocument(QJsonObject{{QStringLiteral("supervisor"), qint64(::getpid())},
                                                       {QStringLiteral("program"), programPid}})
                                 .toJson(QJsonDocument::Compact);
    // The old state is cut off first: a shorter one written over it, such as program 0 after
    // 12345, would leave stray characters behind the JSON.
    if (::ftruncate(m_lockFd, 0) != 0 || ::pwrite(m_lockFd, state.constData(), size_t(state.size()), 0) < 0)
        log.error(QStringLiteral("cannot record the running program of %1").arg(m_identifier));
}

void SystemExtensionSupervisor::launch()
{
    if (m_stopping)
        return;
    // A replacement or a deactivation took the registration elsewhere: this supervisor is done.
    const auto registration = systemextensions::registered(m_identifier, m_directories);
    if (!registration || registration->program != m_program) {
        log.notice(
            QStringLiteral("%1 is no longer registered to %2 — stopping").arg(m_identifier, m_program));
        stop();
        emit finished();
        return;
    }
    m_process = std::make_unique<Process>();
    m_process->onTerminated = [this](int exitCode, bool crashed) {
        log.error(QStringLiteral("%1 exited (%2 %3) — restarting")
                      .arg(m_identifier, crashed ? QStringLiteral("signal/crash") : QStringLiteral("status"))
                      .arg(exitCode));
        writeState(0);
        // scheduleRestart() destroys the Process whose handler is running here, so it is queued
        // until this handler has returned.
        QMetaObject::invokeMethod(
            this, [this] { scheduleRestart(); }, Qt::QueuedConnection);
    };
    QString error;
    if (!m_process->start(m_program, {}, QProcessEnvironment::systemEnvironment(), &error)) {
        log.error(QStringLiteral("cannot start %1: %2").arg(m_program, error));
        m_process.reset();
        scheduleRestart();
        return;
    }
    m_startedAt = QDateTime::currentMSecsSinceEpoch();
    writeState(m_process->pid());
    log.notice(QStringLiteral("started %1 pid=%2").arg(m_program).arg(m_process->pid()));
}

void SystemExtensionSupervisor::scheduleRestart()
{
    if (m_stopping)
        return;
    m_process.reset();
    // A program that ran a while gets a quick restart; one that keeps dying waits longer each time.
    if (m_startedAt && QDateTime::currentMSecsSinceEpoch() - m_startedAt >= stableRun.count())
        m_delay = firstRestartDelay;
    // The timer takes the current delay before it is doubled. Repeated quick deaths wait 300, 600,
    // 1200, 2400, 4800, 9600 and 19200 ms, then 30000 ms because 38400 is over the limit. A run of
    // 10000 ms or more brings the wait back to 300 ms.
    m_restartTimer.start(m_delay);
    m_delay = std::min(m_delay * 2, longestRestartDelay);
}

} // namespace platform
