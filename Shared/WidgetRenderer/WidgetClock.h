#pragma once

#include <QDateTime>
#include <mutex>
#include <optional>

// The time the widget kinds read at each draw (clocks, countdowns). Header-only so every kind file
// shares one seam; tests pin it with setWidgetNowForTesting and clear it with std::nullopt.

namespace widget_clock_detail {
inline std::mutex& mutex()
{
    static std::mutex m;
    return m;
}
inline std::optional<QDateTime>& pinned()
{
    static std::optional<QDateTime> value;
    return value;
}
} // namespace widget_clock_detail

inline QDateTime widgetNow()
{
    std::lock_guard lock(widget_clock_detail::mutex());
    if (const auto& pinned = widget_clock_detail::pinned())
        return *pinned;
    return QDateTime::currentDateTime();
}

inline void setWidgetNowForTesting(std::optional<QDateTime> now)
{
    std::lock_guard lock(widget_clock_detail::mutex());
    widget_clock_detail::pinned() = std::move(now);
}
