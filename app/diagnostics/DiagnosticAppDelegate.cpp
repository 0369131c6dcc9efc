// The application delegate's side of diagnostics: the one diagnostic window and the recovery
// actions that the window and the checks' fixes call.
#include "AppDelegate.h"
#include "DiagnosticChecks.h"
#include "DiagnosticRecovery.h"
#include "DiagnosticWindowController.h"
#include "ExtensionStatusController.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "screen/ProcessInfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));

constexpr std::chrono::milliseconds kReactivationDelay{500};
constexpr std::chrono::milliseconds kQuitDelay{200};

} // namespace

void AppDelegate::openDiagnosticWindow()
{
    if (!m_diagnosticWindowController) {
        DiagnosticWindowController::Dependencies dependencies;
        dependencies.clock = m_configuration.clock;
        m_diagnosticWindowController = std::make_shared<DiagnosticWindowController>(std::move(dependencies));
    }
    m_diagnosticWindowController->showWithFreshResults();
}

void AppDelegate::recoverByRestartingExtension()
{
    logger.notice(QStringLiteral("Recovery: restart camera extension requested by user"));
    auto request = platform::SystemExtensionRequest::deactivationRequest(extensionStatus().extensionID());
    request->setDelegate(this, this);
    extensionStatus().manager().submitRequest(request);
    platform::Clock& clock = m_configuration.clock ? *m_configuration.clock : platform::Clock::system();
    QPointer<AppDelegate> self(this);
    clock.schedule(kReactivationDelay, this, [self] {
        if (self)
            self->requestExtensionActivation();
    });
}

void AppDelegate::recoverByRelaunch()
{
    logger.notice(QStringLiteral("Recovery: quit + relaunch requested by user"));
    const auto relaunch = DiagnosticRelaunchCommand::forProcess(QCoreApplication::applicationPid(),
                                                                QCoreApplication::applicationFilePath());
    if (!QProcess::startDetached(relaunch.program, relaunch.arguments))
        logger.error(QStringLiteral("Recovery: could not start the relauncher"));
    platform::Clock& clock = m_configuration.clock ? *m_configuration.clock : platform::Clock::system();
    clock.schedule(kQuitDelay, this, [] { QCoreApplication::quit(); });
}

void AppDelegate::resetPreflightSurfacingFlag()
{
    platform::UserDefaults::standard().remove(preflightDismissedForBuildKey);
    logger.notice(QStringLiteral("Recovery: pre-flight surfacing flag reset"));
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
