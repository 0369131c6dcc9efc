/*
 * Tracks the camera extension's state from three sources: answers to properties requests, results
 * of activation requests, and a repeating device probe. Their results end in store(), which drops
 * equal states, logs the change and posts the notification. setState() reaches it through the main
 * queue, so a caller must not expect state() to show the new value right after the call. The probe
 * lists devices on its own queue and hands the answer back to the main queue, where it updates the
 * two flags of an activated state. Timers and queued blocks hold the controller through QPointer
 * and do nothing once it is gone.
 */
#include "ExtensionStatusController.h"

#include "camera-device/CameraDeviceClient.h"
#include "core/AtomicFile.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <algorithm>
#include <memory>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("ExtensionStatus"));
// Override set by setShared(); while it is null, shared() falls back to an instance of its own.
ExtensionStatusController* g_shared = nullptr;

// The pattern refuses text such as " 12" or "1.2", and toLongLong() reports digits that do not fit
// 64 bits. Both give no value, which makes versionRanksBefore() compare as text.
std::optional<qint64> parseInteger(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Answers one properties request; keeps itself alive until its answer has been handled.
class PendingPropertiesRequest final : public QObject, public platform::SystemExtensionRequestDelegate
{
public:
    PendingPropertiesRequest(ExtensionStatusController* controller, std::function<void()> completion)
        : m_controller(controller), m_completion(std::move(completion))
    {
    }

    // A deliberate ownership cycle: the request is given only raw pointers to this object, so
    // nothing else keeps it once refreshFromProperties() has returned. release() breaks the cycle.
    std::shared_ptr<PendingPropertiesRequest> selfHold;

    platform::SystemExtensionReplacementAction
    actionForReplacingExtension(const platform::SystemExtensionRequest&,
                                const platform::SystemExtensionProperties&,
                                const platform::SystemExtensionProperties&) override
    {
        // Reading properties must not swap an installed extension, so this delegate declines where
        // the controller's own answers replace.
        return platform::SystemExtensionReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const platform::SystemExtensionRequest&) override {}
    void requestDidFinish(const platform::SystemExtensionRequest&,
                          platform::SystemExtensionRequestResult) override
    {
        release();
    }
    void requestDidFail(const platform::SystemExtensionRequest&,
                        const platform::SystemExtensionError& error) override
    {
        logger.error(
            QStringLiteral("propertiesRequest error: domain=%1 code=%2 desc=%3 — treating as notInstalled")
                .arg(error.errorDomain)
                .arg(error.code)
                .arg(error.localizedDescription));
        // Replaces a stored failed state too, unlike an answer without usable entries, which
        // applyFoundProperties() lets a failed state outlast.
        if (m_controller)
            m_controller->setState(ExtensionState::notInstalled());
        release();
    }
    void requestFoundProperties(const platform::SystemExtensionRequest&,
                                const std::vector<platform::SystemExtensionProperties>& entries) override
    {
        if (m_controller)
            m_controller->applyFoundProperties(entries);
        release();
    }

private:
    void release()
    {
        // Behind the state the answer enqueued; the completion runs once, whatever answers follow.
        auto keep = selfHold;
        if (!keep)
            return;
        platform::MainQueue::async([keep] {
            // The member is emptied before the call, so if two answers have each queued a release,
            // the second finds nothing left to run.
            if (auto completion = std::exchange(keep->m_completion, nullptr))
                completion();
            // The block's own keep still owns the object here, so dropping the hold does not
            // destroy it while its member is being reset.
            keep->selfHold.reset();
        });
    }

    QPointer<ExtensionStatusController> m_controller;
    std::function<void()> m_completion;
};

} // namespace

ExtensionStatusController::ExtensionStatusController() : ExtensionStatusController(Dependencies{}) {}

ExtensionStatusController::ExtensionStatusController(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      m_manager(dependencies.manager ? dependencies.manager : &platform::SystemExtensionManager::shared()),
      m_clock(dependencies.clock ? *dependencies.clock : platform::Clock::system()),
      m_listDevices(std::move(dependencies.listDevices)),
      m_probeQueue(std::make_unique<platform::SerialQueue>(
          QStringLiteral("com.kestrelon.app.ExtensionStatusController")))
{
    const QString path = dependencies.extensionDescriptionPath.isEmpty()
                             ? platform::SystemExtensionDirectories::standard().bundled + QLatin1Char('/') +
                                   cameraExtensionIdentifier + QStringLiteral(".json")
                             : dependencies.extensionDescriptionPath;
    // Read once at construction; the activation and approval states reuse this value without
    // looking at the file again.
    m_bundledVersion = readBundledVersion(path);
    if (!m_listDevices) {
        m_listDevices = [] {
            std::vector<CameraDevice> devices;
            for (const auto& d : platform::CameraDeviceClient::devices({}, probeDeadline))
                devices.push_back({d.name, d.deviceID, d.running});
            return devices;
        };
    }
}

ExtensionStatusController::~ExtensionStatusController()
{
    m_pollTimer.cancel();
    m_healthProbeTimer.cancel();
    // Only the controller that is installed as the override clears it, so destroying another one
    // leaves shared() unchanged.
    if (g_shared == this)
        g_shared = nullptr;
}

ExtensionStatusController& ExtensionStatusController::shared()
{
    if (g_shared)
        return *g_shared;
    // Made on the first call that finds no override and never deleted, so its destructor does not
    // run at process exit.
    static ExtensionStatusController* controller = new ExtensionStatusController();
    return *controller;
}

void ExtensionStatusController::setShared(ExtensionStatusController* controller)
{
    g_shared = controller;
}

// When no JSON object can be read, the host application's build number stands in. An object whose
// CFBundleVersion is absent or not a string gives an empty version instead, without that fallback.
QString ExtensionStatusController::readBundledVersion(const QString& descriptionPath)
{
    const auto bytes = platform::readFileLimited(descriptionPath, 64 * 1024);
    const QJsonDocument doc = bytes ? QJsonDocument::fromJson(*bytes) : QJsonDocument();
    if (!doc.isObject()) {
        logger.notice(
            QStringLiteral("Could not read embedded extension Info.plist at %1 — using host app version")
                .arg(descriptionPath));
        return platform::BundleInfo::main().buildNumber();
    }
    const QJsonValue version = doc.object().value(QStringLiteral("CFBundleVersion"));
    return version.isString() ? version.toString() : QString();
}

// Integers compare by value, so "10" ranks above "9", which a text comparison would reverse. Equal
// values such as "010" and "10" rank neither way, which leaves their order to the stable sort in
// preferredEntry().
bool ExtensionStatusController::versionRanksBefore(const QString& a, const QString& b)
{
    const auto x = parseInteger(a);
    const auto y = parseInteger(b);
    if (x && y)
        return *x > *y;
    if (a == b)
        return false;
    // Composing first makes two spellings of the same accented letter compare equal, and UCS-4
    // orders by code point rather than by UTF-16 unit. The range of b is passed first, so the
    // result is true when a is the greater text.
    const auto na = a.normalized(QString::NormalizationForm_C).toUcs4();
    const auto nb = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(nb.begin(), nb.end(), na.begin(), na.end());
}

std::optional<platform::SystemExtensionProperties>
ExtensionStatusController::preferredEntry(const std::vector<platform::SystemExtensionProperties>& entries)
{
    // A registration nobody runs gives no camera: it counts as no entry, so launch activates it.
    const auto enabled = [](const platform::SystemExtensionProperties& p) {
        return p.isEnabled && p.isRunning;
    };
    std::vector<platform::SystemExtensionProperties> usable;
    for (const auto& p : entries) {
        if (p.bundleIdentifier == cameraExtensionIdentifier && !p.isUninstalling &&
            (enabled(p) || p.isAwaitingUserApproval))
            usable.push_back(p);
    }
    // Being enabled outweighs the version: a running "3" comes before a "7" that awaits approval.
    // Entries that tie keep the order of the answer.
    std::stable_sort(usable.begin(), usable.end(), [&](const auto& l, const auto& r) {
        if (enabled(l) != enabled(r))
            return enabled(l);
        return versionRanksBefore(l.bundleVersion, r.bundleVersion);
    });
    if (usable.empty())
        return std::nullopt;
    auto first = usable.front();
    // Narrows the flag to enabled and running, because applyFoundProperties() chooses between
    // activated and waitingForUserApproval by it alone. An entry that is enabled but not running,
    // and awaits approval, comes out as false.
    first.isEnabled = enabled(first);
    return first;
}

void ExtensionStatusController::refreshFromProperties(std::function<void()> completion)
{
    auto request = platform::SystemExtensionRequest::propertiesRequest(m_extensionID);
    auto pending = std::make_shared<PendingPropertiesRequest>(this, std::move(completion));
    // Has to be set before the request is submitted: release() returns at once without it, so an
    // answer given during submitRequest() would lose its completion.
    pending->selfHold = pending;
    request->setDelegate(pending.get(), pending.get());
    m_manager->submitRequest(request);
}

void ExtensionStatusController::applyFoundProperties(
    const std::vector<platform::SystemExtensionProperties>& entries)
{
    const auto first = preferredEntry(entries);
    if (!first) {
        // A failed activation says why nothing is installed (a full disk); a look at the
        // registrations that finds nothing says less, so it does not replace it.
        QPointer<ExtensionStatusController> self(this);
        // The failed check belongs inside the block: a failure that setState() queued earlier is
        // stored by the time it runs, and testing m_state outside would miss it.
        platform::MainQueue::async([self] {
            if (self && !self->m_state.is(ExtensionState::Case::failed))
                self->store(ExtensionState::notInstalled());
        });
        return;
    }
    if (first->isEnabled) {
        // The flags carry over only from an activated state, so a repeated poll does not report a
        // visible device as gone until the next probe. From any other state both start as false.
        const bool keep = m_state.is(ExtensionState::Case::activated);
        setState(ExtensionState::activated(first->bundleVersion, keep && m_state.deviceVisible,
                                           keep && m_state.framesFlowing));
        startHealthProbe(healthProbeInterval);
    } else {
        setState(ExtensionState::waitingForUserApproval(first->bundleVersion));
    }
}

// The state is copied into the block, so the caller's object may go away.
// PendingPropertiesRequest::release() depends on this queueing: its completion is queued behind
// the state and therefore sees it stored.
void ExtensionStatusController::setState(const ExtensionState& state)
{
    QPointer<ExtensionStatusController> self(this);
    platform::MainQueue::async([self, state] {
        if (self)
            self->store(state);
    });
}

void ExtensionStatusController::store(const ExtensionState& state)
{
    if (state == m_state)
        return;
    logger.notice(QStringLiteral("State: %1 → %2").arg(m_state.description(), state.description()));
    // Assigned before the post, so an observer that calls state() while handling the notification
    // reads the new value.
    m_state = state;
    platform::NotificationCenter::defaultCenter().post(kestrelonExtensionStatusChanged);
}

// Asks at once and then at every interval. The immediate request carries no completion, so even if
// it finds the extension activated, the timer stops only after the answer to a later tick.
void ExtensionStatusController::startPolling(std::chrono::milliseconds interval)
{
    m_pollTimer.cancel();
    QPointer<ExtensionStatusController> self(this);
    m_pollTimer = m_clock.scheduleRepeating(interval, this, [self] {
        if (!self)
            return;
        self->refreshFromProperties([self] {
            // The other states keep the timer going, since a user's approval can still arrive and
            // shows up only in a new answer.
            if (self && (self->m_state.is(ExtensionState::Case::activated) ||
                         self->m_state.is(ExtensionState::Case::failed)))
                self->m_pollTimer.cancel();
        });
    });
    refreshFromProperties();
}

void ExtensionStatusController::startHealthProbe(std::chrono::milliseconds interval)
{
    // Every answer with an enabled entry comes through here again, also while polling; cancelling
    // first keeps a single probe timer.
    m_healthProbeTimer.cancel();
    QPointer<ExtensionStatusController> self(this);
    m_healthProbeTimer = m_clock.scheduleRepeating(interval, this, [self] {
        if (self)
            self->runHealthProbe();
    });
    // Probes without waiting for the first interval. This has an effect only if the activated
    // state is already stored, because runHealthProbe() checks m_state.
    runHealthProbe();
}

namespace {

std::optional<ExtensionStatusController::CameraDevice>
kestrelonDevice(const std::vector<ExtensionStatusController::CameraDevice>& devices)
{
    // The first match in list order wins, and case counts: "kestrelon Camera" matches, "Kestrelon
    // Camera" does not.
    for (const auto& device : devices) {
        if (device.name.contains(ExtensionStatusController::deviceNameSubstring, Qt::CaseSensitive))
            return device;
    }
    return std::nullopt;
}

} // namespace

std::optional<ExtensionStatusController::CameraDevice>
ExtensionStatusController::findKestrelonCMIODevice() const
{
    return kestrelonDevice(m_listDevices());
}

void ExtensionStatusController::waitForProbe()
{
    // The queue is serial, so an empty block run with sync() returns after the probe queued before
    // it. The answer then waits on the main queue and is not applied yet.
    m_probeQueue->sync([] {});
}

void ExtensionStatusController::runHealthProbe()
{
    // One probe at a time: a device that answers slowly does not pile up dials.
    if (!m_state.is(ExtensionState::Case::activated))
        return;
    // A supervisor killed since the last probe is started again (the check runs off this thread).
    m_manager->ensureRunning(m_extensionID);
    // Tested after ensureRunning(), so a slow device listing does not hold back the restart of a
    // supervisor.
    if (m_probeInFlight)
        return;
    m_probeInFlight = true;
    QPointer<ExtensionStatusController> self(this);
    // The list function is copied into the block so that the worker reads no member of the
    // controller, and self is tested only back on the main queue.
    m_probeQueue->async([self, list = m_listDevices] {
        const auto device = kestrelonDevice(list());
        platform::MainQueue::async([self, device] {
            if (self)
                self->applyProbe(device);
        });
    });
}

void ExtensionStatusController::applyProbe(const std::optional<CameraDevice>& device)
{
    // Cleared whatever the state is now; otherwise a probe that lands after the state has left
    // activated would block all later ones.
    m_probeInFlight = false;
    // Only the flags: the version is the one stored when this lands, so a probe run just before
    // an activation's state is stored cannot bring back the replaced version.
    if (m_state.is(ExtensionState::Case::activated))
        store(ExtensionState::activated(m_state.version, device.has_value(), device && device->running));
    // A probe that finds no device resets the remembered ID, so a device that is seen, missed once
    // and seen again is announced twice, even under the same ID.
    const QString id = device ? device->deviceID : QString();
    if (id != m_lastDeviceID) {
        m_lastDeviceID = id;
        if (device)
            emit cameraDeviceAppeared(id);
    }
}

void ExtensionStatusController::handleActivationCompleted(platform::SystemExtensionRequestResult result)
{
    switch (result) {
    case platform::SystemExtensionRequestResult::completed:
        // The result carries no version, so the bundled one is taken as active. Both flags stay
        // false until a probe has seen the device.
        setState(ExtensionState::activated(m_bundledVersion, false, false));
        startHealthProbe(healthProbeInterval);
        return;
    case platform::SystemExtensionRequestResult::willCompleteAfterReboot:
        setState(ExtensionState::willCompleteAfterReboot(m_bundledVersion));
        return;
    }
    // Reached for a value outside the two named results; the stored state stays as it was.
    logger.notice(QStringLiteral("Unknown activation result: %1").arg(int(result)));
}

void ExtensionStatusController::handleActivationFailed(const platform::SystemExtensionError& error)
{
    // A cancelled request says nothing about what is installed, so the registrations are read
    // again instead of storing failed. The domain is compared as well because a code has meaning
    // only within its domain.
    if (error.errorDomain == platform::SystemExtensionError::domain &&
        error.code == platform::SystemExtensionError::requestCanceled) {
        logger.notice(
            QStringLiteral("Activation request cancelled (code 11) — benign, re-polling properties"));
        refreshFromProperties();
        return;
    }
    logger.error(QStringLiteral("Activation failed: domain=%1 code=%2 desc=%3")
                     .arg(error.errorDomain)
                     .arg(error.code)
                     .arg(error.localizedDescription));
    setState(ExtensionState::failed(error.localizedDescription));
}

ExtensionState ExtensionStatusController::approvalState() const
{
    return ExtensionState::waitingForUserApproval(
        m_state.is(ExtensionState::Case::activated) ? m_state.version : m_bundledVersion);
}

// Accepts the replacement whichever build version is higher, since the arguments are not looked
// at.
platform::SystemExtensionReplacementAction
ExtensionStatusController::actionForReplacingExtension(const platform::SystemExtensionRequest&,
                                                       const platform::SystemExtensionProperties&,
                                                       const platform::SystemExtensionProperties&)
{
    return platform::SystemExtensionReplacementAction::replace;
}

void ExtensionStatusController::requestNeedsUserApproval(const platform::SystemExtensionRequest&)
{
    setState(approvalState());
}

void ExtensionStatusController::requestDidFinish(const platform::SystemExtensionRequest& request,
                                                 platform::SystemExtensionRequestResult result)
{
    // A finished removal is no activation: read what is registered now.
    if (request.kind() == platform::SystemExtensionRequest::Kind::deactivation) {
        refreshFromProperties();
        return;
    }
    handleActivationCompleted(result);
}

void ExtensionStatusController::requestDidFail(const platform::SystemExtensionRequest&,
                                               const platform::SystemExtensionError& error)
{
    handleActivationFailed(error);
}
