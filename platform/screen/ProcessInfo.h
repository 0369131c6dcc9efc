#pragma once

#include "ShareableContent.h"

namespace platform {

// The process behind a pid, from /proc (or a tree laid out like it); none when the process is gone.
std::optional<RunningApplication> runningApplication(qint64 pid,
                                                     const QString& procRoot = QStringLiteral("/proc"));

} // namespace platform
