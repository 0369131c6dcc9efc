#pragma once

#include "AIClient.h"
#include "CalendarEvent.h"

#include <QString>
#include <vector>

// The prompts from which a model writes the follow-up e-mail body after a meeting: polishing the
// user's notes or drafting from the transcript, each for a cloud model (system prompt plus one
// user message) or for the local model (one ChatML text with the assistant turn left open).
namespace WrapUpComposer {

struct Prompt
{
    QString systemPrompt;
    std::vector<AIMessage> messages;
};

Prompt compose(const CalendarEvent& event, const QString& userNotes);
Prompt composeFromTranscript(const CalendarEvent& event, const QString& transcript);
QString qwenPromptForPolish(const CalendarEvent& event, const QString& userNotes);
QString qwenPromptFromTranscript(const CalendarEvent& event, const QString& transcript);

QString polishSystemPrompt();
QString transcriptSystemPrompt();
QString wrapAsQwenChatML(const QString& system, const QString& user);

} // namespace WrapUpComposer
