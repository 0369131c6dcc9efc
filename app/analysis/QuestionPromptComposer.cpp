/*
 * Builds the model request in a fixed order: meeting facts, recent talk, then the question with
 * the drafting instructions. The last part is unconditional, while a missing or blank title, count
 * or transcript simply drops its own section.
 */
#include "QuestionPromptComposer.h"

#include "TextUnits.h"

#include <QStringList>

namespace QuestionPromptComposer {

QString composeDraftPrompt(const QString& question, const std::optional<QString>& meetingTitle,
                           const std::optional<QString>& recentTranscript, std::optional<int> attendeeCount)
{
    QStringList context;
    if (meetingTitle && !meetingTitle->trimmed().isEmpty())
        context << QStringLiteral("Meeting: ") + meetingTitle->trimmed();
    // Counts of 1 and 2 both give "Format: 1:1", while 3 gives "Format: 3-person meeting"; zero or
    // a negative count adds no line.
    if (attendeeCount && *attendeeCount >= 1)
        context << (*attendeeCount <= 2 ? QStringLiteral("Format: 1:1")
                                        : QStringLiteral("Format: %1-person meeting").arg(*attendeeCount));
    // The blank line is tied to the context, so a request without meeting facts does not begin
    // with empty lines.
    QString prompt = context.isEmpty() ? QString() : context.join(QLatin1Char('\n')) + QStringLiteral("\n\n");
    const QString transcript = recentTranscript ? recentTranscript->trimmed() : QString();
    if (!transcript.isEmpty()) {
        // Keeps the end of a long transcript, where the newest talk is; the cut may fall inside a
        // word.
        const QString cut =
            textunits::length(transcript) > 1200 ? textunits::suffix(transcript, 1200) : transcript;
        prompt +=
            QStringLiteral("Recent conversation (last ~minute, transcribed on-device \u2014 punctuation "
                           "imperfect):\n") +
            cut + QLatin1Char('\n');
    }
    return prompt + QStringLiteral("Someone just asked me: **") + question +
           QStringLiteral(
               "**\n\nDraft a short response I could actually say in the next few seconds \u2014 1 to 3 "
               "sentences, in my voice (direct, plain language, no corporate-speak). Ground the reply "
               "in what's actually being discussed above when relevant. If I'd need more context to "
               "answer well, suggest the clarifying question I should ask instead of a wrong answer. "
               "Don't preface with \"Here's a draft\" or similar \u2014 just give me the words.");
}

} // namespace QuestionPromptComposer
