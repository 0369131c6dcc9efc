#pragma once

#include "V4l2Devices.h"
#include "core/Clock.h"
#include "imageops/ImageOps.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <chrono>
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
// device that no other program writes to. A refusal or a lost device is never final: it looks
// again a few seconds later.
class LoopbackOutput
{
public:
    static inline const QString kCardLabel = QStringLiteral("kestrelon Virtual Camera");
    static constexpr int kFramesPerSecond = 30;
    // How long after a failure or without any device it looks again.
    static constexpr std::chrono::milliseconds kRetryInterval{3000};

    explicit LoopbackOutput(const V4l2Devices& devices = V4l2Devices::system(),
                            Clock& clock = Clock::system());
    ~LoopbackOutput();
    LoopbackOutput(const LoopbackOutput&) = delete;
    LoopbackOutput& operator=(const LoopbackOutput&) = delete;

    // A few times a second, on one thread: opens a device when none is open (sized for frames
    // of `size` until frames say otherwise), and reads how many read it.
    LoopbackDemand service(QSize size);
    // Any one thread at a time: converts and writes one frame. While readers hold the device at
    // another size the frame is scaled into it; with no reader the device is sized anew.
    void write(const QImage& frame);

    struct Status
    {
        bool moduleLoaded = false;
        QString node;  // the device written to; empty when none
        QString label; // its card label
        int readers = 0;
        quint64 framesWritten = 0;
        QSize size;
        QString problem; // why nothing is written, in words for the user
    };
    Status status() const;

    // The loopback devices as a user sets them up, without opening any for writing.
    struct Device
    {
        QString node;
        QString label;
    };
    struct Survey
    {
        bool moduleLoaded = false;
        std::vector<Device> devices;
    };
    static Survey survey(const V4l2Devices& devices = V4l2Devices::system());
    // The device a meeting application should pick: the one labelled for us, else the first.
    static std::optional<QString> findDevicePath(const V4l2Devices& devices = V4l2Devices::system());

private:
    // Under m_mutex.
    bool openDevice(QSize size);
    std::optional<QSize> configure(V4l2Device& device, QSize size, int* error);
    void subscribeToReaders();
    void readReaders();
    void close(const QString& problem);

    const V4l2Devices& m_devices;
    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::unique_ptr<V4l2Device> m_device;
    QString m_node;
    QString m_label;
    QSize m_size;          // the device's format
    bool m_events = false; // the driver reports its readers
    int m_readers = 0;
    std::chrono::milliseconds m_nextAttempt{0};
    std::chrono::milliseconds m_nextOpenerCount{0};
    quint64 m_written = 0;
    QString m_problem;
    bool m_moduleLoaded = false;
    QByteArray m_yuyv;
    QImage m_scaled;
    ImageOps m_imageOps;
};

} // namespace platform
