#include "CameraExtensionDevice.h"

namespace platform {

CameraExtensionDevice::CameraExtensionDevice(QString localizedName, QString deviceID,
                                             CameraDeviceSource& source)
    : m_name(std::move(localizedName)), m_deviceID(std::move(deviceID)), m_source(source)
{
}

bool CameraExtensionDevice::addStream(CameraExtensionStream* stream, QString* error)
{
    if (!stream || m_stream) {
        if (error)
            *error = stream ? QStringLiteral("the device already has a stream") : QStringLiteral("no stream");
        return false;
    }
    m_stream = stream;
    return true;
}

void CameraExtensionDevice::notifyPropertiesChanged(const PropertyMap& properties)
{
    std::lock_guard lock(m_notifyMutex);
    if (m_notify)
        m_notify(properties);
}

} // namespace platform
