/*
 * Holds the camera device and publishes it through a provider. The device exists from construction
 * on, while the provider is built from the stored options at the first provider() call.
 */
#include "CameraProvider.h"

#include "CameraDevice.h"
#include "core/Paths.h"

#include <QUuid>

CameraProvider::CameraProvider(platform::CameraExtensionProvider::Options options)
    : m_options(std::move(options))
{
    // The identifier is random, so it differs each time a CameraProvider is constructed.
    _device = std::make_unique<CameraDevice>(QStringLiteral("kestrelon Virtual Camera"),
                                             QUuid::createUuid().toString(QUuid::WithoutBraces));
}

CameraProvider::~CameraProvider()
{
    // Connections go first: they call into the device.
    m_provider.reset();
}

platform::CameraExtensionProvider& CameraProvider::provider()
{
    // Later calls return the same provider. If the device cannot be added, the process ends, so a
    // returned provider has it.
    if (!m_provider) {
        m_provider = std::make_unique<platform::CameraExtensionProvider>(m_options);
        QString error;
        if (!m_provider->addDevice(_device->device.get(), &error))
            qFatal("[CameraProvider] Failed to add device: %s", qPrintable(error));
    }
    return *m_provider;
}

platform::CameraExtensionProvider::Options CameraProvider::defaultOptions()
{
    platform::CameraExtensionProvider::Options options;
    options.allowedPropertyWriters << platform::paths::installPrefix() + QStringLiteral("/bin/kestrelon");
    const QString testWriter = qEnvironmentVariable("KESTRELON_TEST_PROPERTY_WRITER");
    if (!testWriter.isEmpty())
        options.allowedPropertyWriters << testWriter;
    return options;
}
