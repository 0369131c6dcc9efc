#include "BriefingComposer.h"

#include "core/Clock.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace BriefingComposer {

namespace {

const QString kFirstPart = QStringLiteral(
    "You are a meeting-prep assistant. The user is ~5 minutes away from a video call and wants a short "
    "briefing they can read in under 30 seconds. Be concise and scannable.\n\n"
    "HOW TO USE PRIOR-SESSION CONTEXT (when provided):\n"
    "The user-message may include a \"Context from prior sessions\" block listing topic summaries and "
    "action items from recent occurrences of this recurring meeting. Treat that block as background, not "
    "as established fact:\n"
    "- Cite prior content ONLY when it clearly connects to this meeting's title,   organizer, or agenda. "
    "If the prior summaries seem unrelated to the current   meeting (different topic, different "
    "participants named in the prior summary   that don't match the current invite), IGNORE them — don't "
    "paper over the   mismatch by including them anyway.\n"
    "- Surface OPEN action items from prior sessions if they're plausibly still open.   Skip "
    "completed-looking items.\n"
    "- Never name a person in the briefing unless their name appears in the current   invite's "
    "attendees/organizer. If a prior summary mentions someone who isn't on   this invite, do not refer "
    "to them by name.\n\n"
    "Output exactly four short sections, each with a markdown header. Skip a section entirely if there's "
    "nothing useful to say:\n\n"
    "### What this meeting is about\n"
    "One or two sentences inferring the purpose from the title, organizer, and notes. If the notes "
    "contain an explicit agenda, restate it as 2–4 bullets.\n\n"
    "### Who's attending\n"
    "Name(s) and roles you can infer from the CURRENT invite only. If you only have an email, name them "
    "by the email's display form. Skip if it's just the user.\n\n"
    "### What to be ready for\n"
    "Anything the user should be ready to discuss, decide, or bring up. Pull from invite notes first, "
    "then from OPEN prior-session action items IF they connect. No speculation about people you've "
    "never seen.\n\n"
    "### Open questions\n"
    "Two or three good questions the user might want to ask, if they apply.\n\n"
    "Keep the whole briefing under 200 words. No preamble, no sign-off.\n\n"
    "After the briefing, on a new line, emit EXACTLY this delimiter on its own line, then 2–3 short "
    "follow-up prompts on separate lines (one per line, prefixed with \"- \"):\n\n");

const QString kSecondPart = QStringLiteral(
    "\n- <prompt 1>\n- <prompt 2>\n- <prompt 3>\n\n"
    "These are prompts the user could send back to YOU (the assistant) to get more help preparing — for "
    "example \"Draft an opening line\", \"Suggest three questions to ask the organizer\", \"Summarize the "
    "attached doc\". Each must be ≤ 12 words, phrased as an instruction to you. They are a parsing "
    "handoff for the UI; do NOT mention the delimiter or the prompts in the briefing body itself.");

// Spaces and tabs only (not line breaks).
QString trimSpaces(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) {
        return c.isSpace() && c != u'\n' && c != u'\r' && c != QChar(0x2028) && c != QChar(0x2029) &&
               c != QChar(0x0B) && c != QChar(0x0C) && c != QChar(0x85);
    };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString cleanFollowUp(const QString& line)
{
    QString text = trimSpaces(line);
    for (const QString& prefix : {QStringLiteral("- "), QStringLiteral("* "), QStringLiteral("• ")}) {
        if (text.startsWith(prefix)) {
            text = text.mid(prefix.size());
            break;
        }
    }
    if (!text.isEmpty()) {
        qsizetype stop = -1;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i) == u'.' || text.at(i) == u')') {
                stop = i;
                break;
            }
        }
        if (stop > 0) {
            bool numeric = true;
            for (qsizetype i = 0; i < stop && numeric; ++i)
                numeric = text.at(i).isDigit();
            if (numeric)
                text = trimSpaces(text.mid(stop + 1));
        }
    }
    return text.trimmed();
}

} // namespace

QString systemPrompt()
{
    return kFirstPart + followUpsMarker + kSecondPart;
}

int minutesUntil(const QDateTime& date, const QDateTime& now)
{
    const qint64 seconds = std::max<qint64>(now.msecsTo(date) / 1000, 0);
    return int(std::lround(double(seconds) / 60.0));
}

QString recapDate(const QDateTime& instant)
{
    return QLocale().toString(instant.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

QString mediumDate(const QDateTime& instant)
{
    return QLocale().toString(instant.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

QString shortTime(const QDateTime& instant)
{
    // Some locales (C, the default of many systems) keep seconds in their short format: a meeting
    // starts on a minute.
    static const QRegularExpression seconds(QStringLiteral("[:.]?ss?"));
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    return QLocale().toString(instant.toLocalTime().time(), format.trimmed());
}

Prompt compose(const CalendarEvent& event, const std::vector<PriorSessionRecap>& priorHistory,
               const QDateTime& now)
{
    QStringList lines;
    if (!priorHistory.empty()) {
        lines << QStringLiteral(
                     "Context from prior sessions of this recurring meeting (background; cite only "
                     "if it matches the current meeting):")
              << QString();
        for (const PriorSessionRecap& recap : priorHistory) {
            const QString body = recap.body.trimmed();
            QStringList items;
            for (const QString& item : recap.actionItems) {
                if (!item.trimmed().isEmpty())
                    items << item.trimmed();
            }
            if (body.isEmpty() && items.isEmpty())
                continue;
            lines << QLatin1Char('[') + recapDate(recap.date) + QLatin1Char(']');
            if (!body.isEmpty())
                lines << body;
            if (!items.isEmpty()) {
                lines << QStringLiteral("Action items captured last time:");
                for (const QString& item : items)
                    lines << QStringLiteral("- ") + item;
            }
            lines << QString();
        }
        lines << QStringLiteral("---") << QString();
    }
    lines << QStringLiteral("Meeting starting in ~%1 minutes:").arg(minutesUntil(event.startsAt, now))
          << QString();
    lines << QStringLiteral("**Title:** ") + event.title;
    lines << QStringLiteral("**Time:** ") + mediumDate(event.startsAt) + QStringLiteral(", ") +
                 shortTime(event.startsAt) + QStringLiteral(" – ") + shortTime(event.endsAt);
    if (event.location && !event.location->trimmed().isEmpty())
        lines << QStringLiteral("**Location:** ") + event.location->trimmed();
    lines << peopleLines(event);
    if (event.notes && !event.notes->trimmed().isEmpty())
        lines << QString() << QStringLiteral("**Notes / agenda from the invite:**") << event.notes->trimmed();

    Prompt prompt;
    prompt.systemPrompt = systemPrompt();
    prompt.messages.push_back({QStringLiteral("user"), lines.join(u'\n'), std::nullopt, std::nullopt});
    return prompt;
}

Prompt compose(const CalendarEvent& event, const std::vector<PriorSessionRecap>& priorHistory)
{
    return compose(event, priorHistory, platform::Clock::system().now());
}

Parsed parse(const QString& answer)
{
    const qsizetype at = answer.indexOf(followUpsMarker);
    if (at < 0)
        return {answer, {}};
    Parsed parsed;
    parsed.body = answer.left(at).trimmed();
    const QStringList lines = answer.mid(at + followUpsMarker.size()).split(u'\n');
    for (const QString& line : lines) {
        const QString cleaned = cleanFollowUp(line);
        if (cleaned.isEmpty())
            continue;
        parsed.followUps << cleaned;
        if (parsed.followUps.size() == 3)
            break;
    }
    return parsed;
}

QStringList peopleLines(const CalendarEvent& event)
{
    QStringList lines;
    if (event.organizer)
        lines << QStringLiteral("**Organizer:** ") + event.organizer->displayString();
    if (!event.attendees.isEmpty()) {
        QStringList names;
        for (const Attendee& attendee : event.attendees)
            names << attendee.displayString();
        lines << QStringLiteral("**Attendees:** ") + names.join(QStringLiteral(", "));
    }
    return lines;
}

} // namespace BriefingComposer
