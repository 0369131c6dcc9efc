#pragma once

#include "AIClient.h"
#include "CalendarEvent.h"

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

struct SentimentSnapshot
{
    enum class Tone { unknown, tense, neutral, engaged };
    Tone tone = Tone::unknown;
    double score = 0;
    std::optional<QDateTime> updatedAt;
    static QString rawValue(Tone tone);
};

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

Q_DECLARE_METATYPE(assistant::SentimentSnapshot)
