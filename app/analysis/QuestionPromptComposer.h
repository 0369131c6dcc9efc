#pragma once

#include <QString>
#include <optional>

// The request for a reply the user could say aloud to a detected question. Pure; any thread.
namespace QuestionPromptComposer {

QString composeDraftPrompt(const QString& question, const std::optional<QString>& meetingTitle,
                           const std::optional<QString>& recentTranscript, std::optional<int> attendeeCount);

} // namespace QuestionPromptComposer
