#include "MeetingResourcePlanner.h"

#include <algorithm>
#include <cmath>

namespace MeetingResourcePlanner {

MeetingResourcePlan plan(double scheduledDuration, quint64 availableBytes)
{
    if (!(scheduledDuration > 0))
        return {3600, 16384, std::nullopt};
    // Absurd lengths clamp the same way as long ones; the cast must stay defined.
    const qint64 scheduled = qint64(std::min(scheduledDuration, 1e15));
    const qint64 wanted = scheduled + 900;
    const qint64 covered = std::clamp<qint64>(wanted, 3600, 10800);
    const bool longMeeting = wanted >= 4500;
    const quint64 overhead = longMeeting ? 2'450'000'000ULL : 1'950'000'000ULL;
    const int context = longMeeting ? 32768 : 16384;
    if (availableBytes == 0)
        return {int(covered), context, std::nullopt};
    const quint64 budget = quint64(double(availableBytes) * 0.7);
    if (quint64(covered) * 32000ULL + overhead <= budget)
        return {int(covered), context, std::nullopt};
    const qint64 affordable = budget > overhead ? qint64((budget - overhead) / 32000ULL) : 0;
    const qint64 m = std::min(covered, affordable);
    const qint64 kept = std::max<qint64>(m, 1800);
    const int keptContext = (context == 32768 && m >= 4500) ? 32768 : 16384;
    const QString warning =
        QStringLiteral(
            "Heads up — this %1-minute meeting needs more memory than this computer currently has free. "
            "Only the last ~%2 min of audio will be captured for the post-meeting summary. "
            "Closing other apps before the meeting starts gives the full window.")
            .arg(scheduled / 60)
            .arg(kept / 60);
    return {int(kept), keptContext, warning};
}

} // namespace MeetingResourcePlanner
