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
// only then. A refusal or a lost device is never final: it looks again a few seconds later. Going
// away while a reader streams, it leaves the device ready for capture (no VIDIOC_STREAMOFF), so
// that the reader's stream can start again until the next writer comes (0.12 and 0.13; 0.14
// ends a reader's capture once its writer closes, whatever the writer does).
//
// Who reads: the module's readers event where it has one (0.13 and later); before that every
// other program holding the node open counts as a reader once it has held it for kReaderSettle.
// How many hold it is read from the module itself: it refuses an open past its max_openers with
// EBUSY, so opening the node until it does counts the descriptors it holds, sandboxed programs'
// included. A reading is taken whenever the node's open and close notifications show a change,
// again when a notification after a reading shows an open that the reading may have missed, and
// every kRecountInterval while anyone is counted: a close that the notifications merged into the
// reading's own is counted within that time, and each reading replaces the count before, so no
// error outlives the next one.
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
    // How often the openers are read again while anyone is counted, and soon after a change.
    static constexpr std::chrono::milliseconds kRecountInterval{3000};
    static constexpr std::chrono::milliseconds kRecountAfterChange{250};
    // A max_openers past this is not read by opening the node so often.
    static constexpr int kMaxReadableOpeners = 256;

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
        // The errno of an open the module refused (EBUSY: every opener taken; EACCES: the user may
        // not open it): known by its name in sysfs, announcing nothing that we can tell.
        int refused = 0;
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
    // The module's release line, from its version: how it fixes the format and counts readers.
    enum class Line {
        v0_12,  // no version, no readers event; the format stays until the last close
        v0_13,  // readers event; STREAMOFF lets go of the format
        tokens, // 0.14 and later: the writer's buffers fix the format until it closes
    };
    struct Attachment;
    // Service thread; opens and probes outside m_mutex.
    std::unique_ptr<Attachment> attach(QSize size);
    // Descriptors of the node the module holds now, ours included; none when it cannot tell.
    std::optional<int> readOpeners(const QString& node, int maxOpeners);
    // Service thread: takes a reading of the other openers when one is due.
    void countOpeners(std::chrono::milliseconds now);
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
    Line m_line = Line::v0_12;
    int m_maxOpeners = -1;     // the module's max_openers for the node; -1 when unknown
    quint64 m_descriptors = 0; // changes whenever our own descriptor of the node does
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
    QSize m_scaledFrom; // the picture size m_scaled was laid out for
    ImageOps m_imageOps;

    // One reading at a time: two would count each other's descriptors.
    std::mutex m_readingMutex;

    // Service thread only.
    std::unique_ptr<OpenerWatch> m_watch;
    int m_openers = 0; // other programs holding the node, at the last reading
    bool m_readingDue = false;
    bool m_readingFailed = false;
    std::chrono::milliseconds m_nextReading{0};
    std::chrono::milliseconds m_openersRoseAt{-1};
};

} // namespace platform
