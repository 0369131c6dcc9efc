#pragma once

#include "V4l2Devices.h"

namespace platform {

// Stand-in v4l2loopback devices for tests and benchmarks, in a private folder
// (KESTRELON_V4L2_STANDIN_DIR) with one folder per node ("video0", "video1", ...). Every process
// that opens a node shares its state, and the node follows the module's own rules (loaded with
// exclusive_caps=1, 2 buffers, at most max_openers openers, no keep_format, no timeout image) for
// the release that the folder's file "version" names: "0.12.7" (Debian 12, Ubuntu 22.04; also
// when the file is absent), "0.13.2", or "0.14.x"/"0.15.x" (0.15.4's rules).
// A device announces capture while it is "ready for capture" and output while it is "ready for
// output" (no writer holds it). What differs between 0.12 and 0.13:
//   0.12  Only VIDIOC_STREAMON on the output makes an opener the writer; write() hands frames over
//         without that. Closing makes the device ready for output again only for a writer, and
//         the last close ends "ready for capture": a program that wrote without STREAMON leaves
//         a device that announces neither until the module is reloaded. S_FMT while ready for
//         capture answers 0 with the format it holds. STREAMOFF does nothing. Subscribing to the
//         readers event fails with EINVAL.
//   0.13  write() by an opener that set up nothing else starts the output itself when the device
//         is ready for output, and fails with EINVAL otherwise. S_FMT of another size is EBUSY
//         while the device is ready for capture, which STREAMOFF on the output or the last close
//         ends (closing a writer does not). A second writer of the same format is not refused
//         at S_FMT. The readers event (kClientUsageEvent) counts the readers that stream.
//   0.15  One token each for the format and the stream of the capture and the output side, held
//         by one opener at a time. S_FMT takes the side's format token (EBUSY while another
//         opener holds it or while this one has buffers; the format held by another owner is
//         answered instead of a new one); REQBUFS hands out buffers (count 0 gives them and the
//         token back, stopping the stream); STREAMON needs buffers, and on the capture side a
//         writer streaming (else EIO). write() takes the output's buffers and stream itself. The
//         device announces output while nobody streams the output, capture otherwise. Closing
//         gives back what the opener held. The readers event says whether a reader streams.
// Every release refuses an open past max_openers with EBUSY.
// What a test may set in a node's folder:
//   card, driver   the card label (the module's card_label; "Dummy video device (0x000N)" when
//                  absent) and the driver's name ("v4l2 loopback" when absent)
//   max_openers    the module's max_openers parameter (10 when absent)
// What the kernel shows of the node in sysfs, laid out as it does under the folder's "sys" and made
// when a node is first used: sys/devices/virtual/video4linux/videoN with "name" (the card label) and,
// for a loopback device, "max_openers" (which root, and a test, may change: the driver follows it),
// each ending in a line feed; sys/class/video4linux/videoN links to it.
// What the stand-in keeps there: state.json (the device), lock, openers/ (one file per opener,
// locked while it lives, so that the openers of a process that dies are closed as the kernel
// closes them) and node (a file each opener holds open, read-only or for reading and writing as it
// opened the device, watched in place of the device node: its opens and closes reach inotify as the
// device's do, merged alike, each close before the driver's release).
// What it records for the test:
//   format     the format the device holds, as JSON (pixel format, size, bytes per line and image,
//              colour space, encoding, quantization)
//   interval   the frame interval set, as JSON {"numerator", "denominator"}
//   frames     one line per frame written: its monotonic time in ns, its size and the writer's pid
//   frame      the latest frame, written whenever the test has taken (removed) the previous one
class V4l2StandIn final : public V4l2Devices
{
public:
    enum class Release { v0_12, v0_13, v0_15 };

    explicit V4l2StandIn(QString folder) : m_folder(std::move(folder)) {}

    QStringList nodes() const override;
    std::unique_ptr<V4l2Device> open(const QString& node, int* error = nullptr) const override;
    std::unique_ptr<V4l2Device> openToCount(const QString& node, int* error = nullptr) const override;
    bool loopbackModuleLoaded() const override;
    QString moduleVersion() const override;
    QString openerWatchPath(const QString& node) const override;
    QString sysfsDevice(const QString& node) const override;

    // An opener that a look at other processes' open files cannot see (a sandboxed or
    // non-dumpable process): only the driver and the node's open and close notifications know it.
    std::unique_ptr<V4l2Device> openUnseen(const QString& node, int* error = nullptr) const;
    Release release() const;

private:
    std::unique_ptr<V4l2Device> openNode(const QString& node, bool unseen, bool readOnly, int* error) const;

    QString m_folder;
};

} // namespace platform
