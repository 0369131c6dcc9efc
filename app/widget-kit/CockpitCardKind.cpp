#include "CockpitCardKind.h"

namespace cockpit {

const std::array<CockpitCardKind, 6>& allKinds()
{
    static const std::array<CockpitCardKind, 6> kinds{
        CockpitCardKind::actionItems, CockpitCardKind::aiAssistant, CockpitCardKind::questionQueue,
        CockpitCardKind::pomodoro,    CockpitCardKind::hardStop,    CockpitCardKind::meetingAgenda};
    return kinds;
}

QString rawValue(CockpitCardKind kind)
{
    switch (kind) {
    case CockpitCardKind::actionItems:
        return QStringLiteral("action_items");
    case CockpitCardKind::aiAssistant:
        return QStringLiteral("ai_prompt");
    case CockpitCardKind::questionQueue:
        return QStringLiteral("question_queue");
    case CockpitCardKind::pomodoro:
        return QStringLiteral("pomodoro");
    case CockpitCardKind::hardStop:
        return QStringLiteral("hard_stop");
    case CockpitCardKind::meetingAgenda:
        return QStringLiteral("agenda");
    }
    return {};
}

std::optional<CockpitCardKind> kindFromRawValue(const QString& raw)
{
    for (CockpitCardKind kind : allKinds())
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

int position(CockpitCardKind kind)
{
    return int(kind) + 1;
}

bool isCompact(CockpitCardKind kind)
{
    return kind == CockpitCardKind::pomodoro || kind == CockpitCardKind::hardStop ||
           kind == CockpitCardKind::meetingAgenda;
}

} // namespace cockpit
