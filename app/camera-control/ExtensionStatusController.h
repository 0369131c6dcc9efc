#pragma once

#include "ExtensionState.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "services/SystemExtensions.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Posted on the default center after every real change of ExtensionStatusController's state.
namespace platform {
class SerialQueue;
}

inline const QString kestrelonExtensionStatusChanged = QStringLiteral("kestrelonExtensionStatusChanged");

// The camera extension's state as the application knows it: asks the system-extension layer
// for the registered copies, polls, probes the virtual camera device every 2 s once activated,
// and announces every change. Main thread only; the probe itself dials on its own queue with
// short deadlines, so a stopped or flooded extension never holds up the main thread.
class ExtensionStatusController : public QObject, public platform::SystemExtensionRequestDelegate
{
    Q_OBJECT
public:
    static inline const QString cameraExtensionIdentifier = platform::CameraDeviceClient::kServiceIdentifier;
    static inline const QString legacyCameraExtensionIdentifier =
        QStringLiteral("com.qorb.Harrowgate.CameraExtension");
    static inline const QString deviceNameSubstring = QStringLiteral("kestrelon");
    static constexpr std::chrono::milliseconds healthProbeInterval{2000};
    // How long the probe waits for one device's answer.
    static constexpr std::chrono::milliseconds probeDeadline{1000};

    // A virtual camera device as the probe sees it.
    struct CameraDevice
    {
        QString name;
        QString deviceID;     // a new one for every start of the extension
        bool running = false; // some consumer streams from it
    };

    struct Dependencies
    {
        platform::SystemExtensionManager* manager = nullptr; // the user's manager when none
        platform::Clock* clock = nullptr;                    // the system clock when none
        // Where the description of the extension inside this installation lies.
        QString extensionDescriptionPath;
        // The devices in list order; the camera device layer when none.
        std::function<std::vector<CameraDevice>()> listDevices;
    };

    ExtensionStatusController();
    explicit ExtensionStatusController(Dependencies dependencies, QObject* parent = nullptr);
    ~ExtensionStatusController() override;

    static ExtensionStatusController& shared();
    // Makes shared() return this one (tests); nullptr restores the default.
    static void setShared(ExtensionStatusController* controller);

    const ExtensionState& state() const { return m_state; }
    const QString& bundledVersion() const { return m_bundledVersion; }
    const QString& extensionID() const { return m_extensionID; }
    platform::SystemExtensionManager& manager() const { return *m_manager; }

    // The completion runs once, on the main queue, after the resulting state is stored.
    void refreshFromProperties(std::function<void()> completion = {});
    void startPolling(std::chrono::milliseconds interval);
    void stopPolling() { m_pollTimer.cancel(); }
    void startHealthProbe(std::chrono::milliseconds interval);
    void runHealthProbe();
    void handleActivationCompleted(platform::SystemExtensionRequestResult result);
    void handleActivationFailed(const platform::SystemExtensionError& error);
    // Stores asynchronously on the main queue; an equal state changes nothing.
    void setState(const ExtensionState& state);

    // Dials the devices: blocking, never on the main thread.
    std::optional<CameraDevice> findKestrelonCMIODevice() const;
    // Returns once a probe in flight has handed its answer to the main queue (tests).
    void waitForProbe();
    bool isPolling() const { return m_pollTimer.isValid() && !m_pollTimer.isCancelled(); }

    // True when build version a ranks above b.
    static bool versionRanksBefore(const QString& a, const QString& b);
    // The entry that decides the state: usable entries of the camera extension, enabled first,
    // then the highest build version; none when no entry is usable.
    static std::optional<platform::SystemExtensionProperties>
    preferredEntry(const std::vector<platform::SystemExtensionProperties>& entries);

    // System-extension request delegate, for requests that name this controller.
    platform::SystemExtensionReplacementAction
    actionForReplacingExtension(const platform::SystemExtensionRequest& request,
                                const platform::SystemExtensionProperties& existing,
                                const platform::SystemExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const platform::SystemExtensionRequest& request) override;
    void requestDidFinish(const platform::SystemExtensionRequest& request,
                          platform::SystemExtensionRequestResult result) override;
    void requestDidFail(const platform::SystemExtensionRequest& request,
                        const platform::SystemExtensionError& error) override;

    // The state while the user's approval is needed: the activated version, else the bundled one.
    ExtensionState approvalState() const;

    // Applies a properties answer (used by the pending request).
    void applyFoundProperties(const std::vector<platform::SystemExtensionProperties>& entries);

signals:
    // The probe found a camera device it had not seen before: the extension started, restarted
    // or was replaced, and holds none of the application's settings yet.
    void cameraDeviceAppeared(const QString& deviceID);

private:
    static QString readBundledVersion(const QString& descriptionPath);
    void store(const ExtensionState& state);
    void applyProbe(const std::optional<CameraDevice>& device);

    platform::SystemExtensionManager* m_manager;
    platform::Clock& m_clock;
    std::function<std::vector<CameraDevice>()> m_listDevices;
    ExtensionState m_state;
    QString m_bundledVersion;
    QString m_extensionID = cameraExtensionIdentifier;
    platform::TimerHandle m_pollTimer;
    platform::TimerHandle m_healthProbeTimer;
    QString m_lastDeviceID;
    std::unique_ptr<platform::SerialQueue> m_probeQueue;
    bool m_probeInFlight = false;
};
