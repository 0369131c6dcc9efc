/*
 * Turns a calendar failure into text for the user or the log, and a window in seconds into the
 * absolute range that events() takes.
 */
#include "CalendarProvider.h"

#include "core/Clock.h"

#include <algorithm>
#include <cmath>

QString CalendarProviderError::description() const
{
    if (kind == Kind::unavailable)
        return QStringLiteral("Calendar unavailable: ") + reason;
    QString text = QStringLiteral("Calendar permission denied. Open Settings (Ctrl+,) to grant access.");
    if (!reason.isEmpty())
        text += QLatin1Char(' ') + reason;
    return text;
}

QString CalendarProviderError::loggedDescription() const
{
    if (!loggedReason)
        return description();
    CalendarProviderError logged = *this;
    logged.reason = *loggedReason;
    return logged.description();
}

CalendarProvider::CalendarProvider(platform::Clock& clock) : m_clock(clock) {}

CalendarEventsResult CalendarProvider::upcomingEvents(double within)
{
    // Read once, so both ends of the range share one base. NaN, infinite and negative windows
    // become 0, which makes both ends equal.
    const QDateTime now = m_clock.now();
    // Bounded so that a huge window cannot overflow the instant arithmetic.
    const double seconds = std::isfinite(within) ? std::clamp(within, 0.0, 400.0 * 24 * 3600) : 0.0;
    return events(now, now.addMSecs(qint64(seconds * 1000.0)));
}
