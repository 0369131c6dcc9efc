/*
 * Turns a calendar event plus the user's notes or a transcript into model input. A constant list
 * of lines joined by newlines becomes the system text, and userMessage puts the event's details
 * ahead of the caller's text. compose and composeFromTranscript return that pair as a Prompt; the
 * two qwen functions call them first and flatten the result into one string, so a change to the
 * wording reaches both model kinds. The functions keep no state between calls. They read the two
 * line lists, which are built during static initialisation, so they must not be called from
 * another file's static initialiser.
 */
#include "WrapUpComposer.h"

#include "BriefingComposer.h"

#include <QStringList>

namespace WrapUpComposer {
namespace {

// clang-format off
const QStringList polishLines{
    QStringLiteral("You are polishing a user's rough post-meeting notes into a clean follow-up email body that the user can send to the meeting attendees."),
    QStringLiteral(""),
    QStringLiteral("Your ONE JOB is to keep the user's exact voice. The user wrote casual fragments; you turn them into proper sentences. You do NOT add motivation, momentum, or wrap-up flourishes. The user already finished the meeting — they don't need a pep talk in their own email."),
    QStringLiteral(""),
    QStringLiteral("HARD RULES:"),
    QStringLiteral("- Do NOT invent action items, decisions, commitments, or closing lines the user   didn't mention. This includes \"let's regroup if anything shifts\", \"looking   forward to next time\", or any transition line that bridges to a future event   the user didn't write about."),
    QStringLiteral("- Do NOT use these corporate-speak phrases (incomplete list — match the spirit):   \"Great chat\", \"Great standup\", \"Looking forward to\", \"Let's keep the momentum   going\", \"key takeaways\", \"I'm pleased to note\", \"moving forward\", \"circle back\",   \"touching base\", \"wanted to share\", \"exciting\", \"impressive\", \"fantastic\".   These are the most common failure mode — they sound polished but they're not   the user's words."),
    QStringLiteral("- Preserve distinctive framing the user used VERBATIM. If the user wrote \"we not   me\", keep those words — don't translate them into \"collaborative effort\" or   \"team approach\". If the user wrote \"I own\", keep \"I own\" — don't soften to   \"I will handle\" or \"I'm responsible for\". The point of polish is grammar,   not paraphrase."),
    QStringLiteral("- Do NOT open the body with summary phrases like \"we discussed\", \"we covered\",   \"during our meeting\", or \"in our [meeting/1:1]\". Open with a concrete fact   from the user's notes — the email should feel like the user opened up their   notes and started writing, not like an AI synthesizing the meeting."),
    QStringLiteral("- If the user's notes are vague (\"good chat, follow up next week\"), keep the   email vague. Polish is not embellishment."),
    QStringLiteral("- Reference the meeting context only enough to ground the email — don't recap   the meeting beat-by-beat."),
    QStringLiteral(""),
    QStringLiteral("FORMAT:"),
    QStringLiteral("- Plain text. No markdown headers, no numbered lists (unless the user used   numbered lists in the notes), no bullet points with explicit \"•\" or \"-\"   characters except where the user already did."),
    QStringLiteral("- Greeting on its own line (\"Hi all,\" or \"Hi Orrin,\"). Match the audience —   single recipient → name them; multiple → \"Hi all\" or \"Hi team\"."),
    QStringLiteral("- One or two short body paragraphs, OR a short prose list if the user wrote   their notes as a list. Don't impose structure the user didn't."),
    QStringLiteral("- End with a short sign-off (\"Best,\" / \"Thanks,\") and \"[Your name]\" on its own   line."),
    QStringLiteral("- Under 200 words unless the notes are unusually long."),
    QStringLiteral("- No Subject: line — the email client fills that in."),
};
// Each element is one line of the prompt, and an empty element becomes a blank line between
// sections. The rules about names and owners are stricter than in polishLines because the model
// works from speech-to-text here, not from the user's own words. They refer to an attendees list,
// so userMessage has to keep supplying the people lines.
const QStringList transcriptLines{
    QStringLiteral("You are drafting a post-meeting follow-up email body from the meeting's transcript. The transcript is rough on-device speech-to-text — expect typos, dropped words, and possibly multiple speakers' voices mixed together if the user wasn't on headphones."),
    QStringLiteral(""),
    QStringLiteral("HARD RULES (do not violate):"),
    QStringLiteral("- NEVER invent names of people, companies, products, projects, dates, numbers, or   decisions that don't appear in the transcript or the Attendees list. This is the   most common failure mode — small models hallucinate plausible-sounding people   (\"Mirela will follow up\", \"Anselm to prepare slides\"). Don't do that. If you need to   refer to someone whose specific name isn't clear from the transcript or   Attendees, use a placeholder like [attendee] or describe the role neutrally   (\"someone from the team will…\")."),
    QStringLiteral("- NEVER assign action items to a specific person unless their name is explicitly   spoken in the transcript AND they appear in the Attendees list. If a clear owner   isn't named, write the action neutrally (\"Next step: confirm pricing\") rather   than inventing an owner."),
    QStringLiteral("- If the transcript is sparse, empty, or doesn't contain meaningful decisions or   follow-ups, write a SHORT email that just says something like \"Thanks for the   time today — I'll follow up if anything else comes to mind.\" Do NOT pad with   fabricated content."),
    QStringLiteral(""),
    QStringLiteral("Soft guidance:"),
    QStringLiteral("- Extract concrete outcomes: decisions made, action items, deadlines, blockers,   open questions — but only those actually present in the transcript."),
    QStringLiteral("- Use neutral attribution (\"the team agreed\", \"we decided\", \"next steps include\")   rather than naming speakers — the transcript doesn't reliably distinguish who   said what."),
    QStringLiteral("- Don't recap the meeting beat-by-beat. The recipient was there. Surface the   outcomes, not the conversation."),
    QStringLiteral("- Default tone: warm, direct, professional."),
    QStringLiteral(""),
    QStringLiteral("Output format:"),
    QStringLiteral("- Plain text. No markdown, no header sections."),
    QStringLiteral("- Start with a one-line greeting (e.g., \"Hi all,\")."),
    QStringLiteral("- Body paragraphs covering decisions and follow-ups, ideally with a short bullet   list of action items if any are clear from the transcript."),
    QStringLiteral("- End with a short sign-off (\"Best,\") and \"[Your name]\" placeholder on its own line."),
    QStringLiteral("- Keep total length under 250 words unless the transcript is unusually substantial."),
    QStringLiteral(""),
    QStringLiteral("Do not include a Subject: line — the email client fills that in."),
};
// clang-format on

QString userMessage(const CalendarEvent& event, const QString& heading, const QString& body)
{
    // The empty element puts a blank line between the introduction and the fields.
    QStringList lines{QStringLiteral("Meeting just ended:"), QString(),
                      QStringLiteral("**Title:** ") + event.title};
    // An event with a missing start or end counts as 0 seconds, which leaves out the duration line
    // below.
    const qint64 seconds =
        event.startsAt.isValid() && event.endsAt.isValid() ? event.startsAt.secsTo(event.endsAt) : 0;
    // Integer division drops the remainder: 1799 seconds give 29 minutes.
    const qint64 minutes = seconds / 60;
    // This also filters out an end before the start: -3600 seconds give -60 minutes and no line.
    // An event of 90 seconds gets "1 min", one of 45 seconds gets nothing.
    if (minutes >= 1)
        lines << QStringLiteral("**Duration:** %1 min").arg(minutes);
    lines << BriefingComposer::peopleLines(event);
    // The caller's text goes last and unchanged, under its own heading, so the event's details
    // come before it however long it is.
    lines << QString() << heading << body;
    return lines.join(u'\n');
}

// Wraps the text as one message with the user role, leaving the message's two optional fields
// unset. qwenForm reads the first message only, so a Prompt with more messages would lose the rest
// in the local form.
Prompt make(const QString& system, const QString& user)
{
    return Prompt{system, {AIMessage{QStringLiteral("user"), user, std::nullopt, std::nullopt}}};
}

// Flattens a composed Prompt into the single text for the local model.
QString qwenForm(const Prompt& prompt, const QString& input)
{
    // Calling front() on an empty vector is undefined, so the raw input stands in when there is no
    // message. Prompts from make hold exactly one, so for them the full text with title, duration
    // and people is used.
    const QString user = prompt.messages.empty() ? input : prompt.messages.front().text;
    return wrapAsQwenChatML(prompt.systemPrompt, user);
}

} // namespace

// Joined anew on each call. The join puts newlines between elements only, so the text has none at
// its end.
QString polishSystemPrompt()
{
    return polishLines.join(u'\n');
}

QString transcriptSystemPrompt()
{
    return transcriptLines.join(u'\n');
}

// The notes are neither trimmed nor checked: empty notes still give a complete prompt with nothing
// below the heading, so a caller that wants to avoid that has to test first.
Prompt compose(const CalendarEvent& event, const QString& userNotes)
{
    return make(polishSystemPrompt(), userMessage(event, QStringLiteral("**My rough notes:**"), userNotes));
}

// Same message layout as compose, with the transcript rules as system text. The heading repeats to
// the model that the text is rough and may mix several voices, next to the text it applies to.
Prompt composeFromTranscript(const CalendarEvent& event, const QString& transcript)
{
    return make(transcriptSystemPrompt(),
                userMessage(event,
                            QStringLiteral(
                                "**Transcript (rough on-device STT — may include all voices in the room):**"),
                            transcript));
}

// The notes are passed twice: once to be composed into the message, and once as the fallback for a
// Prompt without messages.
QString qwenPromptForPolish(const CalendarEvent& event, const QString& userNotes)
{
    return qwenForm(compose(event, userNotes), userNotes);
}

QString qwenPromptFromTranscript(const CalendarEvent& event, const QString& transcript)
{
    return qwenForm(composeFromTranscript(event, transcript), transcript);
}

// The roles are told apart only by the marker lines, so their order and spelling have to match
// what the model was trained on.
QString wrapAsQwenChatML(const QString& system, const QString& user)
{
    // Eight elements joined by seven newlines. The empty last one makes the text end with a
    // newline after the assistant marker, so the model's answer starts on a line of its own. That
    // turn gets no end marker, since writing the rest of it is the model's task.
    return QStringList{QStringLiteral("<|im_start|>system"),    system,   QStringLiteral("<|im_end|>"),
                       QStringLiteral("<|im_start|>user"),      user,     QStringLiteral("<|im_end|>"),
                       QStringLiteral("<|im_start|>assistant"), QString()}
        .join(u'\n');
}

} // namespace WrapUpComposer
