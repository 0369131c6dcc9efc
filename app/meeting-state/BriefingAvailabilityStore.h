#pragma once

#include "CalendarEvent.h"

#include <QList>

inline const QString kestrelonBriefingAvailabilityChanged =
    QStringLiteral("kestrelonBriefingAvailabilityChanged");

// The upcoming meetings whose briefing can be opened while the pre-meeting phase lasts, in the
// order marked, one per id. Main thread only; every effective change posts
// kestrelonBriefingAvailabilityChanged.
class BriefingAvailabilityStore
{
public:
    static BriefingAvailabilityStore& shared();

    void markAvailable(const CalendarEvent& event);
    void clearForPhaseExit();
    void dismiss();

    const QList<CalendarEvent>& currentEvents() const { return m_currentEvents; }

private:
    QList<CalendarEvent> m_currentEvents;
};
