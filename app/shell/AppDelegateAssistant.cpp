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

void AppDelegate::bindAssistantToAnalysis(AIPromptWindowController* assistantWindows)
{
    assistant::Services& services = assistant::Services::shared();
    services.currentQuestion = []() -> std::optional<assistant::QuestionSnapshot> {
        const std::optional<QuestionSnapshot> question = QuestionStore::shared().current();
        if (!question)
            return std::nullopt;
        return assistant::QuestionSnapshot{question->questionText};
    };
    services.dismissCurrentQuestion = [] { QuestionStore::shared().dismissCurrent(); };
    services.currentSentiment = [] { return SentimentStore::shared().current(); };
    services.tooltipForSentiment = [](const SentimentSnapshot& snapshot) {
        return SentimentCanvasView::buildTooltip(snapshot);
    };
    services.composeDraftPrompt = [](const QString& question, const std::optional<QString>& meetingTitle,
                                     const std::optional<QString>& recentTranscript) {
        return QuestionPromptComposer::composeDraftPrompt(question, meetingTitle, recentTranscript,
                                                          std::nullopt);
    };
    services.composeSentimentPrompt = [](const SentimentSnapshot& snapshot) {
        return SentimentPromptComposer::compose(snapshot);
    };
    // The user turn the assistant records before a briefing it is handed.
    services.composeBriefing = [](const CalendarEvent& event) {
        return BriefingComposer::compose(event, {}).messages;
    };

    // A Room Vibe click, in the panel or in the assistant's row, asks the assistant for a
    // suggestion on that reading.
    m_observers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonSentimentClickToSuggest, [assistantWindows](const platform::Notification& n) {
            const QVariant value = n.userInfo.value(kestrelonSentimentSnapshot);
            if (!assistantWindows || value.metaType() != QMetaType::fromType<SentimentSnapshot>())
                return;
            assistantWindows->injectSentimentSuggestion(value.value<SentimentSnapshot>());
        }));
}
