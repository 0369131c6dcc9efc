/*
 * Links the camera's custom properties to its stream. Construction publishes one stream on the
 * device; after that, each payload written by the application is kept for reading back and then
 * handed to the stream, and the stream reports its running state the other way through
 * setStreamActive(). The fields have no lock, so calls must stay on one queue.
 */
#include "CameraDevice.h"

#include "CameraStream.h"
#include "CrashReportingConfig.h"
#include "core/SerialQueue.h"

#include <QUuid>

using namespace platform;

namespace CameraProperties {
// These strings are built during static initialisation, so the initialiser of a global in another
// source file must not read them: the order between files is not fixed.
const QString kestrelonWidgetConfig = PropertyAddress{QStringLiteral("vwcf")}.name();
const QString kestrelonStreamActive = PropertyAddress{QStringLiteral("vstr")}.name();
const QString kestrelonCrashReportsEnabled = PropertyAddress{QStringLiteral("crep")}.name();
const QString kestrelonBackgroundConfig = PropertyAddress{QStringLiteral("bgcf")}.name();
const QString kestrelonDeskMode = PropertyAddress{QStringLiteral("splt")}.name();
const QString kestrelonPiPMode = PropertyAddress{QStringLiteral("pipc")}.name();
} // namespace CameraProperties

using namespace CameraProperties;

CameraDevice::CameraDevice(const QString& localizedName, const QString& deviceID)
    : m_log(QStringLiteral("com.kestrelon.app.cameraextension"), QStringLiteral("CameraDevice"))
{
    device = std::make_unique<CameraExtensionDevice>(localizedName, deviceID, *this);
    const QString streamID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The device has to exist first because the stream is given its pointer.
    _stream =
        std::make_unique<CameraStream>(QStringLiteral("kestrelon Camera Stream"), streamID, device.get());
    // Set before addStream(), so the stream can already report to this object when it is
    // published. A device without its stream is of no use, hence the fatal exit.
    _stream->deviceSource = this;
    QString error;
    if (!device->addStream(_stream->stream.get(), &error))
        qFatal("[CameraDevice] Failed to add stream: %s", qPrintable(error));
}

CameraDevice::~CameraDevice() = default;

QStringList CameraDevice::availableProperties() const
{
    return {kestrelonWidgetConfig,     kestrelonStreamActive, kestrelonCrashReportsEnabled,
            kestrelonBackgroundConfig, kestrelonDeskMode,     kestrelonPiPMode};
}

// Answers only the names it knows; others are left out of the map. The active state is a number,
// 1.0 or 0.0, and the crash-report choice a single byte.
PropertyMap CameraDevice::deviceProperties(const QStringList& names)
{
    PropertyMap map;
    if (names.contains(kestrelonWidgetConfig))
        map[kestrelonWidgetConfig] = currentConfigData;
    if (names.contains(kestrelonStreamActive))
        map[kestrelonStreamActive] = isStreamActive ? 1.0 : 0.0;
    if (names.contains(kestrelonBackgroundConfig))
        map[kestrelonBackgroundConfig] = currentBackgroundConfigData;
    if (names.contains(kestrelonCrashReportsEnabled))
        map[kestrelonCrashReportsEnabled] = QByteArray(1, char(currentCrashReportsByte));
    if (names.contains(kestrelonDeskMode))
        map[kestrelonDeskMode] = currentDeskModeData;
    if (names.contains(kestrelonPiPMode))
        map[kestrelonPiPMode] = currentPiPModeData;
    return map;
}

void CameraDevice::setDeviceProperties(const PropertyMap& properties)
{
    // One row per JSON property: its name, the field that keeps the raw bytes, the two log texts
    // and the stream method that parses it.
    struct JsonProperty
    {
        const QString& name;
        QByteArray CameraDevice::*field;
        const char* received;
        const char* ignored;
        void (CameraStream::*handler)(const QByteArray&);
    };
    auto handle = [&](const JsonProperty& p) {
        const auto it = properties.find(p.name);
        // A property that is absent from the write keeps its stored value and triggers nothing.
        if (it == properties.end())
            return;
        if (const auto* data = std::get_if<QByteArray>(&it->second)) {
            // Stored before the stream parses it, so a later read returns the bytes as written
            // even when the stream rejects them.
            this->*p.field = *data;
            m_log.notice(QString::fromUtf8(p.received).arg(data->size()));
            ((*_stream).*p.handler)(*data);
        } else {
            m_log.error(QString::fromUtf8(p.ignored));
        }
    };

    handle({kestrelonWidgetConfig, &CameraDevice::currentConfigData,
            "Received widget config from the application: %1 bytes",
            "Widget config property set with non-Data value — ignoring",
            &CameraStream::applyWidgetConfigJSON});
    handle({kestrelonBackgroundConfig, &CameraDevice::currentBackgroundConfigData,
            "Received background config from the application: %1 bytes",
            "Background config property set with non-Data value — ignoring",
            &CameraStream::applyBackgroundConfigJSON});

    if (const auto it = properties.find(kestrelonCrashReportsEnabled); it != properties.end()) {
        const auto* data = std::get_if<QByteArray>(&it->second);
        if (data && !data->isEmpty()) {
            // Only the first byte counts, and any value but 0 means on: a byte of 2 is stored as 2
            // and enables reports.
            currentCrashReportsByte = quint8(data->at(0));
            const bool enabled = currentCrashReportsByte != 0;
            m_log.notice(QStringLiteral("Received crash-reports opt-in from the application: enabled=%1")
                             .arg(enabled ? 1 : 0));
            // Starting and closing are left to the main queue. The task copies the flag and holds
            // no pointer to the device, so it does not depend on the device's lifetime.
            MainQueue::async([enabled] {
                if (enabled)
                    CrashReportingConfig::start(CrashReportingConfig::Target::extension);
                else
                    CrashReportingConfig::close();
            });
        } else {
            m_log.error(QStringLiteral("Crash-reports property set with unexpected value — ignoring"));
        }
    }

    // Handled after the widget and background settings, whatever order the map has, because the
    // calls stand in this order.
    handle({kestrelonDeskMode, &CameraDevice::currentDeskModeData,
            "Received Spotlight directive from the application: %1 bytes",
            "Spotlight property set with non-Data value — ignoring",
            &CameraStream::applyDeskModeDirectiveJSON});
    handle({kestrelonPiPMode, &CameraDevice::currentPiPModeData,
            "Received PiP directive from the application: %1 bytes",
            "PiP property set with non-Data value — ignoring", &CameraStream::applyPiPDirectiveJSON});
}

void CameraDevice::setStreamActive(bool active)
{
    // Listeners hear only of real changes; a repeated state stops here.
    if (active == isStreamActive)
        return;
    // Updated before the notification, so a listener that reads the property in response gets the
    // new value.
    isStreamActive = active;
    m_log.notice(QStringLiteral("kestrelonStreamActive → %1").arg(active ? 1 : 0));
    device->notifyPropertiesChanged({{kestrelonStreamActive, active ? 1.0 : 0.0}});
}
