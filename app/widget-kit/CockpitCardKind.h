#pragma once

#include <QString>
#include <array>
#include <optional>

// The kinds of Cockpit card; the raw value is the widget kind each one shows.
enum class CockpitCardKind { actionItems, aiAssistant, questionQueue, pomodoro, hardStop, meetingAgenda };

namespace cockpit {
const std::array<CockpitCardKind, 6>& allKinds();
QString rawValue(CockpitCardKind kind);
std::optional<CockpitCardKind> kindFromRawValue(const QString& raw);
// 1 for action items ... 6 for the agenda: the tag of the kind's restore button.
int position(CockpitCardKind kind);
bool isCompact(CockpitCardKind kind);
} // namespace cockpit
