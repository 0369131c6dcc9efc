// The application delegate's side of diagnostics: the one diagnostic window and the agent the
// checks look at. The recovery actions themselves are in AppDelegateRecovery.cpp.
#include "AppDelegate.h"
#include "DiagnosticChecks.h"
#include "DiagnosticEngine.h"
#include "DiagnosticWindowController.h"
#include "OnboardingWindowController.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/Panel.h"
#include "screen/ProcessInfo.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>

namespace {

const platform::Logger preflightLogger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));

// The recovery actions go to the delegate that made the window.
std::shared_ptr<DiagnosticWindowController> makeDiagnosticWindowController(AppDelegate* delegate,
                                                                           platform::Clock* clock)
{
    DiagnosticWindowController::Dependencies dependencies;
    dependencies.clock = clock;
    QPointer<AppDelegate> self(delegate);
    dependencies.restartExtension = [self] {
        if (self)
            self->recoverByRestartingExtension();
    };
    dependencies.relaunch = [self] {
        if (self)
            self->recoverByRelaunch();
    };
    dependencies.resetPreflight = [self] {
        if (self)
            self->resetPreflightSurfacingFlag();
    };
    return std::make_shared<DiagnosticWindowController>(std::move(dependencies));
}

} // namespace

void AppDelegate::openDiagnosticWindow()
{
    if (!m_diagnosticWindowController)
        m_diagnosticWindowController = makeDiagnosticWindowController(this, m_configuration.clock);
    m_diagnosticWindowController->showWithFreshResults();
}

void AppDelegate::runPreflightCheck()
{
    // On the main thread, as the diagnostic window runs them.
    const std::vector<DiagnosticResult> results = DiagnosticEngine::runAll();
    const DiagnosticSummary summary = DiagnosticEngine::summary(results);
    preflightLogger.notice(QStringLiteral("Pre-flight: %1 ok, %2 warning, %3 error")
                               .arg(summary.ok)
                               .arg(summary.warning)
                               .arg(summary.error));
    // Which checks did not pass, and why: the summaries carry no secret (the token check never
    // shows the token).
    const bool signInPending = DiagnosticChecks::signInPending();
    bool surface = false;
    for (const DiagnosticResult& r : results) {
        if (r.status == DiagnosticStatus::ok)
            continue;
        const QString line =
            QStringLiteral("Pre-flight %1: %2 (%3) — %4").arg(rawValue(r.status), r.title, r.id, r.summary);
        if (r.status == DiagnosticStatus::error)
            preflightLogger.error(line);
        else
            preflightLogger.notice(line);
        // Before the first sign-in a missing token is a step still to take, not a fault.
        if (r.status == DiagnosticStatus::error && !(signInPending && r.id == QLatin1String("agent.token")))
            surface = true;
    }
    if (!surface) {
        if (DiagnosticEngine::hasErrors(results))
            preflightLogger.notice(
                QStringLiteral("Pre-flight: not signed in yet — diagnostic window left closed"));
        return;
    }
    QString build = platform::BundleInfo::main().buildNumber();
    if (build.isEmpty())
        build = QStringLiteral("?");
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (defaults.stringForKey(preflightDismissedForBuildKey) == build) {
        preflightLogger.notice(
            QStringLiteral("Pre-flight: errors found but Doctor already surfaced for build %1").arg(build));
        return;
    }
    if (!m_diagnosticWindowController)
        m_diagnosticWindowController = makeDiagnosticWindowController(this, m_configuration.clock);
    // The window opens by itself: under the window the user is going through (Set-up at a first
    // launch), which keeps the keys.
    QWidget* inUse = QApplication::activeWindow();
    if (inUse && qobject_cast<platform::panels::Panel*>(inUse))
        inUse = nullptr;
    if (!inUse && m_onboardingWindowController && m_onboardingWindowController->window()->isVisible())
        inUse = m_onboardingWindowController->window();
    m_diagnosticWindowController->showWithResults(results, inUse);
    defaults.setValue(preflightDismissedForBuildKey, build);
}

std::optional<BugReportWindowController::DiagnosticResult> AppDelegate::runBugReportDiagnostics()
{
    // On the main thread, as the diagnostic window runs them.
    const std::vector<DiagnosticResult> results = DiagnosticEngine::runAll();
    const DiagnosticSummary summary = DiagnosticEngine::summary(results);
    BugReportWindowController::DiagnosticResult report;
    report.markdownReport = DiagnosticEngine::markdownReport(results);
    report.ok = summary.ok;
    report.warning = summary.warning;
    report.error = summary.error;
    return report;
}

DiagnosticChecks::AgentProcess AppDelegate::supervisedAgentProcess() const
{
    DiagnosticChecks::AgentProcess agent;
    if (!m_supervisor)
        return agent;
    agent.supervised = true;
    const std::optional<QString> path = m_configuration.agent.agentPath ? m_configuration.agent.agentPath
                                                                        : AgentSupervisor::bundledAgentURL();
    const QFileInfo executable(path.value_or(QString()));
    agent.installed = path && executable.isFile() && executable.isExecutable();
    agent.restarting = m_supervisor->isRestarting();
    const qint64 pid = m_supervisor->agentPID();
    if (!agent.installed || pid <= 0)
        return agent;
    // The process the supervisor started, still running the agent program: never a name match.
    const auto process = platform::runningApplication(pid);
    agent.running = process && !process->executablePath.isEmpty() &&
                    process->executablePath == executable.canonicalFilePath();
    return agent;
}
