#pragma once

#include "AIClient.h"

#include <optional>
#include <vector>

// The ChatML text the local language model takes for a conversation.
namespace LocalChatPromptComposer {

QString defaultSystemPrompt();
QString compose(const std::vector<AIMessage>& messages, const std::optional<QString>& systemPrompt);

} // namespace LocalChatPromptComposer
