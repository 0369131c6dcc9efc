#pragma once

#include <QString>
#include <vector>

namespace platform {

// A V4L2 video device and the processes of this user that hold it open.
struct VideoDevice
{
    QString node; // "/dev/video0"
    QString name; // the driver's card name, e.g. "Integrated Camera"; empty when unreadable
    std::vector<qint64> holders;
};

// The video devices the system lists, without holders (cheap).
std::vector<VideoDevice> videoDevices(const QString& sysClassRoot = QStringLiteral("/sys/class/video4linux"));

// Fills each device's holders from the open file descriptors of the processes we may read (the
// user's own); excludePID (this process by default) is never listed.
void findVideoDeviceHolders(std::vector<VideoDevice>& devices,
                            const QString& procRoot = QStringLiteral("/proc"), qint64 excludePID = -1);

} // namespace platform
