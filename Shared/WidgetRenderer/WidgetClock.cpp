/*
 * Answers the time from an override kept under a mutex, or from the system clock once the lock is
 * released.
 */
#include "WidgetClock.h"

#include <mutex>

namespace {

std::mutex& overrideMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read or write this only while holding overrideMutex().
std::optional<QDateTime>& nowOverride()
{
    static std::optional<QDateTime> now;
    return now;
}

} // namespace

QDateTime widgetNow()
{
    {
        std::lock_guard lock(overrideMutex());
        if (nowOverride())
            return *nowOverride();
    }
    return QDateTime::currentDateTime();
}

void setWidgetNowForTesting(std::optional<QDateTime> now)
{
    std::lock_guard lock(overrideMutex());
    nowOverride() = std::move(now);
}
