// The recovery actions the diagnostic window offers: restart the camera service, the agent or the
// capture services, relaunch the application, and let the pre-flight check surface again.
#include "AppDelegate.h"
#include "ExtensionStatusController.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
    return logger;
}

// Waits for the old process to end so the single-instance guard lets the new one run; works on
// its positional parameters only.
const QString kRelaunchScript = QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; sleep "
                                               "0.3; exec setsid \"$2\" </dev/null >/dev/null 2>&1");

constexpr std::chrono::milliseconds kReactivationDelay(500);
constexpr std::chrono::milliseconds kQuitDelay(200);

} // namespace

platform::Clock& AppDelegate::clock() const
{
    return m_configuration.clock ? *m_configuration.clock : platform::Clock::system();
}

void AppDelegate::recoverByRestartingExtension()
{
    log().notice(QStringLiteral("Recovery: restart camera extension requested by user"));
    auto request = platform::SystemExtensionRequest::deactivationRequest(extensionStatus().extensionID());
    request->setDelegate(this, this);
    extensionStatus().manager().submitRequest(request);
    // The fixed delay is the only ordering: the activation does not wait for the outcome.
    QPointer<AppDelegate> self(this);
    platform::MainQueue::asyncAfter(
        kReactivationDelay,
        [self] {
            if (self)
                self->requestExtensionActivation();
        },
        clock());
}

bool AppDelegate::startRelaunchHelper(qint64 pid, const QString& executable)
{
    return QProcess::startDetached(
        QStringLiteral("/bin/bash"),
        {QStringLiteral("-c"), kRelaunchScript, QStringLiteral("bash"), QString::number(pid), executable});
}

void AppDelegate::recoverByRelaunch()
{
    log().notice(QStringLiteral("Recovery: quit + relaunch requested by user"));
    // A helper that cannot start is ignored: the application still quits.
    startRelaunchHelper(QCoreApplication::applicationPid(), QCoreApplication::applicationFilePath());
    platform::MainQueue::asyncAfter(
        kQuitDelay, [] { QCoreApplication::quit(); }, clock());
}

void AppDelegate::resetPreflightSurfacingFlag()
{
    platform::UserDefaults::standard().remove(QStringLiteral("kestrelon.preflight.dismissedForBuild"));
    log().notice(QStringLiteral("Recovery: pre-flight surfacing flag reset"));
}
