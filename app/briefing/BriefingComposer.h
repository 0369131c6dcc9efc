#pragma once

#include "AIClient.h"
#include "CalendarEvent.h"

#include <QDateTime>
#include <QStringList>
#include <vector>

// One earlier session of a recurring meeting, as the briefing prompt tells it.
struct PriorSessionRecap
{
    QDateTime date;
    QString body; // the topic summary, else the notes
    QStringList actionItems;
};

// The pre-meeting briefing prompt and the split of the model's answer. Pure; any thread.
namespace BriefingComposer {

inline const QString followUpsMarker = QStringLiteral("---FOLLOW-UPS---");

struct Prompt
{
    QString systemPrompt;
    std::vector<AIMessage> messages; // exactly one user turn
};

struct Parsed
{
    QString body;
    QStringList followUps; // at most three
};

QString systemPrompt();
Prompt compose(const CalendarEvent& event, const std::vector<PriorSessionRecap>& priorHistory,
               const QDateTime& now);
Prompt compose(const CalendarEvent& event, const std::vector<PriorSessionRecap>& priorHistory);
Parsed parse(const QString& answer);

// Whole minutes from now to the date, rounded half away from zero; never negative.
int minutesUntil(const QDateTime& date, const QDateTime& now);

// The current locale's "MMM d, yyyy" date, medium date and short time of an instant, in local time.
QString recapDate(const QDateTime& instant);
QString mediumDate(const QDateTime& instant);
QString shortTime(const QDateTime& instant);

// "**Organizer:** …" and "**Attendees:** …" lines of a prompt, each only when the event has them.
QStringList peopleLines(const CalendarEvent& event);

} // namespace BriefingComposer
