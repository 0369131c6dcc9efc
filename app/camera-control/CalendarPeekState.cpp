/*
 * Keeps one title and start time behind a single mutex, so a writer replaces both together and
 * readers get copies. setNext compares, stores, unlocks and then announces. A consistent pair has
 * to come from snapshot(): title() followed by startsAt() locks twice, and another setNext can
 * fall in between.
 */
#include "CalendarPeekState.h"

#include "core/NotificationCenter.h"

CalendarPeekState& CalendarPeekState::shared()
{
    static CalendarPeekState state;
    return state;
}

void CalendarPeekState::setNext(const QString& title, const std::optional<QDateTime>& startsAt)
{
    bool changed = false;
    {
        std::lock_guard lock(m_lock);
        // Compared before the members are overwritten, since afterwards both sides would be equal.
        changed = title != m_title || startsAt != m_startsAt;
        m_title = title;
        m_startsAt = startsAt;
    }
    if (changed)
        platform::NotificationCenter::defaultCenter().post(QString::fromLatin1(kestrelonCalendarPeekChanged));
}

QString CalendarPeekState::title() const
{
    std::lock_guard lock(m_lock);
    return m_title;
}

std::optional<QDateTime> CalendarPeekState::startsAt() const
{
    std::lock_guard lock(m_lock);
    return m_startsAt;
}

CalendarPeekState::Snapshot CalendarPeekState::snapshot() const
{
    std::lock_guard lock(m_lock);
    return {m_title, m_startsAt};
}
