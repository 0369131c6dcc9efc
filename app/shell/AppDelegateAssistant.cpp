// The assistant reads the live analysis through its hooks: the question put to the user, the
// room's tone and the prompts built from them, and the user turn before a briefing.
#include "AIPromptWindowController.h"
#include "AppDelegate.h"
#include "AssistantServices.h"
#include "BriefingComposer.h"
#include "QuestionPromptComposer.h"
#include "QuestionStore.h"
#include "SentimentPromptComposer.h"
#include "SentimentStore.h"
#include "SentimentWindowController.h"
#include "core/NotificationCenter.h"

#include <memory>

namespace {

assistant::SentimentSnapshot::Tone toAssistant(SentimentSnapshot::Tone tone)
{
    switch (tone) {
    case SentimentSnapshot::Tone::tense:
        return assistant::SentimentSnapshot::Tone::tense;
    case SentimentSnapshot::Tone::neutral:
        return assistant::SentimentSnapshot::Tone::neutral;
    case SentimentSnapshot::Tone::engaged:
        return assistant::SentimentSnapshot::Tone::engaged;
    case SentimentSnapshot::Tone::unknown:
        break;
    }
    return assistant::SentimentSnapshot::Tone::unknown;
}

SentimentSnapshot::Tone fromAssistant(assistant::SentimentSnapshot::Tone tone)
{
    switch (tone) {
    case assistant::SentimentSnapshot::Tone::tense:
        return SentimentSnapshot::Tone::tense;
    case assistant::SentimentSnapshot::Tone::neutral:
        return SentimentSnapshot::Tone::neutral;
    case assistant::SentimentSnapshot::Tone::engaged:
        return SentimentSnapshot::Tone::engaged;
    case assistant::SentimentSnapshot::Tone::unknown:
        break;
    }
    return SentimentSnapshot::Tone::unknown;
}

assistant::SentimentSnapshot toAssistant(const SentimentSnapshot& reading)
{
    assistant::SentimentSnapshot snapshot;
    snapshot.tone = toAssistant(reading.tone);
    snapshot.score = reading.score;
    snapshot.updatedAt = reading.updatedAt;
    return snapshot;
}

bool sameReading(const SentimentSnapshot& reading, const assistant::SentimentSnapshot& snapshot)
{
    return toAssistant(reading.tone) == snapshot.tone && reading.score == snapshot.score &&
           reading.updatedAt == snapshot.updatedAt;
}

} // namespace

void AppDelegate::bindAssistantToAnalysis(AIPromptWindowController* assistantWindows)
{
    // The assistant's snapshot carries tone, score and time only; the prompt and the tooltip need
    // the whole reading (window text, trigger words). The reading a click handed over, or else
    // the store's, is used when it is the one the assistant names.
    auto clicked = std::make_shared<std::optional<SentimentSnapshot>>();
    const auto wholeReading = [clicked](const assistant::SentimentSnapshot& snapshot) {
        if (*clicked && sameReading(**clicked, snapshot))
            return **clicked;
        const SentimentSnapshot current = SentimentStore::shared().current();
        if (sameReading(current, snapshot))
            return current;
        SentimentSnapshot reading;
        reading.tone = fromAssistant(snapshot.tone);
        reading.score = snapshot.score;
        reading.updatedAt = snapshot.updatedAt;
        return reading;
    };

    assistant::Services& services = assistant::Services::shared();
    services.currentQuestion = []() -> std::optional<assistant::QuestionSnapshot> {
        const std::optional<QuestionSnapshot> question = QuestionStore::shared().current();
        if (!question)
            return std::nullopt;
        return assistant::QuestionSnapshot{question->questionText};
    };
    services.dismissCurrentQuestion = [] { QuestionStore::shared().dismissCurrent(); };
    services.currentSentiment = [] { return toAssistant(SentimentStore::shared().current()); };
    services.tooltipForSentiment = [wholeReading](const assistant::SentimentSnapshot& snapshot) {
        return SentimentCanvasView::buildTooltip(wholeReading(snapshot));
    };
    services.composeDraftPrompt = [](const QString& question, const std::optional<QString>& meetingTitle,
                                     const std::optional<QString>& recentTranscript) {
        return QuestionPromptComposer::composeDraftPrompt(question, meetingTitle, recentTranscript,
                                                          std::nullopt);
    };
    services.composeSentimentPrompt = [wholeReading](const assistant::SentimentSnapshot& snapshot) {
        return SentimentPromptComposer::compose(wholeReading(snapshot));
    };
    // The user turn the assistant records before a briefing it is handed.
    services.composeBriefing = [](const CalendarEvent& event) {
        return BriefingComposer::compose(event, {}).messages;
    };

    // A Room Vibe click asks the assistant for a suggestion on that reading.
    m_observers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonSentimentClickToSuggest, [assistantWindows, clicked](const platform::Notification& n) {
            const QVariant value = n.userInfo.value(kestrelonSentimentSnapshot);
            if (!assistantWindows || !value.canConvert<SentimentSnapshot>())
                return;
            *clicked = value.value<SentimentSnapshot>();
            assistantWindows->injectSentimentSuggestion(toAssistant(**clicked));
        }));
}
