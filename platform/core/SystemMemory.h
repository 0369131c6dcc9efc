#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

namespace platform::memory {

// The kernel's memory figures in bytes; a figure that is missing or not understood is none.
struct Statistics
{
    std::optional<quint64> total;    // MemTotal
    std::optional<quint64> free;     // MemFree
    std::optional<quint64> inactive; // Inactive
};

// From a /proc/meminfo text: only lines in kB are understood.
Statistics parse(const QByteArray& meminfo);
// This machine's, from /proc/meminfo; every figure none when it cannot be read.
Statistics current();

} // namespace platform::memory
