#pragma once

#include "V4l2Devices.h"

namespace platform {

// Stand-in v4l2loopback devices for tests and benchmarks, in a private folder
// (KESTRELON_V4L2_STANDIN_DIR) with one folder per node ("video0", "video1", ...). Every process
// that opens a node shares its state, and the node follows the module's own rules (loaded with
// exclusive_caps=1, 2 buffers, at most 10 openers) for the release that the folder's file
// "version" names: "0.12.7" (Debian 12, Ubuntu 22.04; also when the file is absent) or "0.13.2".
// A device announces capture while it is "ready for capture" and output while it is "ready for
// output" (no writer holds it). What differs between the two:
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
// What a test may set in a node's folder:
//   card, driver   the card label and the driver's name ("v4l2 loopback" when absent)
// What the stand-in keeps there: state.json (the device), lock, openers/ (one file per opener,
// locked while it lives, so that the openers of a process that dies are closed as the kernel
// closes them) and node (a file each opener holds open, watched in place of the device node).
// What it records for the test:
//   format     the format the device holds, as JSON (pixel format, size, bytes per line and image,
//              colour space, encoding, quantization)
//   interval   the frame interval set, as JSON {"numerator", "denominator"}
//   frames     one line per frame written: its monotonic time in ns, its size and the writer's pid
//   frame      the latest frame, written whenever the test has taken (removed) the previous one
class V4l2StandIn final : public V4l2Devices
{
public:
    enum class Release { v0_12, v0_13 };

    explicit V4l2StandIn(QString folder) : m_folder(std::move(folder)) {}

    QStringList nodes() const override;
    std::unique_ptr<V4l2Device> open(const QString& node, int* error = nullptr) const override;
    bool loopbackModuleLoaded() const override;
    QString moduleVersion() const override;
    QString openerWatchPath(const QString& node) const override;

    // An opener that a look at other processes' open files cannot see (a sandboxed or
    // non-dumpable process): only the driver and the node's open and close notifications know it.
    std::unique_ptr<V4l2Device> openUnseen(const QString& node, int* error = nullptr) const;
    Release release() const;

private:
    std::unique_ptr<V4l2Device> openNode(const QString& node, bool unseen, int* error) const;

    QString m_folder;
};

} // namespace platform
