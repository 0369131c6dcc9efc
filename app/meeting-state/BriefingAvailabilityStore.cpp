#include "BriefingAvailabilityStore.h"

#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <algorithm>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("briefing-availability"));
}

BriefingAvailabilityStore& BriefingAvailabilityStore::shared()
{
    static BriefingAvailabilityStore store;
    return store;
}

void BriefingAvailabilityStore::markAvailable(const CalendarEvent& event)
{
    if (std::any_of(m_currentEvents.begin(), m_currentEvents.end(),
                    [&](const CalendarEvent& e) { return e.id == event.id; }))
        return;
    m_currentEvents.append(event);
    logger.notice(QStringLiteral("briefing: marked available for event %1 — count now %2")
                      .arg(event.id)
                      .arg(m_currentEvents.size()));
    platform::NotificationCenter::defaultCenter().post(kestrelonBriefingAvailabilityChanged);
}

void BriefingAvailabilityStore::clearForPhaseExit()
{
    if (m_currentEvents.isEmpty())
        return;
    logger.notice(QStringLiteral("briefing: cleared on phase exit from .preMeeting (had %1 event(s))")
                      .arg(m_currentEvents.size()));
    m_currentEvents.clear();
    platform::NotificationCenter::defaultCenter().post(kestrelonBriefingAvailabilityChanged);
}

void BriefingAvailabilityStore::dismiss()
{
    if (m_currentEvents.isEmpty())
        return;
    logger.notice(QStringLiteral("briefing: dismissed by user (%1 event(s))").arg(m_currentEvents.size()));
    m_currentEvents.clear();
    platform::NotificationCenter::defaultCenter().post(kestrelonBriefingAvailabilityChanged);
}
