#pragma once

#include "ShareableContent.h"

namespace platform {

// The process behind a pid, from /proc; none when the process is gone.
std::optional<RunningApplication> runningApplication(qint64 pid);

} // namespace platform
