#pragma once

#include "V4l2Devices.h"
#include "core/Clock.h"
#include "imageops/ImageOps.h"

#include <QImage>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// What the loopback device asks of the camera's stream: nothing (none is open), a still picture
// now and then (open, nobody reads it) or the live picture (someone reads it).
enum class LoopbackDemand { none, still, live };

// Writes the camera's frames to a v4l2loopback device, so that meeting applications, which read
// V4L2 cameras only, can open the camera: YUYV 4:2:2 with BT.601 limited-range values at a frame
// interval of 1/30 s. It writes to the device labelled kCardLabel, else to the first loopback
// device that no other program writes to, and starts the output stream (VIDIOC_STREAMON) as the
// module expects of a writer: v4l2loopback before 0.13 gives the device back to the next writer
// only then. A refusal or a lost device is never final: it looks again a few seconds later.
//
// Who reads: the module's readers event where it has one (0.13 and later); before that every other
// program holding the node open counts as a reader, as the kernel's open and close notifications
// of the node tell (they see sandboxed programs too), once it has held it for kReaderSettle.
class LoopbackOutput
{
public:
    static inline const QString kCardLabel = QStringLiteral("kestrelon Virtual Camera");
    static constexpr int kFramesPerSecond = 30;
    // How long after a failure or without any device it looks again; also how long a size the
    // device refused stays refused.
    static constexpr std::chrono::milliseconds kRetryInterval{3000};
    // How long another program must hold the node before it counts (a look at the device by
    // Set-up or a browser's list of cameras is shorter).
    static constexpr std::chrono::milliseconds kReaderSettle{500};

    explicit LoopbackOutput(const V4l2Devices& devices = V4l2Devices::system(),
                            Clock& clock = Clock::system());
    ~LoopbackOutput();
    LoopbackOutput(const LoopbackOutput&) = delete;
    LoopbackOutput& operator=(const LoopbackOutput&) = delete;

    // A few times a second, on one thread: opens a device when none is open (sized for frames
    // of `size` until frames say otherwise), and reads how many read it. Nothing slow here holds
    // what write() needs.
    LoopbackDemand service(QSize size);
    // Any one thread at a time: converts and writes one frame. With no reader the device takes a
    // new size; when it refuses it (readers or other programs hold it), the frame is scaled into
    // the size it holds.
    void write(const QImage& frame);

    struct Status
    {
        bool moduleLoaded = false;
        QString node;  // the device written to; empty when none
        QString label; // its card label
        int readers = 0;
        quint64 framesWritten = 0;
        QSize size;
        QString problem;          // why nothing is written, in words for the user
        bool needsReload = false; // a device was left unusable until the module is reloaded
    };
    Status status() const;

    // The loopback devices as a user sets them up, without opening any for writing.
    struct Device
    {
        QString node;
        QString label;
        bool capture = false; // announced now: a program writes to it
        bool output = true;   // announced now: no program writes to it
    };
    struct Survey
    {
        bool moduleLoaded = false;
        QString moduleVersion; // empty before 0.13, which does not say
        std::vector<Device> devices;
    };
    static Survey survey(const V4l2Devices& devices = V4l2Devices::system());
    // The device a meeting application should pick: the one labelled for us, else the first.
    static std::optional<QString> findDevicePath(const V4l2Devices& devices = V4l2Devices::system());
    // A device that announces neither capture nor output stays so until the module is reloaded on
    // releases before 0.13 (a writer that never started its stream closed it); from 0.13 on, a
    // writer holds it with its stream stopped.
    static bool needsReload(const Device& device, const QString& moduleVersion);

private:
    struct Attachment;
    // Service thread; opens and probes outside m_mutex.
    std::unique_ptr<Attachment> attach(QSize size);
    // Under m_mutex.
    int readReaderEvents();
    void resize(QSize wanted);
    void release();
    void close(const QString& problem);
    void setProblem(const QString& problem, bool needsReload);

    const V4l2Devices& m_devices;
    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::unique_ptr<V4l2Device> m_device;
    QString m_node;
    QString m_label;
    QSize m_size;             // the device's format
    bool m_streaming = false; // VIDIOC_STREAMON took
    bool m_events = false;    // the driver reports its readers
    int m_readers = 0;
    int m_others = 0; // other programs holding the node, settled
    QSize m_refusedSize;
    std::chrono::milliseconds m_refusedUntil{0};
    quint64 m_written = 0;
    QString m_problem;
    bool m_needsReload = false;
    bool m_moduleLoaded = false;
    std::chrono::milliseconds m_nextAttempt{0};
    std::vector<std::uint8_t> m_yuyv; // exactly one frame: a sanitizer sees any byte past it
    QImage m_scaled;
    ImageOps m_imageOps;

    // Service thread only.
    std::unique_ptr<OpenerWatch> m_watch;
    int m_openers = 0; // other programs holding the node, as counted
    std::chrono::milliseconds m_openersRoseAt{-1};
};

} // namespace platform
