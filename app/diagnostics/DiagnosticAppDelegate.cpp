// The application delegate's side of diagnostics: the one diagnostic window and the agent the
// checks look at. The recovery actions live with the shell.
#include "AppDelegate.h"
#include "DiagnosticChecks.h"
#include "DiagnosticWindowController.h"
#include "screen/ProcessInfo.h"

#include <QFileInfo>

void AppDelegate::openDiagnosticWindow()
{
    if (!m_diagnosticWindowController) {
        DiagnosticWindowController::Dependencies dependencies;
        dependencies.clock = m_configuration.clock;
        m_diagnosticWindowController = std::make_shared<DiagnosticWindowController>(std::move(dependencies));
    }
    m_diagnosticWindowController->showWithFreshResults();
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
    const qint64 pid = m_supervisor->agentPID();
    if (!agent.installed || pid <= 0)
        return agent;
    // The process the supervisor started, still running the agent program: never a name match.
    const auto process = platform::runningApplication(pid);
    agent.running = process && !process->executablePath.isEmpty() &&
                    process->executablePath == executable.canonicalFilePath();
    return agent;
}
