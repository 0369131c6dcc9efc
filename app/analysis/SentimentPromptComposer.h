#pragma once

#include "MeetingDomain.h"
#include "SentimentStore.h"

#include <QString>

// The two prompts of the room-tone feature: a suggestion request for the assistant, and the
// classification prompt for the local model. Pure; any thread.
namespace SentimentPromptComposer {

QString compose(const SentimentSnapshot& snapshot);
QString composeL2Prompt(const QString& transcriptWindow, double windowSeconds, MeetingDomain domain);
// "45s" below a minute, else whole minutes: "1 min".
QString durationPhrase(double windowSeconds);

} // namespace SentimentPromptComposer
