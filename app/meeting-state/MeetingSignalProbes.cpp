/*
 * Collects the raw evidence of a call on Linux: camera use, microphone capture, the active window
 * and an open meeting window. cameraDevices merges two sources, the devices behind the camera
 * sockets and the V4L2 nodes, into one list, and scanCameras reduces that list to a stream flag, a
 * physical camera flag and a name to blame. The V4L2 entries share one VideoHolders object, so
 * their answers are worked out when first asked for and then reused. Socket connections pass from
 * one call to the next through m_cameraClients, so calls on one object must not overlap.
 */
#include "MeetingSignalProbes.h"

#include "camera-device/CameraDeviceClient.h"
#include "camera-device/CameraExtensionProvider.h"
#include "media/MicrophoneUse.h"
#include "media/VideoDeviceUse.h"
#include "screen/ProcessInfo.h"
#include "screen/ScreenBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <map>

// The first match wins. The exact-case test has to run on the untouched name, before lowering it
// for the other two words: "Kestrelon" with a capital K is not ours and falls through to physical.
// An empty name is physical too, so an unreadable device can still count as a camera in use.
CameraDeviceClass classifyCameraDevice(const QString& name)
{
    if (name.contains(QLatin1String("kestrelon")))
        return CameraDeviceClass::own;
    const QString lower = name.toLower();
    if (lower.contains(QLatin1String("qorb")) || lower.contains(QLatin1String("harrowgate")))
        return CameraDeviceClass::legacy;
    return CameraDeviceClass::physical;
}

CameraScanResult scanCameras(const std::vector<CameraDeviceEntry>& devices, bool meetingAppFrontmost)
{
    CameraScanResult result;
    for (const CameraDeviceEntry& d : devices) {
        switch (classifyCameraDevice(d.name)) {
        case CameraDeviceClass::own: {
            // The value is truncated to an integer before the test: 1.0 makes a candidate, 0.5
            // becomes 0 and does not. Both a nonzero value and a running answer of true are
            // needed, and a device that cannot tell counts as not running.
            const bool candidate = d.streamValue && qint32(*d.streamValue) != 0;
            const std::optional<bool> running = d.runningSomewhere ? d.runningSomewhere() : std::nullopt;
            result.streamActive = candidate && running.value_or(false);
            break;
        }
        case CameraDeviceClass::legacy:
            break;
        case CameraDeviceClass::physical:
            // Leaving before the call to runningSomewhere matters, because for a V4L2 entry that
            // call may set off the walk through the process directory.
            if (!meetingAppFrontmost || result.physicalCameraInUse)
                break;
            if (d.runningSomewhere && d.runningSomewhere().value_or(false)) {
                result.physicalCameraInUse = true;
                result.attribution = d.name.isEmpty() ? QStringLiteral("<unnamed id=%1>").arg(d.id) : d.name;
            }
            break;
        }
    }
    return result;
}

LinuxMeetingSignals::LinuxMeetingSignals(std::shared_ptr<platform::ScreenBackend> screen, Options options)
    : m_screen(std::move(screen)), m_options(std::move(options)), m_detector(m_screen),
      m_microphone(std::make_unique<platform::MicrophoneUseProbe>()),
      m_selfPID(QCoreApplication::applicationPid())
{
}

LinuxMeetingSignals::~LinuxMeetingSignals() = default;

namespace {

// The /proc scan runs at most once per tick, and only when a scan asks whether a camera runs.
// Our camera extension is no holder: it opens a camera only to feed our own camera, whose readers
// are counted there (our own previews among them, which are no call).
struct VideoHolders
{
    std::vector<platform::VideoDevice> devices;
    QString procRoot;
    qint64 selfPID = 0;
    bool scanned = false;

    // Fills in the holders on the first call and returns the same list afterwards. A process that
    // cannot be identified stays in the list as a holder; only a positive match on the extension's
    // name is removed.
    const std::vector<platform::VideoDevice>& withHolders()
    {
        if (!scanned) {
            platform::findVideoDeviceHolders(devices, procRoot, selfPID);
            for (platform::VideoDevice& d : devices)
                d.holders.erase(
                    std::remove_if(d.holders.begin(), d.holders.end(),
                                   [this](qint64 pid) {
                                       const auto app = platform::runningApplication(pid, procRoot);
                                       return app && app->applicationName ==
                                                         QLatin1String("kestrelon-camera-extension");
                                   }),
                    d.holders.end());
        }
        scanned = true;
        return devices;
    }
};

} // namespace

std::vector<CameraDeviceEntry> LinuxMeetingSignals::cameraDevices()
{
    std::vector<CameraDeviceEntry> entries;
    // Shared rather than local, because the entries returned below keep it alive and ask it for
    // holders after this method has returned.
    auto v4l2 = std::make_shared<VideoHolders>();
    v4l2->devices = platform::videoDevices(m_options.sysClassRoot);
    v4l2->procRoot = m_options.procRoot;
    v4l2->selfPID = m_selfPID;

    // Readers of our v4l2loopback node (other than the extension writing it) use our camera too.
    int loopbackReaders = 0;
    // The names alone show whether one of our nodes exists. Without one, the costly holder scan is
    // left to the entries and may not be needed at all.
    const bool hasLoopback =
        std::any_of(v4l2->devices.begin(), v4l2->devices.end(), [](const platform::VideoDevice& d) {
            return classifyCameraDevice(d.name) == CameraDeviceClass::own;
        });
    if (hasLoopback)
        for (const platform::VideoDevice& d : v4l2->withHolders())
            if (classifyCameraDevice(d.name) == CameraDeviceClass::own)
                loopbackReaders += int(d.holders.size());

    const QDir sockets(m_options.cameraSocketDirectory.isEmpty()
                           ? platform::CameraExtensionProvider::defaultSocketDirectory()
                           : m_options.cameraSocketDirectory);
    quint32 id = 1;
    // Collects the connections that proved usable in this pass. A client whose describe call fails
    // is not added, so it is destroyed and the next pass connects again.
    std::map<QString, std::unique_ptr<platform::CameraDeviceClient>> kept;
    for (const QString& file :
         sockets.entryList({QStringLiteral("*.sock")}, QDir::System | QDir::Files, QDir::Name)) {
        // One connection per device, kept between ticks while it lives.
        const QString path = sockets.filePath(file);
        std::unique_ptr<platform::CameraDeviceClient> client;
        if (auto it = m_cameraClients.find(path); it != m_cameraClients.end() && it->second->isConnected())
            client = std::move(it->second);
        else
            client = platform::CameraDeviceClient::connect(path);
        if (!client)
            continue;
        const auto info = client->describe();
        if (!info)
            continue;
        CameraDeviceEntry e;
        e.id = id++;
        e.name = info->name;
        e.transport = QStringLiteral("kestrelon-host");
        const bool own = classifyCameraDevice(info->name) == CameraDeviceClass::own;
        // The property is asked for only when the device lists it. If it is not listed, cannot be
        // read or is not a double, streamValue stays empty and the scan treats the stream as
        // inactive, unless loopback readers are added below.
        if (own && info->properties.contains(platform::PropertyAddress{QStringLiteral("vstr")}.name())) {
            if (auto value = client->property(platform::PropertyAddress{QStringLiteral("vstr")}))
                if (const double* number = std::get_if<double>(&*value))
                    e.streamValue = *number;
        }
        // Our own previews read the camera from this process: only another program's reading is
        // a call using it, also while a preview shows.
        const bool running = own ? std::any_of(info->consumerPIDs.begin(), info->consumerPIDs.end(),
                                               [this](qint64 pid) { return pid != m_selfPID; })
                                 : info->running;
        // Loopback readers prove use by themselves. With no host value and two readers the value
        // becomes 2, which passes the nonzero test in scanCameras, and running is forced to true.
        if (own && loopbackReaders > 0) {
            e.streamValue = e.streamValue.value_or(0) + loopbackReaders;
            e.runningSomewhere = [] { return std::optional<bool>(true); };
        } else {
            e.runningSomewhere = [running] { return std::optional<bool>(running); };
        }
        entries.push_back(std::move(e));
        kept[path] = std::move(client);
    }
    // Replacing the map drops the connections of sockets that have disappeared since the last
    // pass.
    m_cameraClients = std::move(kept);

    for (size_t i = 0; i < v4l2->devices.size(); ++i) {
        const platform::VideoDevice& d = v4l2->devices[i];
        if (classifyCameraDevice(d.name) == CameraDeviceClass::own)
            continue; // folded into the host's device above
        CameraDeviceEntry e;
        // The prefix "/dev/video" has 10 characters, so "/dev/video2" leaves "2" and gives id 102.
        // Text that is not a number gives 0, hence id 100.
        e.id = 100 + quint32(d.node.mid(10).toUInt()); // 100 + N for /dev/videoN
        e.name = d.name;
        e.transport = QStringLiteral("v4l2");
        // The index stays valid because the device list is not resized after this point;
        // withHolders changes only the holders inside each device.
        e.runningSomewhere = [v4l2, i] {
            return std::optional<bool>(!v4l2->withHolders()[i].holders.empty());
        };
        entries.push_back(std::move(e));
    }
    return entries;
}

bool LinuxMeetingSignals::anyAudioInputDeviceRunning()
{
    return m_microphone->anyInputRecording();
}

// With no screen backend or a failed read both flags stay false, which the monitor takes as no
// meeting application in front.
FrontmostClassification LinuxMeetingSignals::frontmostApplication()
{
    if (!m_screen)
        return {};
    const auto active = m_screen->activeWindow();
    if (!active)
        return {};
    return classifyFrontmost(active.value(), m_selfPID);
}

MeetingWindowDetectionResult LinuxMeetingSignals::detectMeetingWindow()
{
    return m_detector.detect();
}
