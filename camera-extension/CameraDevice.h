#pragma once

#include "camera-device/CameraExtensionDevice.h"
#include "core/Logger.h"

#include <QByteArray>
#include <memory>

class CameraStream;

// The property names of the virtual camera's custom properties.
namespace CameraProperties {
extern const QString kestrelonWidgetConfig;        // "4cc_vwcf_glob_0000"
extern const QString kestrelonStreamActive;        // "4cc_vstr_glob_0000"
extern const QString kestrelonCrashReportsEnabled; // "4cc_crep_glob_0000"
extern const QString kestrelonBackgroundConfig;    // "4cc_bgcf_glob_0000"
extern const QString kestrelonDeskMode;            // "4cc_splt_glob_0000"
extern const QString kestrelonPiPMode;             // "4cc_pipc_glob_0000"
} // namespace CameraProperties

// The published virtual camera: stores what the application writes into its six custom
// properties and hands each payload to the stream. Called on the provider's callback queue only.
class CameraDevice final : public platform::CameraDeviceSource
{
public:
    CameraDevice(const QString& localizedName, const QString& deviceID);
    ~CameraDevice() override;

    QStringList availableProperties() const override;
    platform::PropertyMap deviceProperties(const QStringList& names) override;
    void setDeviceProperties(const platform::PropertyMap& properties) override;
    void setStreamActive(bool active);

    std::unique_ptr<platform::CameraExtensionDevice> device;
    std::unique_ptr<CameraStream> _stream;

    QByteArray currentConfigData;
    QByteArray currentBackgroundConfigData;
    quint8 currentCrashReportsByte = 0;
    QByteArray currentDeskModeData;
    QByteArray currentPiPModeData;
    bool isStreamActive = false;

private:
    platform::Logger m_log;
};
