// The application delegate's side of the first-run and post-update windows: each made once, on
// first need, and kept for the life of the process.
#include "AppDelegate.h"
#include "OnboardingWindowController.h"
#include "PostUpdateWindowController.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QPointer>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
const QString kLastSeenBuild = QStringLiteral("kestrelon.lastSeenBuild");
} // namespace

void AppDelegate::showOnboardingWindow()
{
    // The existing controller is reused on later calls, so asking again brings the same window
    // forward.
    if (!m_onboardingWindowController) {
        OnboardingWindowController::Services services;
        services.extensionStatus = &extensionStatus();
        // The QPointer turns null once the delegate is destroyed, so callbacks the controller
        // still holds become no-ops. The status and the clock go in as plain pointers and must
        // outlive the controller's use of them.
        QPointer<AppDelegate> self(this);
        services.requestExtensionActivation = [self] {
            if (self)
                self->requestExtensionActivation();
        };
        // False means only that the delegate is gone; true means the preview was requested, not
        // that it came up.
        services.openCameraPreview = [self] {
            if (!self)
                return false;
            self->openWidgetPreview();
            return true;
        };
        services.clock = &clock();
        m_onboardingWindowController = std::make_shared<OnboardingWindowController>(std::move(services));
    }
    m_onboardingWindowController->showAndActivate();
}

void AppDelegate::maybeShowPostUpdateScreen()
{
    const QString build = platform::BundleInfo::main().buildNumber();
    // Without a build number nothing is compared or stored, so the value from an earlier launch
    // stays for the next comparison.
    if (build.isEmpty())
        return;
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const QString lastSeen = defaults.stringForKey(kLastSeenBuild).value_or(QString());
    // A missing key and a stored empty string both count as a first launch, which records the
    // build and shows no card.
    if (lastSeen.isEmpty()) {
        logger.notice(QStringLiteral("First launch — recording build %1 as last-seen").arg(build));
    } else if (lastSeen != build) {
        // The strings are compared for equality only: going from 42 back to 41 shows the card just
        // as 41 to 42 does.
        logger.notice(QStringLiteral("Post-update launch detected (%1 → %2) — showing verify card")
                          .arg(lastSeen, build));
        m_postUpdateWindowController = std::make_shared<PostUpdateWindowController>(build);
        QPointer<AppDelegate> self(this);
        m_postUpdateWindowController->onRunDiagnostic = [self] {
            if (self && self->showDiagnosticWithFreshResults)
                self->showDiagnosticWithFreshResults();
        };
        m_postUpdateWindowController->showWindow();
    }
    // Written after the comparison, on the first-launch, changed and unchanged paths alike. Stored
    // any earlier, the old value would be lost and no change could be detected.
    defaults.setValue(kLastSeenBuild, build);
}
