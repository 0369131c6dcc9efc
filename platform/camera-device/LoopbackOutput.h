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
// that the reader's stream can start again until the next writer comes (0.12 and 0.13; from 0.14
// on a reader's new start is refused with EIO while no writer streams). On 0.13 the writers that
// left it so are still counted by the module, which keeps the format while it counts any: with
// nobody streaming, stopping the output until the format is free again undoes them.
//
// Who reads: the module's readers event where it has one (0.13 and later); before that every
// other program holding the node open counts as a reader once it has held it for kReaderSettle.
// How many hold it: each open and close the node's notifications show counts at once (merged ones
// once), and a reading of the module itself corrects that: it refuses an open past its max_openers
// (read anew each time) with EBUSY, so opening the node until it does counts the descriptors it
// holds, sandboxed programs' included. While it holds every free opener, another program's open is
// refused, so a reading comes only once nobody has opened or closed the node for
// kQuietBeforeReading, and only after a change; one that another program's open or close overlapped
// (its close is of another kind than the reading's own) is taken again. Our own descriptor never
// changes while a reading counts it.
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
    // How long nobody must have opened or closed the node before its openers are read (a browser
    // opens, closes and opens it again while it starts).
    static constexpr std::chrono::milliseconds kQuietBeforeReading{500};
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
    // Service thread: descriptors of the node the module holds now, ours included, and the node's
    // opens and closes meanwhile. None when it cannot tell (*failed), or while we hold none.
    std::optional<int> readOpeners(const QString& node, int maxOpeners, bool* failed,
                                   OpenerWatch::Changes* during);
    // Service thread: takes a reading of the other openers when one is due.
    void countOpeners(std::chrono::milliseconds now);
    // Under m_mutex.
    int readReaderEvents();
    void resize(QSize wanted);
    void hold(std::unique_ptr<V4l2Device> device);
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

    // Held by a reading, and by every change of m_device (after m_mutex): a reading counts our own
    // descriptor as it is, and an open of ours is never refused for the openers a reading holds.
    std::mutex m_readingMutex;
    bool m_holding = false; // m_device is set; written under both mutexes

    // Service thread only.
    std::unique_ptr<OpenerWatch> m_watch;
    int m_openers = 0; // other programs holding the node: the last reading, and changes seen since
    bool m_readingDue = false;
    bool m_readingFailed = false;
    std::chrono::milliseconds m_lastChange{0};  // the node's last open or close seen
    std::chrono::milliseconds m_nextReading{0}; // after a failed reading, or without notifications
    std::chrono::milliseconds m_openersRoseAt{-1};
};

} // namespace platform
