#pragma once

#include "AIClient.h"

#include <QString>
#include <optional>
#include <vector>

// Each assistant widget's conversation across launches: one compact JSON file per widget in
// "ai-prompt-history" of the shared container (0700), each file 0600 and replaced whole.
// Conversations may hold meeting transcripts: nothing of their text is ever logged.
namespace AIPromptStore {

void save(const QString& widgetID, const std::vector<AIMessage>& messages);
std::vector<AIMessage> load(const QString& widgetID);
void clear(const QString& widgetID);

// The widget's file; none without a private shared container.
std::optional<QString> fileURL(const QString& widgetID);

} // namespace AIPromptStore
