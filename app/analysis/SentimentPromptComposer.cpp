/*
 * Builds prompt text from fixed wording plus the caller's data, with no state beyond two constant
 * strings. One path turns a snapshot into a first-person request, choosing the tone word and the
 * advice sought from the snapshot's tone. The other wraps a transcript window in classification
 * rules, with an optional line about the kind of meeting near the top. Both use the same wording
 * for the length of the window, and the caller sends the result.
 */
#include "SentimentPromptComposer.h"

#include <cmath>

namespace SentimentPromptComposer {

QString durationPhrase(double windowSeconds)
{
    // Rounds before choosing the unit, so 59.4 gives "59s" while 59.6 becomes 60 and gives "1
    // min". Minutes are then cut by integer division: 90 s also reads "1 min", and 120 s is the
    // first to read "2 min".
    const qint64 n = qint64(std::round(windowSeconds));
    if (n < 60)
        return QString::number(n) + QLatin1Char('s');
    return QString::number(n / 60) + QStringLiteral(" min");
}

QString compose(const SentimentSnapshot& snapshot)
{
    using Tone = SentimentSnapshot::Tone;
    const QString window =
        snapshot.windowText.isEmpty() ? QStringLiteral("(no transcript captured)") : snapshot.windowText;
    QString toneWord;
    QString suggestion;
    switch (snapshot.tone) {
    // A default snapshot lands here too, as unknown is its tone. The prompt calls it "quiet" and
    // asks for an opener instead of naming an unknown tone.
    case Tone::unknown:
        toneWord = QStringLiteral("quiet");
        suggestion =
            QStringLiteral("Suggest one thing I could say to break the silence or get the conversation "
                           "moving \u2014 open-ended, not interrogative.");
        break;
    case Tone::tense:
        toneWord = QStringLiteral("tense");
        suggestion = QStringLiteral("Suggest one thing I could say to defuse the friction or surface what's "
                                    "underneath it without escalating.");
        break;
    case Tone::neutral:
        toneWord = QStringLiteral("neutral");
        suggestion =
            QStringLiteral("Suggest one thing I could say to either move the meeting forward or draw out "
                           "a quieter participant \u2014 whichever feels more useful given the content.");
        break;
    case Tone::engaged:
        toneWord = QStringLiteral("engaged");
        suggestion = QStringLiteral("Suggest one thing I could say to keep the momentum \u2014 a follow-up "
                                    "question, a concrete next step, or a useful pivot.");
        break;
    }
    // The pieces are joined with + and not filled in with arg(), so a "%1" spoken or transcribed
    // in the window stays plain text. The instruction on length and voice comes last and is shared
    // by the four tones.
    return QStringLiteral("I'm in a video meeting and the room tone just registered as **") + toneWord +
           QStringLiteral("**. Here's roughly the last ") + durationPhrase(snapshot.windowSeconds) +
           QStringLiteral(
               " of what was said (rough on-device transcription \u2014 typos and blended speakers "
               "expected; I'm one of the participants):\n\n") +
           window + QStringLiteral("\n\n") + suggestion +
           QStringLiteral(
               " Keep it short \u2014 1\u20133 sentences I could actually say out loud in the next few "
               "seconds. Match my voice (direct, plain language, no corporate-speak). Don't analyze "
               "the meeting or describe what's happening; just give me the words.");
}

QString composeL2Prompt(const QString& transcriptWindow, double windowSeconds, MeetingDomain domain)
{
    // Header and body are built on the first call and reused. They are separate strings because
    // the meeting hint goes between them.
    static const QString header =
        QStringLiteral("You are a room-tone classifier for a meeting transcript. The conversation is "
                       "on-device speech-to-text "
                       "\u2014 expect typos and blended speakers. Rate the ROOM, not individuals.\n");
    // The text starts with a newline and ends in the unfinished "Last ", which the return
    // statement completes with the duration. The JSON shape and the three label words asked for
    // here are what the reader of the reply has to expect, so a change to them must be made on
    // both sides.
    static const QString body = QStringLiteral(
        "\n"
        "Default to \"neutral\" when uncertain. Only label \"tense\" when there is OBSERVABLE friction "
        "(interruptions, raised disagreement, refusal language, sharp tone). Only label \"engaged\" when "
        "there is "
        "OBSERVABLE energy (active questions, agreement, problem-solving momentum, decisions being made). "
        "Normal "
        "domain discourse \u2014 engineering critique, sales objections, 1:1 candor \u2014 is NOT tense.\n"
        "\n"
        "Examples (use the SAME shape for your answer):\n"
        "\n"
        "Engineering standup, discussing technical fixes and rollbacks:\n"
        "\u2192 {\"tone\": 0.3, \"label\": \"engaged\", \"confidence\": 0.6}\n"
        "\n"
        "Sales QBR with pipeline talk, churn discussion, action items being assigned:\n"
        "\u2192 {\"tone\": 0.4, \"label\": \"engaged\", \"confidence\": 0.7}\n"
        "\n"
        "1:1 where someone is venting about a blocker but the conversation ends with agreed actions:\n"
        "\u2192 {\"tone\": 0.4, \"label\": \"engaged\", \"confidence\": 0.65}\n"
        "\n"
        "Heated disagreement, interruptions, \"no that's wrong\":\n"
        "\u2192 {\"tone\": -0.6, \"label\": \"tense\", \"confidence\": 0.8}\n"
        "\n"
        "Awkward silence, short clipped replies, nobody volunteering:\n"
        "\u2192 {\"tone\": -0.3, \"label\": \"tense\", \"confidence\": 0.5}\n"
        "\n"
        "Output rules:\n"
        "- tone: -1.0 (visible conflict) to +1.0 (high energy / active engagement). Use the full range; most "
        "healthy meetings sit between 0.2 and 0.6.\n"
        "- label: must be one of \"tense\" | \"neutral\" | \"engaged\"\n"
        "- confidence: 0.0 to 1.0. Below 0.3 if the transcript is too short or garbled to tell. Avoid "
        "claiming "
        "0.9+ unless the signal is unambiguous.\n"
        "- tone and label must agree: tone < -0.2 \u2192 \"tense\"; tone > +0.2 \u2192 \"engaged\"; "
        "otherwise "
        "\"neutral\".\n"
        "\n"
        "Return ONLY a JSON object on a single line, no preamble, no markdown fences:\n"
        "\n"
        "{\"tone\": <-1.0 to 1.0>, \"label\": \"tense\" | \"neutral\" | \"engaged\", \"confidence\": <0.0 to "
        "1.0>}\n"
        "\n"
        "Last ");
    // An empty hint adds nothing, not even its newline. Either way one blank line comes before the
    // body: the header or the hint ends its own line, and the body opens with another newline.
    const QString hint = meetingdomain::promptHint(domain);
    // The transcript sits after the rules, and the closing "JSON:" leads the model straight into
    // the object.
    return header + (hint.isEmpty() ? QString() : hint + QLatin1Char('\n')) + body +
           durationPhrase(windowSeconds) + QStringLiteral(" of meeting transcript:\n\n") + transcriptWindow +
           QStringLiteral("\n\nJSON:");
}

} // namespace SentimentPromptComposer
