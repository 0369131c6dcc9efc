#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <linux/videodev2.h>
#include <memory>
#include <optional>

namespace platform {

// v4l2loopback's event for the count of readers that stream (0.13 and later; earlier releases
// refuse the subscription): a __u32 at the start of the event's data.
inline constexpr quint32 kClientUsageEvent = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;

// One open V4L2 device node: the calls the loopback output makes to it.
class V4l2Device
{
public:
    virtual ~V4l2Device() = default;
    // 0, or -errno.
    virtual int ioctl(unsigned long request, void* argument) = 0;
    // The bytes taken, or -errno.
    virtual long write(const void* data, std::size_t size) = 0;
    // Processes other than this one that hold the node open and whose open files this process may
    // read (its user's, unless they are sandboxed or not dumpable). Slow: a look at every process.
    virtual int visibleOpeners() const = 0;
};

// The opens and closes of one device node by any process, through the kernel's file
// notifications (inotify), which need no access to the other processes. inotify merges an event
// into the one before it when both are alike and unread: two opens in a row read as one, so the
// events say that something changed, not how much. Costs nothing while nothing happens; reading
// it never blocks.
class OpenerWatch
{
public:
    // Null when the node cannot be watched.
    static std::unique_ptr<OpenerWatch> create(const QString& path);
    ~OpenerWatch();
    OpenerWatch(const OpenerWatch&) = delete;
    OpenerWatch& operator=(const OpenerWatch&) = delete;

    struct Changes
    {
        int opens = 0; // events read, merged ones counting once
        int closes = 0;
        // Opens all came before the closes, and the closes were all alike (each for writing, or
        // each not): what one program that opened the node a few times and closed it again leaves.
        bool orderly = true;
        bool any() const { return opens > 0 || closes > 0; }
    };
    // What was seen since the last call.
    Changes take();

private:
    explicit OpenerWatch(int fd) : m_fd(fd) {}
    int m_fd;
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
    // Opened read-only, only to be closed again when counting who holds the node: its close reaches
    // an OpenerWatch as another kind than the close of a program that opened it to stream.
    virtual std::unique_ptr<V4l2Device> openToCount(const QString& node, int* error = nullptr) const = 0;
    virtual bool loopbackModuleLoaded() const = 0;
    // The loaded v4l2loopback's version ("0.13.2"); empty when it does not say (before 0.13).
    virtual QString moduleVersion() const = 0;
    // What an OpenerWatch of the node watches.
    virtual QString openerWatchPath(const QString& node) const { return node; }
    // The node's device in sysfs, whose files anyone may read (for a loopback device the kernel's
    // /sys/devices/virtual/video4linux/videoN); empty when there is none.
    virtual QString sysfsDevice(const QString& node) const = 0;

    // Read in sysfs, so without an open, which the module refuses past max_openers:
    // how many openers the module lets hold the node at once (its max_openers, which root may change
    // at any time); -1 when unknown.
    int maxOpeners(const QString& node) const;
    // The device's name, which v4l2loopback sets to its card label; none when the node is no
    // v4l2loopback device (only those show max_openers).
    std::optional<QString> loopbackLabel(const QString& node) const;

    // The kernel's devices, unless KESTRELON_V4L2_STANDIN_DIR names a private folder of stand-ins.
    static const V4l2Devices& system();
    static const V4l2Devices& kernel();

    // Whether two paths name the same device node (links and other names included).
    static bool sameNode(const QString& a, const QString& b);
};

} // namespace platform
