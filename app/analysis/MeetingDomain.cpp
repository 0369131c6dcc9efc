/*
 * Sorts a meeting into a domain in two ways and holds the strings that belong to each domain. The
 * first way searches the title for keywords from an ordered table and falls back to general. The
 * second serves a language model: one method judges whether there is enough text to ask, one
 * composes the prompt, and one turns the reply back into a domain with a confidence. Nothing here
 * sends the prompt or chains these steps, so the caller does both. The two ways meet in the raw
 * values, which the prompt lists and the reply parser looks up.
 */
#include "MeetingDomain.h"

#include "ModelReply.h"

#include "TextUnits.h"
#include "core/Logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <utility>
#include <vector>

namespace {

const platform::Logger domainLogger(QStringLiteral("com.kestrelon.app"), QStringLiteral("MeetingDomain"));

const std::vector<std::pair<MeetingDomain, QStringList>>& domainPatterns()
{
    // The order of the rows is part of the rule, since the first row with a match wins: "Candidate
    // interview, board meeting prep" is investor because that row stands above interview. Keywords
    // must be lower case, as they are compared with a lower-cased title, and they match as
    // substrings, so "renewal" also finds "renewals". The spaces in " vc " keep it from matching
    // inside a longer word.
    static const std::vector<std::pair<MeetingDomain, QStringList>> patterns{
        {MeetingDomain::oneOnOne, {"1:1", "1-on-1", "1 on 1", "one-on-one", "one on one"}},
        {MeetingDomain::investor,
         {"investor", "board meeting", "board call", "fundraising", "term sheet", "vc pitch", " vc ",
          "limited partner"}},
        {MeetingDomain::interview, {"interview", "candidate", "screening call"}},
        {MeetingDomain::customerSuccess,
         {"quarterly review", "qbr", "account review", "renewal", "customer check-in", "customer touchpoint",
          "client review", "account check", "success review"}},
        {MeetingDomain::sales,
         {"discovery call", "discovery sync", "demo call", "product demo", "sales call", "prospect",
          "pipeline review", "intro call", "kickoff call"}},
        {MeetingDomain::softwareEngineering,
         {"standup",         "stand-up",         "stand up",     "scrum",
          "sprint planning", "sprint review",    "sprint retro", "retro",
          "retrospective",   "design review",    "code review",  "tech sync",
          "tech review",     "engineering sync", "eng sync",     "eng review",
          "planning poker",  "backlog grooming", "refinement",   "architecture review",
          "incident review", "postmortem",       "post-mortem"}},
    };
    return patterns;
}

// A keyword that begins or ends with a digit ("1:1", "1 on 1") must not run on into more digits:
// a clock time such as 11:15 is no one-on-one.
bool containsKeyword(const QString& lower, const QString& keyword)
{
    // Reading front() and back() requires a keyword that is not empty.
    const bool digitEdges = keyword.front().isDigit() || keyword.back().isDigit();
    // A rejected hit doesn't end the search. In "11:15 1:1 anna" the hit at index 1 has a digit
    // before it and is refused, then the one at index 6 stands between spaces and counts.
    for (qsizetype at = lower.indexOf(keyword); at >= 0; at = lower.indexOf(keyword, at + 1)) {
        if (!digitEdges)
            return true;
        const qsizetype end = at + keyword.size();
        // A neighbour matters only on a side where the keyword itself has a digit. The bounds
        // tests come first so that at() is never asked for a position outside the title.
        const bool digitBefore = keyword.front().isDigit() && at > 0 && lower.at(at - 1).isDigit();
        const bool digitAfter = keyword.back().isDigit() && end < lower.size() && lower.at(end).isDigit();
        if (!digitBefore && !digitAfter)
            return true;
    }
    return false;
}

} // namespace

namespace meetingdomain {

// These strings are also the category names written out in composeLLMPrompt, and fromRawValue
// compares against them. Change one here and the prompt must change with it, or replies using the
// old name no longer parse.
QString rawValue(MeetingDomain domain)
{
    switch (domain) {
    case MeetingDomain::softwareEngineering:
        return QStringLiteral("software-engineering");
    case MeetingDomain::sales:
        return QStringLiteral("sales");
    case MeetingDomain::customerSuccess:
        return QStringLiteral("customer-success");
    case MeetingDomain::oneOnOne:
        return QStringLiteral("one-on-one");
    case MeetingDomain::interview:
        return QStringLiteral("interview");
    case MeetingDomain::investor:
        return QStringLiteral("investor");
    case MeetingDomain::general:
        return QStringLiteral("general");
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new enumerator is left out of the switch.
    return {};
}

// Searches allCases through rawValue, so there is no second table to keep in step. A domain left
// out of allCases could never be read back.
std::optional<MeetingDomain> fromRawValue(const QString& raw)
{
    for (MeetingDomain domain : allCases) {
        if (rawValue(domain) == raw)
            return domain;
    }
    return std::nullopt;
}

// Wording for people, not for parsing: fromRawValue accepts none of these, since even "General"
// differs from "general" by its capital.
QString displayName(MeetingDomain domain)
{
    switch (domain) {
    case MeetingDomain::softwareEngineering:
        return QStringLiteral("Software engineering");
    case MeetingDomain::sales:
        return QStringLiteral("Sales");
    case MeetingDomain::customerSuccess:
        return QStringLiteral("Customer success");
    case MeetingDomain::oneOnOne:
        return QStringLiteral("1:1");
    case MeetingDomain::interview:
        return QStringLiteral("Interview");
    case MeetingDomain::investor:
        return QStringLiteral("Investor / Board");
    case MeetingDomain::general:
        return QStringLiteral("General");
    }
    return {};
}

// Each paragraph names words that are ordinary in that kind of meeting, so that the model doesn't
// take them for friction in the room.
QString promptHint(MeetingDomain domain)
{
    switch (domain) {
    case MeetingDomain::softwareEngineering:
        return QStringLiteral("This is a software-engineering meeting. Treat technical terms (kill, abort, "
                              "blocker, fail, broken, "
                              "issue, bug, ship, deploy, regression) as neutral when they appear in a "
                              "technical context \u2014 they "
                              "describe work, not friction.");
    case MeetingDomain::sales:
        return QStringLiteral(
            "This is a sales conversation between a salesperson and a prospect. Treat objection-handling "
            "language (\"concern\", \"expensive\", \"not sure\", \"budget\", \"maybe later\", \"timing\", "
            "\"competitive\") as standard negotiation signal, not room friction. Engaged questions about "
            "pricing "
            "or fit are healthy buyer signal.");
    case MeetingDomain::customerSuccess:
        return QStringLiteral(
            "This is a customer touchpoint between a vendor and an existing customer. Treat \"concern\", "
            "\"issue\", \"frustrated\" as substantive customer feedback worth surfacing \u2014 not "
            "necessarily "
            "room friction. The customer raising problems is valuable; the room is collaborative as long as "
            "the "
            "vendor is responsive.");
    case MeetingDomain::oneOnOne:
        return QStringLiteral(
            "This is a 1:1 conversation, typically between a manager and report. Treat candor signals "
            "(\"honestly\", \"concerned\", \"frustrated\", \"worried\", \"I don't know\") as healthy "
            "directness, "
            "not room friction. The whole point of a 1:1 is surfacing what's hard to say in group settings.");
    case MeetingDomain::interview:
        return QStringLiteral("This is a job interview. Hedge language (\"I think\", \"I guess\", "
                              "\"maybe\"), pauses, and \"I'm not "
                              "sure\" are normal interview dynamics \u2014 candidates self-edit and consider "
                              "their answers. Don't "
                              "read this as room friction.");
    case MeetingDomain::investor:
        return QStringLiteral(
            "This is an investor or board conversation. Probing questions and pushback (\"how do you know\", "
            "\"why\", \"what about\", \"concerns\", \"risks\", \"what if\") are standard due diligence. The "
            "room "
            "is doing its job by being skeptical, not in friction.");
    case MeetingDomain::general:
        return QString();
    }
    return {};
}

} // namespace meetingdomain

// Table order decides, not the position of the keyword in the title. The result general covers
// both an empty title and one without a keyword, so the caller can't tell these apart.
MeetingDomain MeetingDomainInferrer::inferByRule(const QString& eventTitle)
{
    const QString lower = eventTitle.toLower();
    for (const auto& [domain, keywords] : domainPatterns()) {
        for (const QString& keyword : keywords) {
            if (containsKeyword(lower, keyword)) {
                // Titles name people and customers: only the outcome goes to the log.
                domainLogger.notice(
                    QStringLiteral("rule match \u2192 %1").arg(meetingdomain::rawValue(domain)));
                return domain;
            }
        }
    }
    return MeetingDomain::general;
}

// A blank title refuses at once, even when there are notes. Otherwise three words are enough, or
// fewer with notes that aren't blank: "Weekly sync" alone gives false, but true with an agenda.
// The outcome of inferByRule isn't consulted.
bool MeetingDomainInferrer::shouldRunLLMFallback(const QString& eventTitle,
                                                 const std::optional<QString>& notes)
{
    const QString title = eventTitle.trimmed();
    if (title.isEmpty())
        return false;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    if (title.split(whitespace, Qt::SkipEmptyParts).size() > 2)
        return true;
    return notes && !notes->trimmed().isEmpty();
}

QString MeetingDomainInferrer::composeLLMPrompt(const QString& eventTitle, const QStringList& attendees,
                                                const std::optional<QString>& notes)
{
    // The 0.5 in this text repeats llmConfidenceFloor by hand, so the two must be changed
    // together.
    static const QString head = QStringLiteral(
        "Classify the meeting into ONE category based on its title, attendees, and notes:\n\n"
        "- software-engineering: standup, retro, design review, sprint planning, code review, tech sync, "
        "postmortem\n"
        "- sales: discovery call, demo, prospect outreach, pricing discussion, deal review\n"
        "- customer-success: quarterly review, QBR, customer check-in, account renewal, customer feedback\n"
        "- one-on-one: manager-and-report sync, mentorship, career discussion, 1:1\n"
        "- interview: candidate screening, hiring conversation\n"
        "- investor: VC pitch, board meeting, fundraising, term sheet\n"
        "- general: anything that doesn't clearly fit the above\n\n"
        "Return ONLY a JSON object on a single line, no preamble, no markdown:\n\n"
        "{\"category\": \"<one of the above>\", \"confidence\": <0.0-1.0>}\n\n"
        "Use confidence < 0.6 when the meeting could plausibly fit multiple categories or you're unsure. "
        "confidence < 0.5 \u2192 caller treats as \"general\".\n\n"
        "Title: ");
    // At most four names are sent and the rest are counted: six attendees give four names and " +
    // 2 more".
    QString attendeeText;
    if (attendees.isEmpty())
        attendeeText = QStringLiteral("(no attendees listed)");
    else if (attendees.size() <= 4)
        attendeeText = attendees.join(QStringLiteral(", "));
    else
        attendeeText = attendees.mid(0, 4).join(QStringLiteral(", ")) +
                       QStringLiteral(" + %1 more").arg(attendees.size() - 4);
    // Missing, empty and blank notes all end up as "(no notes)". Notes of exactly 400 units stay
    // whole, while longer ones are cut to 400 and then get the ellipsis on top.
    QString notesText = notes ? notes->trimmed() : QString();
    if (notesText.isEmpty())
        notesText = QStringLiteral("(no notes)");
    else if (textunits::length(notesText) > 400)
        notesText = textunits::prefix(notesText, 400) + QStringLiteral("\u2026");
    // Plain concatenation keeps a "%1" in a title or in notes as it is, where a chain of arg()
    // calls could replace it.
    return head + eventTitle + QStringLiteral("\nAttendees: ") + attendeeText + QStringLiteral("\nNotes: ") +
           notesText + QStringLiteral("\n\nJSON:");
}

// Returns nothing unless the reply holds an object with both fields of the right type and a known
// category. A parsed general is therefore a real answer, distinct from a failure.
std::optional<MeetingDomainInferrer::Parsed> MeetingDomainInferrer::parseLLMResponse(const QString& reply)
{
    const std::optional<QJsonObject> replyObject = modelReplyObject(reply);
    if (!replyObject)
        return std::nullopt;
    const QJsonObject& object = *replyObject;
    // A missing key yields an undefined value, which fails these tests too. A confidence sent as
    // the string "0.8" is refused, while a whole number such as 1 passes as a double.
    if (!object.value(QStringLiteral("category")).isString() ||
        !object.value(QStringLiteral("confidence")).isDouble())
        return std::nullopt;
    const std::optional<MeetingDomain> domain =
        meetingdomain::fromRawValue(object.value(QStringLiteral("category")).toString());
    if (!domain)
        return std::nullopt;
    return Parsed{*domain, object.value(QStringLiteral("confidence")).toDouble()};
}
