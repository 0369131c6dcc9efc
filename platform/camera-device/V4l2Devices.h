#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <memory>

namespace platform {

// One open V4L2 device node: the calls the loopback output makes to it.
class V4l2Device
{
public:
    virtual ~V4l2Device() = default;
    // 0, or -errno.
    virtual int ioctl(unsigned long request, void* argument) = 0;
    // The bytes taken, or -errno.
    virtual long write(const void* data, std::size_t size) = 0;
    // Processes of this user other than this one that hold the node open: the readers, where
    // the driver does not report them.
    virtual int otherOpeners() const = 0;
};

// Where V4L2 device nodes are found and opened: the kernel's, or a stand-in folder that records
// what a test checks (V4l2StandIn).
class V4l2Devices
{
public:
    virtual ~V4l2Devices() = default;
    // The nodes in number order ("/dev/video0", "/dev/video1", ...).
    virtual QStringList nodes() const = 0;
    // Opened for reading and writing without blocking; null with the errno when it cannot be.
    virtual std::unique_ptr<V4l2Device> open(const QString& node, int* error = nullptr) const = 0;
    virtual bool loopbackModuleLoaded() const = 0;

    // The kernel's devices, unless KESTRELON_V4L2_STANDIN_DIR names a private folder of stand-ins.
    static const V4l2Devices& system();
    static const V4l2Devices& kernel();
};

} // namespace platform
