#pragma once

#include <QString>
#include <optional>

inline const QString kestrelonMeetingResourceWarning = QStringLiteral("kestrelonMeetingResourceWarning");

struct MeetingResourcePlan
{
    int bufferSeconds = 3600;
    int contextLength = 16384;
    std::optional<QString> warningMessage;
    bool operator==(const MeetingResourcePlan&) const = default;
};

// How much meeting audio to keep and which local-model context to use, from the scheduled length
// (seconds, 0 when unknown) and the free memory (bytes, 0 when unknown). Reads and changes nothing.
namespace MeetingResourcePlanner {
MeetingResourcePlan plan(double scheduledDuration, quint64 availableBytes);
}
