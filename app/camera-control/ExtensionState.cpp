/*
 * Builds, names and compares the tagged values that describe the camera extension. Each factory
 * starts from a default state and fills only the fields its case uses. description() and
 * operator== pick their fields by case as well, so a field added to a case has to be handled in
 * the factory, the text and the comparison together.
 */
#include "ExtensionState.h"

namespace {
QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

ExtensionState ExtensionState::waitingForUserApproval(const QString& installedVersion)
{
    ExtensionState s;
    s.kind = Case::waitingForUserApproval;
    s.version = installedVersion;
    return s;
}

ExtensionState ExtensionState::activated(const QString& installedVersion, bool deviceVisible,
                                         bool framesFlowing)
{
    ExtensionState s;
    s.kind = Case::activated;
    s.version = installedVersion;
    s.deviceVisible = deviceVisible;
    s.framesFlowing = framesFlowing;
    return s;
}

ExtensionState ExtensionState::willCompleteAfterReboot(const QString& pendingVersion)
{
    ExtensionState s;
    s.kind = Case::willCompleteAfterReboot;
    s.version = pendingVersion;
    return s;
}

ExtensionState ExtensionState::failed(const QString& reason)
{
    ExtensionState s;
    s.kind = Case::failed;
    s.reason = reason;
    return s;
}

ExtensionState ExtensionState::notInstalled()
{
    ExtensionState s;
    s.kind = Case::notInstalled;
    return s;
}

QString ExtensionState::name() const
{
    switch (kind) {
    case Case::waitingForUserApproval:
        return QStringLiteral("waitingForUserApproval");
    case Case::activated:
        return QStringLiteral("activated");
    case Case::willCompleteAfterReboot:
        return QStringLiteral("willCompleteAfterReboot");
    case Case::failed:
        return QStringLiteral("failed");
    case Case::unknown:
        return QStringLiteral("unknown");
    case Case::notInstalled:
        return QStringLiteral("notInstalled");
    }
    // Reached only when kind holds a value outside the enumerators. Without a default label, a
    // compiler can warn about a new case that has no name yet.
    return QStringLiteral("unknown");
}

QString ExtensionState::description() const
{
    switch (kind) {
    case Case::waitingForUserApproval:
        return QStringLiteral("waitingForUserApproval(installedVersion: \"%1\")").arg(version);
    case Case::activated:
        // The arg() overload with several arguments fills the markers in one pass, so a version
        // that itself contains "%2" is not expanded again.
        return QStringLiteral("activated(installedVersion: \"%1\", deviceVisible: %2, framesFlowing: %3)")
            .arg(version, flag(deviceVisible), flag(framesFlowing));
    case Case::willCompleteAfterReboot:
        return QStringLiteral("willCompleteAfterReboot(pendingVersion: \"%1\")").arg(version);
    case Case::failed:
        return QStringLiteral("failed(reason: \"%1\")").arg(reason);
    default:
        return name();
    }
}

// Fields foreign to the case are ignored: two failed states with the same reason are equal even if
// their versions differ. ExtensionStatusController::store() relies on this to drop repeats.
bool ExtensionState::operator==(const ExtensionState& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Case::waitingForUserApproval:
    case Case::willCompleteAfterReboot:
        return version == other.version;
    case Case::activated:
        return version == other.version && deviceVisible == other.deviceVisible &&
               framesFlowing == other.framesFlowing;
    case Case::failed:
        return reason == other.reason;
    default:
        return true;
    }
}
