// The application delegate's side of the camera extension: activation and replacement, the
// one-time legacy clean-up, the reaction to state changes, and the camera's settings sent again
// whenever a new camera device appears.
#include "AgentConfigListener.h"
#include "AppDelegate.h"
#include "BackgroundPreference.h"
#include "ExtensionStatusController.h"
#include "MeetingPreference.h"
#include "PiPDirective.h"
#include "WidgetConfigPublisher.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QPointer>

namespace {

// Submits system extension requests with the application delegate as their receiver and turns the
// answers into camera status. At start, the registered properties are read first, and only the
// callback of that read decides whether an activation request is needed. The approval, finish and
// failure callbacks at the end feed the status controller, and its change notification leads back
// to the onboarding window. The legacy extension's request comes back through the same callbacks,
// so these sort it out by identifier before touching the camera's status.
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));

bool isLegacy(const platform::SystemExtensionRequest& request)
{
    return request.identifier() == ExtensionStatusController::legacyCameraExtensionIdentifier;
}

// Used for log text only; any result other than completed reads as waiting for a reboot.
QString resultName(platform::SystemExtensionRequestResult result)
{
    return result == platform::SystemExtensionRequestResult::completed
               ? QStringLiteral("completed")
               : QStringLiteral("willCompleteAfterReboot");
}

} // namespace

// A controller given in the configuration wins over the shared one. Going through this accessor
// keeps requests, state and signal connections on the same controller.
ExtensionStatusController& AppDelegate::extensionStatus() const
{
    return m_configuration.extensionStatus ? *m_configuration.extensionStatus
                                           : ExtensionStatusController::shared();
}

void AppDelegate::startCameraExtension()
{
    // The pointer turns null once the delegate is destroyed, so a callback that arrives late does
    // nothing.
    QPointer<AppDelegate> self(this);
    extensionStatus().refreshFromProperties([self] {
        if (self)
            self->handleInitialExtensionState();
    });
    requestLegacyExtensionDeactivationIfNeeded();
    m_extensionStatusObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonExtensionStatusChanged, [self](const platform::Notification&) {
            if (self)
                self->reactToExtensionStatus();
        });
    // The unique connection keeps a second call from connecting the slot again, which would send
    // every setting twice for each new device.
    connect(&extensionStatus(), &ExtensionStatusController::cameraDeviceAppeared, this,
            &AppDelegate::republishCameraSettings, Qt::UniqueConnection);
}

void AppDelegate::requestExtensionActivation()
{
    logger.notice(QStringLiteral("Submitting system extension activation request"));
    auto request = platform::SystemExtensionRequest::activationRequest(extensionStatus().extensionID());
    request->setDelegate(this, this);
    extensionStatus().manager().submitRequest(request);
}

void AppDelegate::requestLegacyExtensionDeactivationIfNeeded()
{
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (defaults.boolForKey(legacyDeactivationRequestedKey))
        return;
    const QString legacy = ExtensionStatusController::legacyCameraExtensionIdentifier;
    logger.notice(QStringLiteral("Submitting deactivation request for legacy extension %1").arg(legacy));
    auto request = platform::SystemExtensionRequest::deactivationRequest(legacy);
    request->setDelegate(this, this);
    extensionStatus().manager().submitRequest(request);
    // At once and whatever the outcome: the request is made once per user account.
    defaults.setValue(legacyDeactivationRequestedKey, true);
}

// Submits an activation request unless the bundled version is already active. Every state other
// than activated, unknown included, ends in a request.
void AppDelegate::handleInitialExtensionState()
{
    const ExtensionState& state = extensionStatus().state();
    const QString& bundled = extensionStatus().bundledVersion();
    if (state.is(ExtensionState::Case::activated)) {
        // Any difference counts, not just a newer bundle: installed 1.3 with bundled 1.2 is
        // submitted just like 1.2 with 1.3. An empty bundled version gives nothing to compare, so
        // the installed extension is left as it is.
        if (!bundled.isEmpty() && bundled != state.version) {
            logger.notice(
                QStringLiteral("Extension drift detected (installed=%1 bundled=%2) — submitting activation "
                               "request")
                    .arg(state.version, bundled));
            requestExtensionActivation();
        } else {
            logger.notice(QStringLiteral("Extension already activated at %1 — skipping activationRequest")
                              .arg(state.version));
        }
        return;
    }
    requestExtensionActivation();
}

// Runs on each status notification. Unknown opens nothing, while states other than unknown and
// activated bring up onboarding even if it was completed before.
void AppDelegate::reactToExtensionStatus()
{
    const ExtensionState state = extensionStatus().state();
    switch (state.kind) {
    case ExtensionState::Case::unknown:
        return;
    case ExtensionState::Case::activated:
        // Onboarding counts as completed only once frames flow, not on activation alone. The
        // stored flag then keeps the window closed when an activated camera has no frames for a
        // while.
        if (state.framesFlowing)
            platform::UserDefaults::standard().setValue(onboardingCompletedKey, true);
        else if (!platform::UserDefaults::standard().boolForKey(onboardingCompletedKey))
            showOnboardingWindow();
        return;
    default:
        showOnboardingWindow();
        return;
    }
}

void AppDelegate::republishCameraSettings()
{
    logger.notice(QStringLiteral("Camera device appeared — sending every setting to the camera"));
    // The captures read both preferences here, when the job is queued, so it sends the values of
    // this moment even if a preference changes before it runs.
    m_cameraWrites.async(
        [optIn = MeetingPreference::crashReportsOptIn(), config = BackgroundPreference::currentConfig()] {
            WidgetConfigPublisher::publishCrashReports(optIn);
            WidgetConfigPublisher::publishBackgroundConfig(config);
        });
    applyPiPPreference();
    applyDeskModePref();
    if (m_configListener)
        m_configListener->handler().republishLastConfig();
}

platform::SystemExtensionReplacementAction
AppDelegate::actionForReplacingExtension(const platform::SystemExtensionRequest&,
                                         const platform::SystemExtensionProperties& existing,
                                         const platform::SystemExtensionProperties& replacement)
{
    // An extension that is enabled but not running does not count, so the same version replaces it
    // instead of being cancelled.
    const bool existingEnabled = existing.isEnabled && existing.isRunning;
    // Both version fields must match: 2.1/40 against 2.1/41 is replaced although the short version
    // is the same.
    if (existing.bundleShortVersion == replacement.bundleShortVersion &&
        existing.bundleVersion == replacement.bundleVersion && existingEnabled) {
        logger.notice(QStringLiteral("Extension already enabled at %1/%2 — cancelling replacement")
                          .arg(existing.bundleShortVersion, existing.bundleVersion));
        return platform::SystemExtensionReplacementAction::cancel;
    }
    logger.notice(QStringLiteral("Replacing extension %1/%2 → %3/%4")
                      .arg(existing.bundleShortVersion, existing.bundleVersion,
                           replacement.bundleShortVersion, replacement.bundleVersion));
    return platform::SystemExtensionReplacementAction::replace;
}

void AppDelegate::requestNeedsUserApproval(const platform::SystemExtensionRequest& request)
{
    if (isLegacy(request)) {
        logger.notice(QStringLiteral(
            "Legacy-ext deactivation needs user approval — ignoring (cleanup is best-effort)"));
        return;
    }
    logger.notice(QStringLiteral("Extension needs user approval — surfacing onboarding window"));
    // No window is opened here: the new state reaches reactToExtensionStatus through the change
    // notification.
    extensionStatus().setState(extensionStatus().approvalState());
}

void AppDelegate::requestDidFinish(const platform::SystemExtensionRequest& request,
                                   platform::SystemExtensionRequestResult result)
{
    // Must come before the check for the request kind: the legacy request is a deactivation too
    // and would otherwise refresh the camera's status.
    if (isLegacy(request)) {
        logger.notice(QStringLiteral("Legacy-ext deactivation finished: %1").arg(resultName(result)));
        return;
    }
    if (request.kind() == platform::SystemExtensionRequest::Kind::deactivation) {
        // The camera extension is gone now, not activated: read what is registered.
        logger.notice(QStringLiteral("Extension deactivation finished: %1").arg(resultName(result)));
        // Called without a callback, unlike at start, so handleInitialExtensionState does not run
        // and the extension just removed is not activated again from here.
        extensionStatus().refreshFromProperties();
        return;
    }
    // Linux has no camera consent to ask for: access is what the devices allow.
    extensionStatus().handleActivationCompleted(result);
}

void AppDelegate::requestDidFail(const platform::SystemExtensionRequest& request,
                                 const platform::SystemExtensionError& error)
{
    // A failure is final for the legacy extension, since the stored flag was set on submission and
    // later launches skip the request.
    if (isLegacy(request)) {
        logger.notice(QStringLiteral("Legacy-ext deactivation failed (probably already gone): %1")
                          .arg(error.localizedDescription));
        return;
    }
    if (request.kind() == platform::SystemExtensionRequest::Kind::deactivation) {
        // Nothing was registered (a restart of a missing camera): not an activation failure.
        logger.notice(QStringLiteral("Extension deactivation failed: %1").arg(error.localizedDescription));
        extensionStatus().refreshFromProperties();
        return;
    }
    // Only a failed activation of the current camera extension gets this far.
    extensionStatus().handleActivationFailed(error);
}
