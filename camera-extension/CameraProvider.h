#pragma once

#include "camera-device/CameraExtensionProvider.h"

#include <memory>

class CameraDevice;

// The extension's provider: creates the one device and publishes it.
class CameraProvider
{
public:
    explicit CameraProvider(platform::CameraExtensionProvider::Options options = defaultOptions());
    ~CameraProvider();

    // Created on first use, with the device added.
    platform::CameraExtensionProvider& provider();
    CameraDevice& device() const { return *_device; }

    // Property writers: our application (bin/kestrelon of this installation), plus the
    // executable named by KESTRELON_TEST_PROPERTY_WRITER when that is set (tests and tools).
    static platform::CameraExtensionProvider::Options defaultOptions();

private:
    platform::CameraExtensionProvider::Options m_options;
    std::unique_ptr<CameraDevice> _device;
    std::unique_ptr<platform::CameraExtensionProvider> m_provider;
};
