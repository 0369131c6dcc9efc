#pragma once

#include "CameraProperties.h"

#include <QString>
#include <functional>
#include <mutex>

namespace platform {

class CameraExtensionStream;

// What a published device answers; called on the provider's callback queue, one call at a time.
class CameraDeviceSource
{
public:
    virtual ~CameraDeviceSource() = default;
    virtual QStringList availableProperties() const = 0;
    virtual PropertyMap deviceProperties(const QStringList& names) = 0;
    // Only called for writers the provider authorised; the values are well-formed.
    virtual void setDeviceProperties(const PropertyMap& properties) = 0;
};

// A virtual camera device: its name, identifier, source and its one stream.
class CameraExtensionDevice
{
public:
    CameraExtensionDevice(QString localizedName, QString deviceID, CameraDeviceSource& source);

    bool addStream(CameraExtensionStream* stream, QString* error = nullptr);
    // Tells every connected client that these properties changed. Any thread.
    void notifyPropertiesChanged(const PropertyMap& properties);

    const QString& localizedName() const { return m_name; }
    const QString& deviceID() const { return m_deviceID; }
    CameraDeviceSource& source() const { return m_source; }
    CameraExtensionStream* stream() const { return m_stream; }

private:
    friend class CameraExtensionProvider;
    QString m_name;
    QString m_deviceID;
    CameraDeviceSource& m_source;
    CameraExtensionStream* m_stream = nullptr;
    std::mutex m_notifyMutex;
    std::function<void(const PropertyMap&)> m_notify;
};

} // namespace platform
