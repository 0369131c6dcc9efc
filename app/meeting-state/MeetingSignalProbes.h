#pragma once

#include "MeetingApplications.h"
#include "MeetingWindowDetector.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class CameraDeviceClient;
class MicrophoneUseProbe;
class ScreenBackend;
} // namespace platform

// One camera device as the camera scan sees it.
struct CameraDeviceEntry
{
    quint32 id = 0;
    QString name; // "" when unreadable
    QString transport = QStringLiteral("????");
    std::optional<double> streamValue; // the own camera's stream-active property; none when missing
    // "Running somewhere"; none when the device cannot tell. Asked only when the scan needs it.
    std::function<std::optional<bool>()> runningSomewhere;
};

enum class CameraDeviceClass { own, legacy, physical };
// "kestrelon" with exactly that case is ours; "qorb" or "harrowgate" in any case is ignored.
CameraDeviceClass classifyCameraDevice(const QString& name);

struct CameraScanResult
{
    bool streamActive = false;
    bool physicalCameraInUse = false;
    QString attribution;
};

// The stream signal (the last own device decides) and the first running physical camera, which
// is looked for only while a meeting application is frontmost.
CameraScanResult scanCameras(const std::vector<CameraDeviceEntry>& devices, bool meetingAppFrontmost);

// Where the monitor's signals come from: the real system, or a script in tests. Called only from
// the monitor's queue.
class MeetingSignalSource
{
public:
    virtual ~MeetingSignalSource() = default;
    virtual std::vector<CameraDeviceEntry> cameraDevices() = 0;
    virtual bool anyAudioInputDeviceRunning() = 0;
    virtual FrontmostClassification frontmostApplication() = 0;
    virtual MeetingWindowDetectionResult detectMeetingWindow() = 0;
    // Whether the camera signals also show this application's own reading of its camera (its
    // previews). Where they do, the monitor cannot tell a call from a preview while one shows.
    virtual bool camerasIncludeOwnReading() const { return true; }
};

// The Linux signals: our camera's consumers through the camera-device host (plus readers of its
// v4l2loopback node), V4L2 cameras held open by the user's other processes, capture streams on
// the sound server, and the X server's active window and window list.
class LinuxMeetingSignals final : public MeetingSignalSource
{
public:
    struct Options
    {
        QString cameraSocketDirectory; // the camera-device host's default when empty
        QString sysClassRoot = QStringLiteral("/sys/class/video4linux");
        QString procRoot = QStringLiteral("/proc");
    };
    LinuxMeetingSignals(std::shared_ptr<platform::ScreenBackend> screen, Options options);
    explicit LinuxMeetingSignals(std::shared_ptr<platform::ScreenBackend> screen)
        : LinuxMeetingSignals(std::move(screen), Options{})
    {
    }
    ~LinuxMeetingSignals() override;

    std::vector<CameraDeviceEntry> cameraDevices() override;
    bool anyAudioInputDeviceRunning() override;
    FrontmostClassification frontmostApplication() override;
    MeetingWindowDetectionResult detectMeetingWindow() override;
    // The camera host names each reader's process, and our camera extension holds a camera only
    // for our camera's readers: our own reading is left out.
    bool camerasIncludeOwnReading() const override { return false; }

private:
    std::shared_ptr<platform::ScreenBackend> m_screen;
    Options m_options;
    MeetingWindowDetector m_detector;
    std::unique_ptr<platform::MicrophoneUseProbe> m_microphone;
    std::map<QString, std::unique_ptr<platform::CameraDeviceClient>> m_cameraClients; // by socket path
    qint64 m_selfPID;
};
