/*
 * Keeps one child process alive and ends it on request. Public commands post blocks to a serial
 * queue, so the fields need no lock and each command sees the result of the one before. Launching
 * goes through startOnQueue(), which refuses while a process object exists and spaces out
 * launches. When the child ends, its callback posts handleExit(), which releases the object and
 * starts the next one unless a shut-down has been marked.
 */
#include "AgentSupervisor.h"

#include "core/Logger.h"
#include "core/Paths.h"
#include "core/Process.h"

#include <QFileInfo>
#include <csignal>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AgentSupervisor"));
}

AgentSupervisor::AgentSupervisor(BackendURLProvider backendURL, platform::Clock& clock, Options options)
    : m_backendURL(std::move(backendURL)), m_clock(clock), m_options(std::move(options)),
      m_queue(QStringLiteral("com.kestrelon.app.AgentSupervisor"), clock)
{
}

// Runs synchronously on the queue, so destruction blocks until the child has been dealt with
// there, up to the grace time or longer. Destroying the supervisor from its own queue would make
// it wait for itself.
AgentSupervisor::~AgentSupervisor()
{
    m_queue.sync([this] {
        m_shuttingDown = true;
        withdrawBackoffStarts();
        if (m_process) {
            // The process must go on the thread that owns it; no exit handling from here on.
            m_process->onTerminated = nullptr;
            m_process->stopAndWait(m_options.stopGrace);
            m_process.reset();
        }
    });
}

std::optional<QString> AgentSupervisor::bundledAgentURL()
{
    const QString path =
        platform::paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-agent");
    const QFileInfo info(path);
    if (info.isFile() && info.isExecutable())
        return path;
    return std::nullopt;
}

void AgentSupervisor::start()
{
    m_queue.async([this] { startOnQueue(); });
}

void AgentSupervisor::stop()
{
    m_queue.async([this] {
        m_shuttingDown = true;
        withdrawBackoffStarts();
        terminateOnQueue();
    });
}

// Clears the restart flag too, because the scheduled start that would have cleared it no longer
// runs.
void AgentSupervisor::withdrawBackoffStarts()
{
    m_restarting = false;
    // A back-off start that came due after stop would leave an agent running at shut-down.
    for (const auto& [id, handle] : m_backoffStarts)
        handle.cancel();
    m_backoffStarts.clear();
}

// With an agent running, startOnQueue() returns at once because m_process is still set; the new
// launch comes from handleExit() once the old process has ended. With none running, the same call
// launches directly or waits out the back-off.
void AgentSupervisor::restart()
{
    m_queue.async([this] {
        // After a stop the flag stays false, so isRestarting() does not report a restart during
        // shut-down.
        m_restarting = !m_shuttingDown;
        terminateOnQueue();
        startOnQueue();
    });
}

void AgentSupervisor::stopAndWait()
{
    // Unlike the destructor, this leaves the exit callback connected and m_process set;
    // handleExit() releases the object and, seeing the shut-down mark, starts nothing.
    m_queue.sync([this] {
        m_shuttingDown = true;
        withdrawBackoffStarts();
        if (!m_process)
            return;
        logger.notice(QStringLiteral("Terminating agent pid %1").arg(m_process->pid()));
        if (!m_process->stopAndWait(m_options.stopGrace))
            logger.error(QStringLiteral("Agent pid %1 could not be reaped").arg(m_process->pid()));
    });
}

bool AgentSupervisor::isRunning() const
{
    return m_queue.syncResult([this] { return m_process && m_process->isRunning(); });
}

bool AgentSupervisor::isRestarting() const
{
    return m_queue.syncResult([this] { return m_restarting; });
}

qint64 AgentSupervisor::agentPID() const
{
    return m_queue.syncResult(
        [this]() -> qint64 { return m_process && m_process->isRunning() ? m_process->pid() : 0; });
}

void AgentSupervisor::startOnQueue()
{
    // Enforces the single agent. It also makes surplus back-off starts harmless: once one has
    // launched, the later ones stop here.
    if (m_process)
        return;

    // A configured path replaces the bundled one entirely; if it is not an executable file there
    // is no fallback.
    const std::optional<QString> agent =
        m_options.agentPath ? std::optional<QString>(*m_options.agentPath) : bundledAgentURL();
    if (!agent || !QFileInfo(*agent).isFile() || !QFileInfo(*agent).isExecutable()) {
        logger.notice(QStringLiteral("Bundled agent not found — skipping supervisor start (dev build?)"));
        m_restarting = false;
        return;
    }

    if (m_lastStartAt) {
        // Worked example: with the last attempt at 10000 ms and now at 11200 ms, 1200 ms have
        // elapsed, so the start is put off by 1800 ms and logged as 1.8s.
        const auto elapsed = m_clock.uptime() - *m_lastStartAt;
        if (elapsed < restartBackoff) {
            const auto delay = restartBackoff - (m_clock.uptime() - *m_lastStartAt);
            logger.notice(
                QStringLiteral("Backoff %1s before restart").arg(double(delay.count()) / 1000.0, 0, 'f', 1));
            // Every start inside the window schedules its own; the first to come due launches.
            const quint64 id = m_nextBackoffID++;
            // The block removes its own handle first, so m_backoffStarts holds only starts that
            // have not come due.
            m_backoffStarts[id] = m_queue.asyncAfter(delay, [this, id] {
                m_backoffStarts.erase(id);
                startOnQueue();
            });
            return;
        }
    }

    // Recorded before the launch is tried, so a failed attempt counts towards the back-off as
    // well.
    m_lastStartAt = m_clock.uptime();

    QProcessEnvironment environment = m_options.baseEnvironment;
    // The provider is asked at each launch, on the queue's thread, so a restarted agent gets the
    // current address. Without a provider the variable is set but empty.
    environment.insert(QStringLiteral("BACKEND_URL"), m_backendURL ? m_backendURL() : QString());

    auto process = std::make_unique<platform::Process>();
    // The raw pointer serves only to identify the process in handleExit(), which compares it and
    // does not dereference it.
    platform::Process* raw = process.get();
    process->onTerminated = [this, raw](int exitCode, bool) {
        // Runs on the queue's thread inside the process's own signal: finish the work in a
        // later block, where the process object may be released.
        m_queue.async([this, raw, exitCode] { handleExit(raw, exitCode); });
    };

    m_restarting = false;
    QString error;
    if (!process->start(*agent, {}, environment, &error)) {
        logger.error(QStringLiteral("Failed to launch agent: %1").arg(error));
        return;
    }
    m_process = std::move(process);
    logger.notice(QStringLiteral("Agent started — pid %1 exec=%2").arg(m_process->pid()).arg(*agent));
}

// Only sends the signal; m_process stays set until handleExit() sees the exit. The pid check
// matters because kill() treats 0 and negative values as process groups, and 0 would signal the
// application's own group.
void AgentSupervisor::terminateOnQueue()
{
    if (!m_process)
        return;
    logger.notice(QStringLiteral("Terminating agent pid %1").arg(m_process->pid()));
    // A plain terminate request: an agent that ignores it keeps running and no second one starts.
    // Only the shut-down path (stopAndWait) escalates.
    if (const qint64 pid = m_process->pid(); pid > 0)
        ::kill(pid_t(pid), SIGTERM);
}

void AgentSupervisor::handleExit(platform::Process* exited, int status)
{
    // An exit report can arrive after its process was released or replaced; acting on it would
    // drop the wrong agent.
    if (!m_process || m_process.get() != exited)
        return;
    // Must come before startOnQueue(), which does nothing while m_process is set.
    m_process.reset();
    if (m_shuttingDown) {
        logger.notice(QStringLiteral("Agent exited during shutdown (status %1)").arg(status));
        return;
    }
    logger.notice(QStringLiteral("Agent exited unexpectedly (status %1) — restarting").arg(status));
    startOnQueue();
}
