/*
 * Lists the video devices found under a sysfs class directory and, as a separate step, finds the
 * processes that hold them open by reading the descriptor links below a proc directory. The two
 * steps share just the vector of devices: the second compares link targets with the node paths the
 * first one built.
 */
#include "VideoDeviceUse.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <unistd.h>

namespace platform {

std::vector<VideoDevice> videoDevices(const QString& sysClassRoot)
{
    std::vector<VideoDevice> devices;
    const QDir root(sysClassRoot);
    QStringList entries =
        root.entryList({QStringLiteral("video*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    // Sorts by the number after the five letters of "video": as text, video10 would come before
    // video2. A suffix that is not a number counts as 0.
    std::sort(entries.begin(), entries.end(),
              [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
    for (const QString& entry : entries) {
        VideoDevice d;
        d.node = QStringLiteral("/dev/") + entry;
        QFile name(root.filePath(entry + QStringLiteral("/name")));
        if (name.open(QIODevice::ReadOnly))
            d.name = QString::fromUtf8(name.read(256)).trimmed();
        devices.push_back(std::move(d));
    }
    return devices;
}

void findVideoDeviceHolders(std::vector<VideoDevice>& devices, const QString& procRoot, qint64 excludePID)
{
    // Cleared before the early returns and the scan, so a repeated call replaces the old holders.
    for (VideoDevice& d : devices)
        d.holders.clear();
    if (devices.empty())
        return;
    if (excludePID < 0)
        excludePID = ::getpid();
    const QDir proc(procRoot);
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == excludePID)
            continue;
        // Other users' descriptors are unreadable and skipped by the listing itself.
        const QDir fds(proc.filePath(entry + QStringLiteral("/fd")));
        for (const QFileInfo& fd :
             fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = fd.symLinkTarget();
            if (!target.startsWith(QLatin1String("/dev/video")))
                continue;
            for (VideoDevice& d : devices) {
                // One process may hold a device through several descriptors; its pid is listed
                // once per device.
                if (d.node == target && std::find(d.holders.begin(), d.holders.end(), pid) == d.holders.end())
                    d.holders.push_back(pid);
            }
        }
    }
}

} // namespace platform
