#pragma once

#include "AIClient.h"
#include "CalendarEvent.h"
#include "SentimentStore.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

// What the assistant needs of the live analysis and the briefing: the least of it, as hooks the
// application binds to those subsystems' stores and composers (and tests to recording fakes).
namespace assistant {

inline const QString kestrelonQuestionDetected = QStringLiteral("kestrelonQuestionDetected");
inline const QString kestrelonSentimentChanged = QStringLiteral("kestrelonSentimentChanged");
inline const QString kestrelonSentimentClickToSuggest = QStringLiteral("kestrelonSentimentClickToSuggest");
inline const QString kestrelonSentimentSnapshotKey = QStringLiteral("kestrelonSentimentSnapshot");

struct QuestionSnapshot
{
    QString text;
    bool operator==(const QuestionSnapshot&) const = default;
};

// The room tone analysis's own reading: a Room Vibe click hands the whole reading on.
using SentimentSnapshot = ::SentimentSnapshot;

struct Services
{
    std::function<std::optional<QuestionSnapshot>()> currentQuestion;
    std::function<void()> dismissCurrentQuestion;
    std::function<SentimentSnapshot()> currentSentiment;
    std::function<QString(const SentimentSnapshot&)> tooltipForSentiment;
    std::function<QString(const QString& question, const std::optional<QString>& meetingTitle,
                          const std::optional<QString>& recentTranscript)>
        composeDraftPrompt;
    std::function<QString(const SentimentSnapshot&)> composeSentimentPrompt;
    // The briefing request turns for an event (the first is used); empty for the fall-back turn.
    std::function<std::vector<AIMessage>(const CalendarEvent&)> composeBriefing;

    static Services& shared();
};

} // namespace assistant
