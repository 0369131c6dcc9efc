// The recovery actions the diagnostic window offers: restart the camera service, the agent or the
// capture services, relaunch the application, and let the pre-flight check surface again.
#include "AgentControl.h"
#include "AppDelegate.h"
#include "CaptureSentinel.h"
#include "DeskModePreference.h"
#include "ExtensionStatusController.h"
#include "PiPPreference.h"
#include "SharedProtocol.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QCoreApplication>
#include <QJsonObject>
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
// The capture services read their sentinel every 150 ms and exit on "disabled".
constexpr std::chrono::milliseconds kCaptureRestartDelay(1000);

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

void AppDelegate::recoverByRestartingAgent()
{
    log().notice(QStringLiteral("Recovery: restart agent requested by user"));
    if (m_agent)
        m_agent->restart();
}

void AppDelegate::recoverByRestartingCaptureServices()
{
    log().notice(QStringLiteral("Recovery: restart capture services requested by user"));
    // A disabled sentinel stops each running service; the settings applied again make the camera
    // dial, which starts them anew.
    const QJsonObject disabled{{QStringLiteral("enabled"), false}};
    writeCaptureSentinel(QString::fromLatin1(kestrelonPiPModeSentinelFileName), disabled);
    writeCaptureSentinel(QString::fromLatin1(kestrelonDeskModeSentinelFileName), disabled);
    QPointer<AppDelegate> self(this);
    platform::MainQueue::asyncAfter(
        kCaptureRestartDelay,
        [self] {
            if (!self)
                return;
            PiPPreference::writeSentinel();
            DeskModePreference::writeSentinel(DeskModePreference::enabled());
            self->applyPiPPreference();
            self->applyDeskModePref();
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
