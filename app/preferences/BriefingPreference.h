#pragma once

#include <QString>
#include <optional>

// The AI briefing switch and the briefing provider and model the agent last announced.
class BriefingPreference
{
public:
    // Absent: on as soon as a briefing provider is known or the local model is enabled.
    static bool aiBriefingEnabled();
    static void setAIBriefingEnabled(bool enabled);
    static std::optional<QString> lastKnownProvider();
    static void setLastKnownProvider(const std::optional<QString>& provider); // posts nothing
    static std::optional<QString> lastKnownModel();
    static void setLastKnownModel(const std::optional<QString>& model); // posts nothing

private:
    static bool hasUsableAIProvider();
};
