#pragma once

#include "DiagnosticEngine.h"
#include "ExtensionState.h"
#include "LoopbackCheck.h"
#include "calendar-store/CalendarStore.h"
#include "crash/SystemIdentity.h"
#include "keychain/Keychain.h"
#include "media/CameraAuthorization.h"

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

namespace platform {
class Clock;
}
struct MSGraphTokenBundle;

// The check catalogue: eighteen installation and configuration checks in fixed order, each with
// its runner and one-click fixes. Runners never fail; every problem becomes a status.
namespace DiagnosticChecks {

// Leftovers of the camera service: copies waiting to be replaced and the earlier product's.
struct StaleExtensions
{
    int pending = 0;
    int legacy = 0;
    std::optional<QString> error; // the registrations could not be read
};

// The agent process as its supervisor knows it.
struct AgentProcess
{
    bool supervised = false; // this application supervises an agent
    bool installed = false;  // the agent executable exists beside the application
    bool running = false;    // the supervisor's process runs the agent executable
    bool restarting = false; // the application restarts it (a new sign-in): not running for a moment
};

// A socket one of the programs listens on: the paths it tries in order, and the check whose row
// names it when none of them can be used.
struct ProgramSocket
{
    QString checkID;
    QString name; // what listens there, as the user knows it
    QStringList paths;
    // Why it does not listen although a path fits (the listener's own failure); empty when it
    // listens or is not started.
    QString failure;
};

// Why the socket cannot listen; empty when it can.
QString socketProblem(const ProgramSocket& socket);

// What the checks ask of the system. Each member defaults to the real Linux facility; tests
// replace members through environment() and restore them with resetEnvironment().
struct Environment
{
    std::function<platform::crash::SystemIdentity()> system;
    std::function<ExtensionState()> extensionState;
    std::function<QString()> bundledExtensionVersion;
    std::function<QStringList()> cameraDeviceNames;
    // The v4l2loopback module, its devices and what the camera service writes to them.
    std::function<LoopbackCheck::Facts()> loopback;
    std::function<StaleExtensions()> staleExtensions;
    std::function<platform::CameraAuthorizationStatus()> cameraAuthorization;
    std::function<QStringList()> microphones;
    // Why the screen cannot be captured; none when it can.
    std::function<std::optional<QString>()> screenCaptureProblem;
    std::function<platform::CalendarStoreAccess(QString* reason)> calendarAccess;
    // Asks for calendar access; returns at once, the answer shows in the next run.
    std::function<void()> requestCalendarAccess;
    std::function<std::optional<MSGraphTokenBundle>()> outlookToken;
    // Whether this build can sign in to Microsoft at all (it has a client id); yes when unset.
    std::function<bool()> outlookSignInAvailable;
    std::function<platform::KeychainStatus(const QString& provider)> apiKeyStatus;
    std::function<AgentProcess()> agent;
    std::function<bool()> restartAgent;
    std::function<std::optional<QString>()> tokenFile;
    std::function<bool(const QString& name)> mlBinaryPresent; // "kestrelon-ml", "kestrelon-ml-llama"
    std::function<bool(const QUrl& url)> openURL; // none: the desktop's opener
    std::function<void()> restartExtension; // the application's, through ApplicationActions
    std::function<void()> relaunch;
    std::function<void()> openSettings;
    std::function<std::vector<ProgramSocket>()> sockets; // the application's, through ApplicationActions
    platform::Clock* clock = nullptr;       // the system clock when none
};

Environment& environment();
void resetEnvironment();

// What the checks ask of the running application. The application delegate hands them over when
// it is made; until then the agent reads as not supervised and the fixes that need it do nothing.
struct ApplicationActions
{
    std::function<AgentProcess()> agent;
    std::function<bool()> restartAgent; // false when there is no agent supervisor
    std::function<void()> restartExtension;
    std::function<void()> relaunch;
    std::function<void()> openSettings;
    // The sockets the programs listen on, apart from the camera's (which its own rows judge).
    std::function<std::vector<ProgramSocket>()> sockets;
};
void setApplicationActions(ApplicationActions actions);

// The system-audio self-test that the "System audio capture" fix runs: returns true once the
// capture was asked to start and reports its verdict itself. Until one is set the fix returns
// false and nothing happens.
void setSystemAudioCaptureTest(std::function<bool()> test);

// The address named in hints and used by the diagnostic window's e-mail: "KestrelonSupportEmail"
// of the bundle information, else the built-in one.
QString supportEmailAddress();

std::vector<DiagnosticCheck> all();

// True before the first sign-in: no agent token was ever stored (the token file does not exist).
// A missing token is then the next step of setting up, not a fault.
bool signInPending();

DiagnosticCheck macOSVersion();
DiagnosticCheck kestrelonBuild();
DiagnosticCheck extensionInstalled();
DiagnosticCheck extensionVersionDrift();
DiagnosticCheck extensionDeviceVisible();
DiagnosticCheck sysExtZombieCount();
DiagnosticCheck cameraTCC();
DiagnosticCheck microphoneTCC();
DiagnosticCheck screenRecordingTCC();
DiagnosticCheck calendarTCC();
DiagnosticCheck outlookOAuth();
DiagnosticCheck agentRunning();
DiagnosticCheck agentTokenPresent();
DiagnosticCheck aiProviderKeys();
DiagnosticCheck mlBinariesPresent();
DiagnosticCheck backgroundConfigSanity();
DiagnosticCheck deskModeState();
DiagnosticCheck systemAudioCapture();

// "just now", "5 min ago", "2h ago" or "previously", from the test time in seconds since 1970.
QString ageText(double testedAt, const QDateTime& now);

} // namespace DiagnosticChecks
