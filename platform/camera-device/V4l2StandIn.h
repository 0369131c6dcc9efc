#pragma once

#include "V4l2Devices.h"

namespace platform {

// Stand-in V4L2 loopback devices for tests, one folder per node ("video0", "video1", ...) in a
// private folder (KESTRELON_V4L2_STANDIN_DIR). What a test sets up, each a file in the node's
// folder:
//   card       the card label
//   driver     the driver's name ("v4l2 loopback" when absent)
//   readers    how many readers stream from it (0 when absent)
//   producer   present while another program writes to it: it refuses our format
//   no-events  present when the driver does not report its readers (the readers then show as
//              other processes holding it open)
// What the stand-in records for the test:
//   format     the output format set, as JSON (pixel format, size, bytes per line and image,
//              colour space, encoding, quantization)
//   interval   the frame interval set, as JSON {"numerator", "denominator"}
//   frames     one line per frame written: its monotonic time in ns and its size in bytes
//   frame      the latest frame, written whenever the test has taken (removed) the previous one
// While readers stream, a format of another size is refused, as the driver refuses it.
class V4l2StandIn final : public V4l2Devices
{
public:
    explicit V4l2StandIn(QString folder) : m_folder(std::move(folder)) {}

    QStringList nodes() const override;
    std::unique_ptr<V4l2Device> open(const QString& node, int* error = nullptr) const override;
    bool loopbackModuleLoaded() const override;

private:
    QString m_folder;
};

} // namespace platform
